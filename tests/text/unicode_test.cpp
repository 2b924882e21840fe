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

TEST(IsValidUtf8, RejectsIllFormedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain é ü 中"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace orvane
