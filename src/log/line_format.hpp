#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "log/filter.hpp"

namespace orvane::log {

// "2026-12-16T02:43:00.123456Z  INFO orvane_tui: message\n", always one line: the message goes
// through `append_escaped` (text/escape.hpp), so line feed, carriage return and tab are written
// as "\n", "\r" and "\t", the other C0 characters and DEL as "\x1b", the C1 characters as
// "\u{85}", and each byte that is not part of well-formed UTF-8 as "\xff". Everything else,
// non-ASCII included, is written as it is.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

}  // namespace orvane::log
