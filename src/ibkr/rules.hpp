#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "book/feed_records.hpp"

// The conversion rules of the broker's values into feed records; no I/O.
namespace orvane::ibkr {

// A TWS size (decimal shares) as a record's size: truncated toward zero, NaN gives 0,
// values beyond the signed 64-bit range saturate at its bounds.
std::int64_t size_from_tws(double size);

// TWS depth sides are 0 ask and 1 bid; every value but 1 is read as the ask side.
constexpr BookSide book_side_from_tws(std::int32_t side) {
  return side == 1 ? BookSide::Bid : BookSide::Ask;
}

// The UTC time of day as HH:MM:SS, 24-hour clock.
std::string utc_time_of_day(std::chrono::sys_seconds time);

// Zero-based index of the VWAP among the ';'-separated fields of an RT Volume text
// (price;size;time;total volume;VWAP;single-trade flag).
inline constexpr std::size_t RT_VOLUME_VWAP_FIELD = 4;

// The VWAP of an RT Volume text, or nothing when the text has no fifth field or that
// field is not a plain decimal number (no blanks, no "inf" or "nan").
std::optional<double> parse_rt_volume_vwap(std::string_view text);

}  // namespace orvane::ibkr
