#include "log/line_format.hpp"

#include <fmt/format.h>

#include <ctime>

#include "text/escape.hpp"

namespace orvane::log {

namespace {

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      break;
  }
  return "  OFF";
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t t = secs.count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string line = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: ", utc.tm_year + 1900, utc.tm_mon + 1,
      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, level_label(level), target);
  // Messages carry texts of the relay, the gateway and the command line: written as they are,
  // a line feed would start a line of the peer's choosing and an ESC would reach the terminal
  // of whoever reads the log.
  append_escaped(line, message);
  line += '\n';
  return line;
}

}  // namespace orvane::log
