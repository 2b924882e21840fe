#include <cstdio>

#include "bin/orvane-tui/async_main.hpp"

int main(int argc, char** argv) {
  auto result = orvane::async_main(argc, argv);
  if (!result) {
    const auto report = orvane::error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
