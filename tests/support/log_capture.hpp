#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"  // the targets that lines carry

// The program's log lines as a test sees them:
//
//   LogCapture log;                       // the lines from now on
//   run_the_client();
//   EXPECT_TRUE(log.wait_for("INFO", "orvane::luld", "LULD WS connected, subscribed to ABAT"));
//   EXPECT_EQ(log.lines_with("GONE")[0], (LogLine{"WARN", IBKR_TARGET, "..."}));
//
// The first capture installs the process's log writer into a temporary file that admits
// every program event down to debug; it is removed when the process ends.
namespace orvane::testing {

struct LogLine {
  std::string level, target, message;

  bool operator==(const LogLine&) const = default;
  // "LEVEL target: message", as a line reads without its time and alignment blanks.
  std::string text() const;
  friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << line.text();
  }
};

class LogCapture {
 public:
  LogCapture();

  // The lines written since the capture was made; a message of several lines is one entry.
  std::vector<LogLine> lines() const;
  // The same, each as LogLine::text().
  std::vector<std::string> texts() const;
  // Every line, one per line, for failure messages.
  std::string text() const;

  // The lines whose message contains `text`.
  std::vector<LogLine> lines_with(std::string_view text) const;

  // How many lines are exactly this one.
  std::size_t count(std::string_view level, std::string_view target,
                    std::string_view message) const;
  bool has(std::string_view level, std::string_view target, std::string_view message) const {
    return count(level, target, message) > 0;
  }
  bool has(const LogLine& line) const { return has(line.level, line.target, line.message); }

  // Polls until the line has appeared `times` times; false after `deadline`.
  bool wait_for(std::string_view level, std::string_view target, std::string_view message,
                std::size_t times = 1,
                std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) const;

 private:
  std::size_t start_;
};

}  // namespace orvane::testing
