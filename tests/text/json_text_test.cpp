#include "text/json_text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane
