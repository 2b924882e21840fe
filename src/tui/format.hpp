#pragma once

#include <string>

namespace orvane {

// Two decimals from 1.0 up, four below (negative values and NaN included); no separators.
std::string format_price(double value);
// "1.2M" from a million up, "12K" from a thousand up, else the whole number; rounded to the
// digits shown.
std::string format_volume(double value);

}  // namespace orvane
