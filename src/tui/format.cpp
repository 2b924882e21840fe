#include "tui/format.hpp"

#include <fmt/format.h>

namespace orvane {

std::string format_price(double value) {
  return value >= 1.0 ? fmt::format("{:.2f}", value) : fmt::format("{:.4f}", value);
}

std::string format_volume(double value) {
  if (value >= 1'000'000.0) {
    return fmt::format("{:.1f}M", value / 1'000'000.0);
  }
  if (value >= 1'000.0) {
    return fmt::format("{:.0f}K", value / 1'000.0);
  }
  return fmt::format("{:.0f}", value);
}

}  // namespace orvane
