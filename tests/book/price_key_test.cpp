/*
 * Checks price_key against a table of prices and their expected integer keys. The table shows
 * prices scaled by ten thousand and rounded half away from zero, NaN and both zeros mapped to
 * zero, and any value past the 64-bit range, infinities included, clamped to that end.
 */
#include "book/price_key.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PriceKey, RoundsHalfAwayFromZeroSaturatesAndMapsNanToZero) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto inf = std::numeric_limits<double>::infinity();
  struct Case {
    double price;
    std::int64_t key;
  };
  // The 0x1p63 row scales back to exactly 2^63, one past the largest int64, so it has to clamp to
  // max rather than wrap.
  const Case cases[] = {
      {10.00, 100000},
      {10.00001, 100000},
      {10.00002, 100000},
      {10.00004, 100000},  // 100000.4 as a 64-bit float
      {10.00005, 100001},  // 100000.5 rounds away from zero
      {-10.00005, -100001},
      {0.000049, 0},
      {-0.000049, 0},
      {0.0, 0},
      {-0.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, max},
      {0x1p63 / PRICE_KEY_SCALE, max},
      {inf, max},
      {-1e300, min},
      {-inf, min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(price_key(c.price), c.key) << "price " << c.price;
  }
}

}  // namespace
}  // namespace orvane
