/*
 * Formats prices and volumes as short display texts for the book panel. Example: a price of 1.5
 * gives "1.50" and 0.25 gives "0.2500".
 */
#include "tui/format.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

namespace orvane {

std::string format_price(double value) {
  return value >= 1.0 ? fmt::format(FMT_COMPILE("{:.2f}"), value)
                      : fmt::format(FMT_COMPILE("{:.4f}"), value);
}

std::string format_volume(double value) {
  if (value >= 1'000'000.0) {
    return fmt::format(FMT_COMPILE("{:.1f}M"), value / 1'000'000.0);
  }
  if (value >= 1'000.0) {
    // The million test uses the unrounded value, so 999999.0 gives "1000K".
    return fmt::format(FMT_COMPILE("{:.0f}K"), value / 1'000.0);
  }
  return fmt::format(FMT_COMPILE("{:.0f}"), value);
}

}  // namespace orvane
