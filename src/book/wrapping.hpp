#pragma once

#include <cstdint>

namespace orvane {

// Signed 64-bit sums and differences that wrap on overflow instead of being undefined: sizes come
// from the feed unchecked, so their totals may overflow.
constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace orvane
