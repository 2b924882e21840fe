#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "log/filter.hpp"

namespace orvane::log {

// "2026-12-16T02:43:00.123456Z  INFO orvane_tui: message\n"
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

}  // namespace orvane::log
