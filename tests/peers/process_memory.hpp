#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace orvane::testing {

// A "Vm..." figure of this process in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
inline std::size_t memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field))
      return std::stoul(line.substr(field.size()));
  return 0;
}

}  // namespace orvane::testing
