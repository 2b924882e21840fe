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

}  // namespace
}  // namespace orvane
