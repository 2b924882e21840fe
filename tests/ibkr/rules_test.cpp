/*
 * Checks the conversion rules applied to raw gateway values: a double size to a 64-bit integer, a
 * numeric side code to a book side, a timestamp to its UTC time of day, and an RT Volume string to
 * an optional VWAP. Each test walks a table of cases and prints the input when a case fails.
 */
#include "ibkr/rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace orvane::ibkr {
namespace {

using std::chrono::sys_seconds;

// Truncation is toward zero, so 199.9 gives 199 and -0.5 gives 0. NaN gives 0, and anything at or
// past the int64 range is clamped to its nearer end: 2^63 cannot be held by an int64 and becomes
// MAX, while the largest double below it passes through exact.
TEST(SizeRule, TruncatesTowardZeroAndSaturates) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  const struct {
    double size;
    std::int64_t expected;
  } cases[] = {
      {200.0, 200},
      {199.9, 199},
      {0.5, 0},
      {-0.5, 0},
      {-199.9, -199},
      {std::nan(""), 0},
      {1e19, MAX},
      {9223372036854775808.0, MAX},                  // exactly 2^63
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-9223372036854775808.0, MIN},
      {-1e19, MIN},
      {std::numeric_limits<double>::infinity(), MAX},
      {-std::numeric_limits<double>::infinity(), MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(size_from_tws(c.size), c.expected) << c.size;
}

// Only the value 1 is Bid; every other value tried, zero and negatives included, falls to Ask.
TEST(SideRule, OnlyTwsSideOneIsTheBidSide) {
  EXPECT_EQ(book_side_from_tws(1), BookSide::Bid);
  for (const std::int32_t side : {0, 2, -1, 7})
    EXPECT_EQ(book_side_from_tws(side), BookSide::Ask) << side;
}

// One second before the epoch gives 23:59:59, not a negative time, so the day is found by flooring
// rather than by truncating toward zero.
TEST(TradeTime, IsTheUtcTimeOfDayWithTwoDigitsEach) {
  using namespace std::chrono;
  const sys_days day = 2025y / January / 2;
  const struct {
    sys_seconds time;
    const char* expected;
  } cases[] = {
      {day + 14h + 5min + 9s, "14:05:09"},
      {day + 9h + 3min + 7s, "09:03:07"},
      {day, "00:00:00"},
      {day + 23h + 59min + 59s, "23:59:59"},
      {sys_seconds(seconds(-1)), "23:59:59"},  // before the epoch
  };
  for (const auto& c : cases)
    EXPECT_EQ(utc_time_of_day(c.time), c.expected);
}

// The fifth semicolon field must be an entire finite decimal number, with an optional sign and
// exponent. Blanks, trailing characters, nan, inf, a doubled sign, an empty field or fewer than
// five fields all give nullopt. Earlier fields, even an empty price, do not matter.
TEST(RtVolumeVwap, IsTheFifthFieldWhenItIsANumber) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"1.235;100;1735828201123;123456.75;1.2201;true", 1.2201},
      {";100;1735828201123;123456.75;10.25;true", 10.25},  // no price: still a VWAP
      {";;;;10.25;", 10.25},
      {"1;2;3;4;10.25", 10.25},  // exactly five fields
      {"1;2;3;4;-2.5e1;x", -25.0},
      {"1;2;3;4;+7;x", 7.0},
      {"1;2;3;4", std::nullopt},   // four fields
      {"1;2;3;4;", std::nullopt},  // empty fifth field
      {"1;2;3;4;;true", std::nullopt},
      {"1;2;3;4; 10.25;true", std::nullopt},  // no blanks around the number
      {"1;2;3;4;10.25 ;true", std::nullopt},
      {"1;2;3;4;abc;true", std::nullopt},
      {"1;2;3;4;10.25x;true", std::nullopt},
      {"1;2;3;4;nan;true", std::nullopt},
      {"1;2;3;4;inf;true", std::nullopt},
      {"1;2;3;4;+-1;true", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_rt_volume_vwap(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvane::ibkr
