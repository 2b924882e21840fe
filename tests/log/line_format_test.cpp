/*
 * Checks format_line's layout: a UTC timestamp with six fractional digits, the level right-aligned
 * to five characters, the target, a colon, the message and a newline. Also checks how the message
 * is escaped so that one event stays on one line.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

namespace orvane::log {
namespace {

// The fraction is truncated, not rounded: 999999999 ns prints as .999999. INFO and WARN get a
// leading space to fill five characters. An empty message still ends in ": " and a newline.
TEST(LineFormat, UtcMicrosecondsLevelInFiveTargetMessage) {
  using namespace std::chrono;
  // 2026-12-16T02:43:00Z
  const system_clock::time_point base{seconds{1797388980}};
  struct Case {
    system_clock::time_point time;
    Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {base + microseconds{123456}, Level::Info, "orvane_tui", "QUIC relay mode: quic://h:1",
       "2026-12-16T02:43:00.123456Z  INFO orvane_tui: QUIC relay mode: quic://h:1\n"},
      {base, Level::Trace, "orvane::luld", "t",
       "2026-12-16T02:43:00.000000Z TRACE orvane::luld: t\n"},
      {base + microseconds{7}, Level::Debug, "orvane::ibkr", "d",
       "2026-12-16T02:43:00.000007Z DEBUG orvane::ibkr: d\n"},
      {base + nanoseconds{999999999}, Level::Warn, "orvane::ws_client", "w",
       "2026-12-16T02:43:00.999999Z  WARN orvane::ws_client: w\n"},
      {system_clock::time_point{}, Level::Error, "x", "",
       "1970-01-01T00:00:00.000000Z ERROR x: \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line(c.time, c.level, c.target, c.message), c.line);
}

// A peer's text must not end the line nor reach the terminal of whoever reads the log.
TEST(LineFormat, ControlCharactersInTheMessageAreEscapedSoTheEventIsOneLine) {
  using namespace std::chrono;
  const system_clock::time_point time{seconds{1797388980}};
  struct Case {
    std::string_view message;
    std::string_view written;
  };
  const Case cases[] = {
      {"ok\n2026-01-01T00:00:00.000000Z ERROR orvane_tui: Error: forged",
       R"(ok\n2026-01-01T00:00:00.000000Z ERROR orvane_tui: Error: forged)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"AB\x1b[31mRED", R"(AB\x1b[31mRED)"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      // C1 characters are code points (C2 80 to C2 9F), not bytes inside other characters.
      {"\xc2\x80 \xc2\x85 \xc2\x9b[2J \xc2\x9f", R"(\u{80} \u{85} \u{9b}[2J \u{9f})"},
      {"\xc2\xa0 é € 𝄞 \xe2\x80\x9c ❚", "\xc2\xa0 é € 𝄞 \xe2\x80\x9c ❚"},
      {R"(\n is two characters here)", R"(\n is two characters here)"},
      // Not UTF-8: each byte of the ill-formed sequence as itself.
      {"\xff \x80 \xe2\x82 \xc0\xaf \xed\xa0\x80 end\xe2",
       R"(\xff \x80 \xe2\x82 \xc0\xaf \xed\xa0\x80 end\xe2)"},
  };
  // Every expected line shares the same prefix, so a failure can only come from the escaped
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(
        format_line(time, Level::Warn, "orvane::ws_client", c.message),
        "2026-12-16T02:43:00.000000Z  WARN orvane::ws_client: " + std::string(c.written) + "\n")
        << c.written;
  }
}

}  // namespace
}  // namespace orvane::log
