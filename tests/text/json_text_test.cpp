#include "text/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane {
namespace {

TEST(CompactJson, WritesMembersInOrderWithoutBlanksAndEscapesStrings) {
  EXPECT_EQ(compact_json({{"action", "pong"}}), R"({"action":"pong"})");
  EXPECT_EQ(compact_json({{"action", "subscribe"}, {"symbol", "ABAT"}}),
            R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(compact_json({{"symbol", "A\"B\\C\n"}, {"action", "x"}}),
            R"({"symbol":"A\"B\\C\n","action":"x"})");
  EXPECT_EQ(compact_json({{"api_key", "\xff"}}), "{\"api_key\":\"\xEF\xBF\xBD\"}");
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ControlText, IsReadWithinItsSizeAndDepthBoundsAndRefusedBeyondThemAsNotJson) {
  struct Case {
    std::string text;
    bool read;
    std::optional<std::string> type;
  };
  std::string padded = R"({"type":"Status","message":")";
  padded += std::string(CONTROL_TEXT_LIMIT - padded.size() - 2, 'x') + "\"}";
  const Case cases[] = {
      {R"( {"type":"Ping"} )", true, "Ping"},
      {R"({"type":7})", true, std::nullopt},
      {"[1,2]", true, std::nullopt},
      {"not json at all", false, std::nullopt},
      {R"({"type":"Ping"} x)", false, std::nullopt},
      {nested(CONTROL_TEXT_DEPTH_LIMIT), true, std::nullopt},
      {nested(CONTROL_TEXT_DEPTH_LIMIT + 1), false, std::nullopt},
      {R"({"a":)" + nested(CONTROL_TEXT_DEPTH_LIMIT) + "}", false, std::nullopt},
      {padded, true, "Status"},
      {padded + " ", false, std::nullopt},
      {std::string(1'000'000, '['), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto control = read_control_text(c.text);
    ASSERT_EQ(control.has_value(), c.read);
    if (control) {
      EXPECT_EQ(control->type, c.type);
    }
  }
  EXPECT_EQ(pong_text(), R"({"action":"pong"})");
}

TEST(LoggedText, KeepsAShortTextAndCutsALongOneWhereACharacterBegins) {
  const std::string exact(LOGGED_TEXT_LIMIT, 'a');
  EXPECT_EQ(logged_text(exact), exact);
  EXPECT_EQ(logged_text(exact + "b"), exact + "...");
  // A two-byte character across the limit is left out whole.
  const std::string before(LOGGED_TEXT_LIMIT - 1, 'a');
  EXPECT_EQ(logged_text(before + "\xC3\xA9" + "z"), before + "...");
  EXPECT_EQ(logged_text(std::string(1'000'000, '[')).size(), LOGGED_TEXT_LIMIT + 3);
}

}  // namespace
}  // namespace orvane
