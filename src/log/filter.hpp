#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::log {

// From most to least verbose; Off admits nothing.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// A target prefix and the least severe level it admits.
struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// A level word, matched without regard to letter case.
std::expected<Level, std::string> parse_level(std::string_view word);

// "target=level", or a bare level word for every target.
std::expected<Directive, std::string> parse_directive(std::string_view text);

// Decides per target by the longest matching target prefix; no match admits nothing.
class Filter {
 public:
  using BadEntry = std::function<void(std::string_view entry, std::string_view reason)>;

  // The comma-separated entries of the filter environment variable; an entry
  // that does not parse is handed to `on_bad` and skipped.
  static Filter from_entries(std::string_view text, const BadEntry& on_bad);

  // A directive for a prefix that is already there replaces it.
  void add(Directive directive);

  Level level_for(std::string_view target) const;
  bool admits(std::string_view target, Level level) const;

 private:
  std::vector<Directive> directives_;
};

}  // namespace orvane::log
