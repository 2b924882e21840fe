#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Utf8IsValid, RejectsIllFormedSequences) {
  EXPECT_TRUE(utf8::is_valid("plain é ü 中"));
  EXPECT_FALSE(utf8::is_valid("\xff"));
  EXPECT_FALSE(utf8::is_valid("\xc3"));
  EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(utf8::is_valid("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace orvane
