#pragma once

#include <string>
#include <string_view>

#include "messages/msgpack_value.hpp"

namespace orvane::msgpack {

// How a value of the wrong kind or out of range is shown in an error:
// "unit value", "boolean `true`", "integer `-1`", "floating point `3.0`",
// "string \"ABAT\"", "byte array", "sequence", "map", "newtype struct".
std::string describe(const Value& found);

// The shortest decimal form that reads back as the same double, never with an
// exponent, with ".0" added when it has no decimal point; "NaN", "inf", "-inf".
std::string format_float(double value);

// Control characters (C0, DEL, C1) as escapes such as "\n" or "\u{1b}", so that an
// error text stays on one log line; with `quoted`, also '"' and '\\'.
std::string escape_text(std::string_view text, bool quoted);

}  // namespace orvane::msgpack
