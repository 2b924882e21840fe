#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace orvane::testing {

struct LogLine {
  std::string level, target, message;
  bool operator==(const LogLine&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << line.level << " " << line.target << ": " << line.message;
  }
};

// The lines the program logs from now on, read back from the process's log file, which
// admits every level of the program's targets.
class LogCapture {
 public:
  LogCapture() : start_(contents().size()) {}

  std::vector<LogLine> lines() const {
    std::vector<LogLine> lines;
    std::istringstream in(contents().substr(start_));
    for (std::string text; std::getline(in, text);) {
      // "{time} {level:>5} {target}: {message}"
      const auto level_start = text.find_first_not_of(' ', text.find(' '));
      const auto level_end = text.find(' ', level_start);
      const auto target_end = text.find(": ", level_end);
      if (level_start == std::string::npos || target_end == std::string::npos)
        continue;
      lines.push_back({text.substr(level_start, level_end - level_start),
                       text.substr(level_end + 1, target_end - level_end - 1),
                       text.substr(target_end + 2)});
    }
    return lines;
  }

  // The lines whose message contains `text`.
  std::vector<LogLine> lines_with(const std::string& text) const {
    std::vector<LogLine> found;
    for (auto& line : lines()) {
      if (line.message.find(text) != std::string::npos)
        found.push_back(std::move(line));
    }
    return found;
  }

  bool has(const LogLine& wanted) const {
    for (const auto& line : lines()) {
      if (line == wanted)
        return true;
    }
    return false;
  }

 private:
  static const std::string& path() {
    static const std::string file = [] {
      const std::string name = "/tmp/orvane-ibkr-test-" + std::to_string(::getpid()) + ".log";
      auto created = log::create_log_file(name);
      if (!created)
        throw std::runtime_error(created.error().message());
      auto directive = log::parse_directive("orvane=debug");
      log::Filter filter;
      filter.add(*directive);
      log::install(std::move(filter), std::move(*created));
      std::atexit([] { std::remove(path().c_str()); });
      return name;
    }();
    return file;
  }
  static std::string contents() {
    std::ifstream in(path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::size_t start_;
};

inline constexpr auto POLL_LIMIT = std::chrono::seconds(20);

// Polls `done` until it holds; fails the test instead of hanging when it never does.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + POLL_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvane::testing
