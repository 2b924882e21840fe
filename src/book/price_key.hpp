#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane {

// Rows of one side whose prices round to the same multiple of 1 / PRICE_KEY_SCALE form one level.
inline constexpr double PRICE_KEY_SCALE = 10000.0;

// round(price x PRICE_KEY_SCALE), half away from zero, saturated to the signed 64-bit range;
// NaN gives 0. The bounds are tested on the double because converting an out-of-range double to
// an integer is undefined.
inline std::int64_t price_key(double price) {
  constexpr double two_to_63 = 0x1p63;
  const double scaled = std::round(price * PRICE_KEY_SCALE);
  if (std::isnan(scaled)) {
    return 0;
  }
  if (scaled >= two_to_63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (scaled <= -two_to_63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(scaled);
}

}  // namespace orvane
