#include "log/line_format.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <iterator>

#include "text/utf8.hpp"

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

bool is_plain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F;
}

// Messages carry texts of the relay, the gateway and the command line: written as they are,
// a line feed would start a line of the peer's choosing and an ESC would reach the terminal
// of whoever reads the log.
void append_escaped(std::string& line, std::string_view message) {
  auto out = std::back_inserter(line);
  while (!message.empty()) {
    std::size_t plain = 0;
    while (plain < message.size() && is_plain(static_cast<unsigned char>(message[plain])))
      ++plain;
    line.append(message.substr(0, plain));
    message.remove_prefix(plain);
    if (message.empty())
      break;
    const auto byte = static_cast<unsigned char>(message.front());
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          line += "\\n";
          break;
        case '\r':
          line += "\\r";
          break;
        case '\t':
          line += "\\t";
          break;
        default:
          fmt::format_to(out, "\\x{:02x}", byte);
      }
      message.remove_prefix(1);
      continue;
    }
    const utf8::Decoded character = utf8::decode(message);
    if (!character.valid) {
      // Each byte of the ill-formed sequence as itself, so the file stays UTF-8 and loses nothing.
      for (const char bad : message.substr(0, character.length))
        fmt::format_to(out, "\\x{:02x}", static_cast<unsigned char>(bad));
    } else if (character.code <= 0x9F) {
      fmt::format_to(out, "\\u{{{:x}}}", static_cast<std::uint32_t>(character.code));  // C1
    } else {
      line.append(message.substr(0, character.length));
    }
    message.remove_prefix(character.length);
  }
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
  append_escaped(line, message);
  line += '\n';
  return line;
}

}  // namespace orvane::log
