#include <array>
#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/screen.hpp"
#include "tui/toolkit/block.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/chart.hpp"
#include "tui/toolkit/paragraph.hpp"
#include "tui/toolkit/rect.hpp"

namespace orvane::tui {
namespace {

TEST(Buffer, WideCharacterTakesTwoCellsAndKeepsLaterColumns) {
  Buffer screen(Rect{0, 0, 6, 1});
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
  EXPECT_EQ(screen.set_string(1, 0, "ab\xE6\x9D\xB1", Style{}, 3), 3);
  EXPECT_EQ(screen.row_text(0), " ab  ");
}

TEST(Buffer, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  Buffer screen(Rect{0, 0, 4, 1});
  screen.set_string(0, 0, "\xE6\x9D\xB1\xE6\x9D\xB1", Style{});  // 東東
  screen.set_string(1, 0, "xy", Style{});
  EXPECT_EQ(screen.row_text(0), " xy ");
}

TEST(Buffer, CombiningMarksJoinTheirCharacterAndControlsAreSkipped) {
  Buffer screen(Rect{0, 0, 4, 1});
  screen.set_string(0, 0, "e\xCC\x81\tx\xFF", Style{});  // e + acute, a tab, x, a stray byte
  EXPECT_EQ(screen.at(0, 0).symbol, "e\xCC\x81");
  EXPECT_EQ(screen.row_text(0), "e\xCC\x81x\xEF\xBF\xBD ");
}

struct SplitCase {
  int total;
  int percent;
  int first;
};

TEST(Split, RoundsTheFirstPartToTheNearestCellAndGivesTheRestToTheSecond) {
  const std::array<SplitCase, 6> cases = {{
      {100, 65, 65},
      {101, 65, 66},  // 65.65
      {99, 65, 64},   // 64.35
      {3, 50, 2},     // a half rounds up
      {0, 65, 0},
      {7, 100, 7},
  }};
  for (const SplitCase& c : cases) {
    const auto [left, right] = split_columns(Rect{5, 2, c.total, 9}, c.percent);
    EXPECT_EQ(left, (Rect{5, 2, c.first, 9})) << c.total << " at " << c.percent << "%";
    EXPECT_EQ(right, (Rect{5 + c.first, 2, c.total - c.first, 9}));
    const auto [top, bottom] = split_rows(Rect{0, 1, 4, c.total}, c.percent);
    EXPECT_EQ(top.height, c.first);
    EXPECT_EQ(bottom, (Rect{0, 1 + c.first, 4, c.total - c.first}));
  }
}

TEST(Block, DrawsTheSingleLineBorderWithBothTitlesAndReturnsTheInside) {
  Buffer screen(Rect{0, 0, 12, 4});
  const Block block{" Top ", bold_fg(Color::White), " v1 ", fg(Color::DarkGray), fg(Color::Gray)};
  EXPECT_EQ(block.render(screen.area(), screen), (Rect{1, 1, 10, 2}));
  EXPECT_THAT(
      testing::lines(screen, screen.area()),
      ::testing::ElementsAre("┌ Top ─────┐", "│          │", "│          │", "└────── v1 ┘"));
  EXPECT_EQ(screen.style_at(0, 0), fg(Color::Gray));
  EXPECT_EQ(screen.style_at(2, 0), bold_fg(Color::White));
  EXPECT_EQ(screen.style_at(8, 3), fg(Color::DarkGray));
}

TEST(Block, TitlesAreCutBetweenTheCorners) {
  Buffer screen(Rect{0, 0, 6, 2});
  Block{" Keybindings ", Style{}, " long title ", Style{}, Style{}}.render(screen.area(), screen);
  EXPECT_EQ(screen.row_text(0), "┌ Key┐");
  EXPECT_EQ(screen.row_text(1), "└ lon┘");
}

TEST(Paragraph, CutsLinesAtTheRightEdgeAndDropsLinesBelowTheBottom) {
  Buffer screen(Rect{0, 0, 8, 4});
  const std::vector<Line> lines = {
      {Span{"ab", fg(Color::Red)}, Span{"cdefgh", fg(Color::Green)}},
      {Span{"xy\xE6\x9D\xB1", Style{}}, Span{"z", Style{}}},  // the wide character does not fit
      {},
      {Span{"hidden", Style{}}},
  };
  render_paragraph(lines, Rect{1, 1, 3, 2}, screen);
  EXPECT_EQ(screen.row_text(1), " abc    ");
  EXPECT_EQ(screen.style_at(3, 1), fg(Color::Green));
  EXPECT_EQ(screen.row_text(2), " xy     ");
  EXPECT_EQ(screen.row_text(3), "        ");
}

TEST(Clear, BlanksTheAreaToTheDefaultStyle) {
  Buffer screen(Rect{0, 0, 4, 1});
  screen.set_string(0, 0, "abcd", fg(Color::Cyan));
  clear(Rect{1, 0, 2, 1}, screen);
  EXPECT_EQ(screen.row_text(0), "a  d");
  EXPECT_EQ(screen.style_at(1, 0), Style{});
}

// Labels "lo"/"hi" take two columns, the y axis one, so the plot is the last two columns and
// the rows above the x axis: 4 x 8 dots.
struct ChartFixture {
  Buffer screen{Rect{0, 0, 5, 3}};

  void draw(std::vector<Point> points) {
    const Chart chart{points,
                      fg(Color::Cyan),
                      {0.0, 1.0},
                      {0.0, 10.0},
                      {"lo", fg(Color::Gray)},
                      {"hi", fg(Color::Gray)},
                      fg(Color::DarkGray)};
    chart.render(screen.area(), screen);
  }
};

TEST(Chart, JoinsPointsWithBrailleDotsBesideLabelsAndAxes) {
  ChartFixture chart;
  chart.draw({{0.0, 10.0}, {0.0, 0.0}, {1.0, 0.0}});
  // Down the left dot column, then along the bottom dot row.
  EXPECT_THAT(testing::lines(chart.screen, chart.screen.area()),
              ::testing::ElementsAre("hi│⡇", "lo│⣇⣀", "  └──"));
  EXPECT_EQ(chart.screen.style_at(3, 0), fg(Color::Cyan));
  EXPECT_EQ(chart.screen.style_at(2, 2), fg(Color::DarkGray));
  EXPECT_EQ(chart.screen.style_at(0, 1), fg(Color::Gray));
}

TEST(Chart, PointsThatCannotBePlacedBreakTheLineAndOutsidePointsAreClipped) {
  ChartFixture chart;
  chart.draw({{0.0, 1.0}, {1.0, NAN}, {1.0, 1.0}, {2.0, 1.0}});
  // (0, 1) alone, then a line from (1, 1) towards the clipped (2, 1): no line from (0, 1).
  EXPECT_EQ(testing::text(chart.screen, 1, 3, 5), "⠄⠠");
}

}  // namespace
}  // namespace orvane::tui
