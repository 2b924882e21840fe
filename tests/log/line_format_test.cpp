#include "log/line_format.hpp"

#include <gtest/gtest.h>

namespace orvane::log {
namespace {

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

}  // namespace
}  // namespace orvane::log
