/*
 * Checks how Buffer::set_string places UTF-8 text in cells. A wide character takes two cells with
 * the second marked as a continuation, and the return value is the column after the last cell
 * written.
 */
#include "tui/toolkit/buffer.hpp"

#include <gtest/gtest.h>

namespace orvane::tui {
namespace {

TEST(Buffer, WideCharacterTakesTwoCellsAndKeepsLaterColumns) {
  Buffer screen(Rect{0, 0, 6, 1});
  // Returns 4: A at column 0, the wide character at 1 and 2, B at 3.
  EXPECT_EQ(screen.set_string(0, 0,
                              "A\xE6\x9D\xB1"
                              "B",
                              fg(Color::Red)),
            4);  // A東B
  EXPECT_EQ(screen.row_text(0),
            "A\xE6\x9D\xB1"
            "B  ");
  EXPECT_TRUE(screen.at(2, 0).continuation());
  EXPECT_EQ(screen.at(3, 0).symbol, "B");
  EXPECT_EQ(screen.style_at(3, 0), fg(Color::Red));
}

TEST(Buffer, TextIsCutAtTheLimitAndAWideCharacterThatDoesNotFitIsLeftOut) {
  Buffer screen(Rect{0, 0, 5, 1});
  // From column 1 with a limit of 3 cells, a and b fill columns 1 and 2. The wide character would
  // need 2 more cells, so it is dropped and 3 is returned.
  EXPECT_EQ(screen.set_string(1, 0, "ab\xE6\x9D\xB1", Style{}, 3), 3);
  EXPECT_EQ(screen.row_text(0), " ab  ");
}

TEST(Buffer, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  Buffer screen(Rect{0, 0, 4, 1});
  screen.set_string(0, 0, "\xE6\x9D\xB1\xE6\x9D\xB1", Style{});  // 東東
  // x lands on the second half of the first wide character and y on the first half of the second,
  // so columns 0 and 3 become blanks.
  screen.set_string(1, 0, "xy", Style{});
  EXPECT_EQ(screen.row_text(0), " xy ");
}

TEST(Buffer, CombiningMarksJoinTheirCharacterAndControlsAreSkipped) {
  Buffer screen(Rect{0, 0, 4, 1});
  screen.set_string(0, 0, "e\xCC\x81\tx\xFF", Style{});  // e + acute, a tab, x, a stray byte
  // The combining mark shares cell 0 with its base letter, the tab takes no cell, and the stray
  // byte comes out as a substitute character in cell 2.
  EXPECT_EQ(screen.at(0, 0).symbol, "e\xCC\x81");
  EXPECT_EQ(screen.row_text(0), "e\xCC\x81x\xEF\xBF\xBD ");
}

}  // namespace
}  // namespace orvane::tui
