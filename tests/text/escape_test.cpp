#include "text/escape.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane {
namespace {

// A report keeps its lines; every other control character of a peer is escaped as in a
// log line (whose own table is in the line format's tests).
TEST(Escaped, KeepingLineFeedsEscapesEveryOtherControlCharacter) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"Error: outer\n\nCaused by:\n    inner\n", "Error: outer\n\nCaused by:\n    inner\n"},
      {"reason \"\x1b]0;owned\x07\x1b[2J\"\n", "reason \"\\x1b]0;owned\\x07\\x1b[2J\"\n"},
      {"a\r\nb\tc\x7f", "a\\r\nb\\tc\\x7f"},
      {"\xc2\x85 \xc2\x9b[2J", "\\u{85} \\u{9b}[2J"},
      {"fermé ☕ \xff end\xe2\x82", "fermé ☕ \\xff end\\xe2\\x82"},
      {std::string_view("\0\n", 2), "\\x00\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text, LineFeeds::Keep), c.written) << c.written;
    // Escaping them too gives the one-line form.
    std::string one_line(c.written);
    for (std::size_t at = 0; (at = one_line.find('\n', at)) != std::string::npos; at += 2)
      one_line.replace(at, 1, "\\n");
    EXPECT_EQ(escaped(c.text), one_line) << c.written;
  }
}

}  // namespace
}  // namespace orvane
