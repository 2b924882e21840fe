#include "text/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane {
namespace {

TEST(MaskApiKey, MasksEveryApiKeyValueAndNothingElse) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"wss://relay/api/ws/l2", "wss://relay/api/ws/l2"},
      {"wss://relay/api/ws/l2?api_key=secret", "wss://relay/api/ws/l2?api_key=***"},
      {"wss://relay/l2?a=1&api_key=s%20t&b=2", "wss://relay/l2?a=1&api_key=***&b=2"},
      {"wss://relay/l2?api_key=x&api_key=y", "wss://relay/l2?api_key=***&api_key=***"},
      {"wss://relay/l2?api_key=", "wss://relay/l2?api_key=***"},
      {"wss://relay/l2?my_api_key=keep", "wss://relay/l2?my_api_key=keep"},
      {"wss://relay/l2?api_key=x#frag", "wss://relay/l2?api_key=***#frag"},
      {"wss://relay/l2?x=1#f&api_key=s", "wss://relay/l2?x=1#f&api_key=***"},
      {"wss://relay/l2?&&api_key=s&", "wss://relay/l2?&&api_key=***&"},
      {"quic://localhost:4433", "quic://localhost:4433"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_api_key(c.url), c.masked) << c.url;
}

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(WithApiKey, AppendsTheEncodedKeyAfterQuestionMarkOrAmpersand) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://relay/api/ws/l2", std::nullopt, "wss://relay/api/ws/l2"},
      {"wss://relay/api/ws/l2", "", "wss://relay/api/ws/l2?api_key="},
      {"wss://relay/api/ws/l2", "k1", "wss://relay/api/ws/l2?api_key=k1"},
      {"wss://relay/l2?api_key=old", "new", "wss://relay/l2?api_key=old&api_key=new"},
      {"wss://relay/l2#x?y", "k", "wss://relay/l2#x?y&api_key=k"},
      {"ws://h/l2", "a&b=c#d+e f/g", "ws://h/l2?api_key=a%26b%3Dc%23d%2Be%20f%2Fg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_api_key(c.url, c.key), c.expected) << c.url;
}

}  // namespace
}  // namespace orvane
