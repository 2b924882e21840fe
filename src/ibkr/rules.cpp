#include "ibkr/rules.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace orvane::ibkr {

std::int64_t size_from_tws(double size) {
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  if (std::isnan(size))
    return 0;
  if (size >= TWO_TO_63)
    return std::numeric_limits<std::int64_t>::max();
  if (size <= -TWO_TO_63)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);  // truncates toward zero
}

std::string utc_time_of_day(std::chrono::sys_seconds time) {
  const auto midnight = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::hh_mm_ss clock(time - midnight);
  return fmt::format("{:02}:{:02}:{:02}", clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

namespace {

// A decimal number filling the whole text: an optional sign, digits with an optional
// fraction, an optional exponent.
std::optional<double> parse_decimal(std::string_view text) {
  const bool signed_text = text.starts_with('+') || text.starts_with('-');
  const std::string_view digits = signed_text ? text.substr(1) : text;
  if (digits.empty() ||
      !(digits.front() == '.' || (digits.front() >= '0' && digits.front() <= '9')))
    return std::nullopt;  // also refuses "inf", "nan" and a second sign
  if (text.starts_with('+'))
    text = digits;  // from_chars takes no plus sign
  double value = 0.0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (error != std::errc{} || stop != end)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_rt_volume_vwap(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t field = 0; field < RT_VOLUME_VWAP_FIELD; ++field) {
    const auto separator = text.find(';', start);
    if (separator == std::string_view::npos)
      return std::nullopt;  // no VWAP field
    start = separator + 1;
  }
  const auto stop = text.find(';', start);
  return parse_decimal(text.substr(start, stop == std::string_view::npos ? stop : stop - start));
}

}  // namespace orvane::ibkr
