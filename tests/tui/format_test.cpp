/*
 * Checks the price and volume text helpers, and centered_rect, which centres a popup of a given
 * size on the screen and shrinks it to fit.
 */
#include "tui/format.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "tui/popups.hpp"

namespace orvane {
namespace {

TEST(FormatPrice, TwoDecimalsFromOneUpAndFourBelow) {
  // The decimals follow the raw value: 1.0 and above gets two, and anything below 1.0, negatives
  // included, gets four, even when rounding reaches 1.
  const std::array<std::pair<double, std::string>, 7> cases = {{
      {1.0, "1.00"},
      {0.99995, "1.0000"},  // below 1.0, so four decimals even though it rounds up
      {-0.01, "-0.0100"},
      {12.5, "12.50"},
      {1234567.891, "1234567.89"},
      {0.5, "0.5000"},
      {-3.0, "-3.0000"},
  }};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_price(value), expected) << value;
  }
}

TEST(FormatVolume, MillionsThousandsAndUnits) {
  // From a million up the value gets one decimal and M, from a thousand up whole thousands and K,
  // and below that the plain number.
  const std::array<std::pair<double, std::string>, 6> cases = {{
      {1'234'567.0, "1.2M"},
      {1'000'000.0, "1.0M"},
      {12'345.0, "12K"},
      {1'000.0, "1K"},
      {999.0, "999"},
      {0.0, "0"},
  }};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_volume(value), expected) << value;
  }
}

struct PlacementCase {
  int width, height;
  tui::Rect screen;
  tui::Rect expected;
};

TEST(CenteredRect, CentresAndShrinksToTheScreen) {
  // A fitting popup is centred with halves rounded down: (100 - 36) / 2 = 32 and (40 - 17) / 2 =
  // 11. A side larger than the screen is cut to the screen and starts at 0.
  const std::array<PlacementCase, 5> cases = {{
      {36, 17, {0, 0, 100, 40}, {32, 11, 36, 17}},
      {36, 17, {0, 0, 30, 40}, {0, 11, 30, 17}},
      {64, 17, {0, 0, 100, 10}, {18, 0, 64, 10}},
      {34, 3, {0, 0, 35, 4}, {0, 0, 34, 3}},  // halves round down
      {36, 17, {0, 0, 36, 17}, {0, 0, 36, 17}},
  }};
  for (const PlacementCase& c : cases) {
    EXPECT_EQ(centered_rect(c.width, c.height, c.screen), c.expected)
        << c.width << "x" << c.height << " on " << c.screen.width << "x" << c.screen.height;
  }
}

}  // namespace
}  // namespace orvane
