/*
 * Checks log::Filter as the program builds it: environment entries first, then one "orvane"
 * directive at the program's level. The longest matching target prefix decides whether a target
 * and level are admitted. Also checks which level words parse_directive accepts.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::log {
namespace {

// The filter the program builds: environment entries, then "orvane={level}".
Filter program_filter(std::string_view env, std::string_view program_level,
                      std::vector<std::string>* bad = nullptr) {
  // The callback gets each rejected entry, with a second argument this helper ignores, and records
  // the entry when a vector was given.
  auto filter = Filter::from_entries(env, [&](std::string_view entry, std::string_view) {
    if (bad)
      bad->emplace_back(entry);
  });
  // Added after the environment entries, this directive replaces any "orvane=" entry from the
  // environment, as the "orvane=trace" and "orvane=off" cases show.
  auto directive = parse_directive("orvane=" + std::string(program_level));
  EXPECT_TRUE(directive.has_value()) << directive.error();
  filter.add(*directive);
  return filter;
}

// Prefixes are plain string prefixes, so "orvane" covers both "orvane_tui" and "orvane::luld".
// Target names are case-sensitive, level words are not, and a target no directive matches is
// refused. For example, with "orvane_tui=error" at program level trace, "orvane_tui" (10
// characters) beats "orvane" (6), so Warn is refused there. "orvane::tunnel_client" still gets
// trace.
TEST(Filter, LongestMatchingPrefixDecides) {
  struct Case {
    const char* env;
    const char* program_level;
    const char* target;
    Level level;
    bool admitted;
  };
  const Case cases[] = {
      {"", "info", "orvane_tui", Level::Info, true},
      {"", "info", "orvane_tui", Level::Debug, false},
      {"", "info", "orvane::luld", Level::Warn, true},
      {"", "warn", "orvane_tui", Level::Info, false},
      {"", "warn", "orvane::quic_client", Level::Error, true},
      {"", "TRACE", "orvane::ibkr", Level::Trace, true},
      {"", "off", "orvane_tui", Level::Error, false},
      {"", "info", "asio", Level::Error, false},  // no directive matches
      {"orvane::luld=debug", "info", "orvane::luld", Level::Debug, true},
      {"orvane::luld=debug", "info", "orvane::ibkr", Level::Debug, false},
      {"orvane=trace", "warn", "orvane_tui", Level::Info, false},  // replaced by the program's
      {"orvane=off", "info", "orvane_tui", Level::Info, true},
      {"debug", "warn", "other", Level::Debug, true},       // bare level: every target
      {"debug", "warn", "orvane_tui", Level::Info, false},  // "orvane" is longer than ""
      {"orvane_tui=error", "trace", "orvane_tui", Level::Warn, false},
      {"orvane_tui=error", "trace", "orvane::tunnel_client", Level::Trace, true},
      {"Orvane::Luld=debug", "info", "orvane::luld", Level::Debug, false},  // targets match exactly
      {"orvane::luld=DeBuG", "info", "orvane::luld", Level::Debug, true},
  };
  for (const auto& c : cases) {
    const auto filter = program_filter(c.env, c.program_level);
    EXPECT_EQ(filter.admits(c.target, c.level), c.admitted)
        << "env=" << c.env << " level=" << c.program_level << " target=" << c.target;
  }
}

// Entries split on commas with surrounding blanks trimmed, so " orvane::luld=debug" is accepted.
// The empty entry between commas is skipped without a report, while an empty target or an unknown
// level is reported. orvane::ibkr then falls back to orvane=info, which refuses Debug.
TEST(Filter, BadEnvironmentEntriesAreReportedAndSkipped) {
  std::vector<std::string> bad;
  const auto filter =
      program_filter("verbose, orvane::luld=debug,,=info,orvane::ibkr=loud", "info", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"verbose", "=info", "orvane::ibkr=loud"}));
  EXPECT_TRUE(filter.admits("orvane::luld", Level::Debug));
  EXPECT_FALSE(filter.admits("orvane::ibkr", Level::Debug));
}

TEST(ParseDirective, RejectsUnknownLevelWords) {
  // An empty level, a trailing list and near-miss words are all rejected; only whole, known level
  // words parse, in any letter case.
  for (const char* text : {"orvane=verbose", "orvane=", "orvane=info,x=debug", "orvane=warning"}) {
    EXPECT_FALSE(parse_directive(text).has_value()) << text;
  }
  const auto ok = parse_directive("orvane=Warn");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->target, "orvane");
  EXPECT_EQ(ok->level, Level::Warn);
}

}  // namespace
}  // namespace orvane::log
