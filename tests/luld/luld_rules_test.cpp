/*
 * Table-driven checks of two pure helpers of the LULD client. derive_luld_url maps a relay URL
 * onto the LULD WebSocket URL, and luld_bands_from turns one received text into band limits or
 * nothing. Every failing row prints its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "luld/luld_client.hpp"

namespace orvane {
namespace {

TEST(DeriveLuldUrl, FollowsTheFirstMatchingRule) {
  struct Case {
    const char* relay;
    const char* luld;
  };
  // A path ending in lowercase /api/ws/l2 or /l2 gets that l2 replaced by luld; otherwise the
  // trailing slashes are dropped and /api/ws/luld is appended. Upper-case L2 is not matched, and a
  // path ending in l2/ takes the appending rule.
  const Case cases[] = {
      {"wss://relay.example/api/ws/l2", "wss://relay.example/api/ws/luld"},
      {"wss://relay.example/feed/l2", "wss://relay.example/feed/luld"},
      {"wss://relay.example:8443", "wss://relay.example:8443/api/ws/luld"},
      {"wss://relay.example///", "wss://relay.example/api/ws/luld"},
      {"", "/api/ws/luld"},
      {"/api/ws/l2", "/api/ws/luld"},
      {"wss://relay.example/api/ws/l2/", "wss://relay.example/api/ws/l2/api/ws/luld"},
      {"wss://relay.example/API/WS/L2", "wss://relay.example/API/WS/L2/api/ws/luld"},
      {"wss://relay.example/feed/L2", "wss://relay.example/feed/L2/api/ws/luld"},
      // A query or fragment is set aside, the path derived, and the rest put back.
      {"wss://relay.example/api/ws/l2?api_key=k", "wss://relay.example/api/ws/luld?api_key=k"},
      {"wss://relay.example/x/?a=1#f", "wss://relay.example/x/api/ws/luld?a=1#f"},
      {"wss://relay.example/feed/l2#frag", "wss://relay.example/feed/luld#frag"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(derive_luld_url(c.relay), c.luld) << c.relay;
}

TEST(LuldBandsFrom, TakesEveryNumberKindAndZeroForTheRest) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> bands;
  };
  // Only type "Luld" with a data key gives bands. Any JSON number kind (unsigned, negative,
  // fractional, exponent) becomes a double, and a missing or non-number limit becomes 0. Data that
  // is null or not an object gives both zeros. A missing data key, another type, a non-object top
  // level or unparsable text gives nothing.
  const Case cases[] = {
      {R"({"type":"Luld","data":{"limit_up":12,"limit_down":-3}})", {{12.0, -3.0}}},
      {R"({"type":"Luld","data":{"limit_up":10.5,"limit_down":9.25,"x":1}})", {{10.5, 9.25}}},
      {R"({"type":"Luld","data":{"limit_up":18446744073709551615,"limit_down":-9223372036854775808}})",
       {{18446744073709551615.0, -9223372036854775808.0}}},
      {R"({"type":"Luld","data":{"limit_up":"12","limit_down":1e2}})", {{0.0, 100.0}}},
      {R"({"type":"Luld","data":{"limit_down":7}})", {{0.0, 7.0}}},
      {R"({"type":"Luld","data":null})", {{0.0, 0.0}}},
      {R"({"type":"Luld","data":[1,2]})", {{0.0, 0.0}}},
      {R"({"type":"Luld"})", std::nullopt},
      {R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})", std::nullopt},
      {R"({"type":"Ping"})", std::nullopt},
      {R"([{"type":"Luld","data":{}}])", std::nullopt},
      {"12", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bands = luld_bands_from(c.text);
    // Presence is asserted first, so the comparisons below never read an empty optional.
    ASSERT_EQ(bands.has_value(), c.bands.has_value()) << c.text;
    if (bands) {
      EXPECT_EQ(bands->limit_up, c.bands->first) << c.text;
      EXPECT_EQ(bands->limit_down, c.bands->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane
