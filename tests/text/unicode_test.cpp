#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ToUpperUnicode, UsesFullCaseMapping) {
  EXPECT_EQ(to_upper_unicode("abat"), "ABAT");
  EXPECT_EQ(to_upper_unicode("straße"), "STRASSE");
  EXPECT_EQ(to_upper_unicode("brk.b"), "BRK.B");
  EXPECT_EQ(to_upper_unicode("istanbul"), "ISTANBUL");  // no Turkish dotted I
  EXPECT_EQ(to_upper_unicode(""), "");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space("  abat\t\n"), "abat");
  EXPECT_EQ(trim_white_space("\u3000\u00a0brk b\u2003"), "brk b");  // ideographic, no-break, em
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \xff "), " \xff ");
}

}  // namespace
}  // namespace orvane
