#include "text/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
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
      {"ws://host/api/ws/l2?api_key=k1?TAIL&b=2", "ws://host/api/ws/l2?api_key=***&b=2"},
      {"wss://relay/l2?api_key=a/b:c=d@e#f", "wss://relay/l2?api_key=***#f"},
      {"wss://relay/l2?api_key=?", "wss://relay/l2?api_key=***"},
      {"wss://relay/l2?x=1?api_key=s&b=2", "wss://relay/l2?x=1?api_key=***&b=2"},
      {"wss://relay/l2?api_key=a?api_key=b&c=1", "wss://relay/l2?api_key=***&c=1"},
      {"quic://localhost:4433", "quic://localhost:4433"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_api_key(c.url), c.masked) << c.url;
}

TEST(MaskApiKey, MasksPasswordsAndKeysInAnyCaseAndInTheFragment) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"ws://u:PW@127.0.0.1:1/api/ws/l2", "ws://u:***@127.0.0.1:1/api/ws/l2"},
      {"ws://u:p@w:d@h/l2?API_KEY=k", "ws://u:***@h/l2?API_KEY=***"},
      {"ws://user@h/l2", "ws://user@h/l2"},
      {"ws://h/l2#api_key=s", "ws://h/l2#api_key=***"},
      {"ws://h/l2#x?Api_Key=s&b", "ws://h/l2#x?Api_Key=***&b"},
      {"ws://h/l2#Api_Key=s?t/u@v&b", "ws://h/l2#Api_Key=***&b"},
      {"ws://u:PW@h/l2?API%5Fkey=a?b:c", "ws://u:***@h/l2?API%5Fkey=***"},
      {"ws://h/l2?api%5Fkey=s&API%5fKEY=t", "ws://h/l2?api%5Fkey=***&API%5fKEY=***"},
      {"ws://h/p@x:y?a=1", "ws://h/p@x:y?a=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_api_key(c.url), c.masked) << c.url;
}

TEST(MaskUrlPart, MasksEverySecretThePartCoversEvenInPart) {
  struct Case {
    const char* url;
    std::size_t offset;
    std::size_t length;
    const char* masked;
  };
  const Case cases[] = {
      {"quic://127.0.0.1:4433?api_key=SECRET", 17, std::string::npos, "4433?api_key=***"},
      {"quic://h:4433?api_key=a:b", 7, 16, "h:4433?api_key=***"},
      {"quic://h:4433?api_key=a:b", 24, std::string::npos, "***"},
      {"quic://u:PW@relay:4433", 7, 10, "u:***@relay"},
      {"quic://u:PW@relay:4433", 9, 2, "***"},
      {"quic://relay:4433", 7, 5, "relay"},
      {"ws://h/?api_key=", 7, std::string::npos, "?api_key=***"},
      {"quic://h:4433?api_key=k1?TAIL&b=2", 7, std::string::npos, "h:4433?api_key=***&b=2"},
      {"quic://h:4433?api_key=k1?TAIL&b=2", 25, 4, "***"},
      {"quic://h:4433?api_key=k1?TAIL&b=2", 30, std::string::npos, "b=2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_url_part(c.url, c.offset, c.length), c.masked) << c.url << " " << c.offset;
}

TEST(MaskEachSecretCharacter, DrawsEverySecretCharacterAsTheMaskAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1/api/ws/l2?a=1&api_key=EMBED1&b=2",
       "ws://127.0.0.1:1/api/ws/l2?a=1&api_key=******&b=2"},
      {"ws://h/l2?api_key=séc&API%5Fkey=xy#api_key=k",
       "ws://h/l2?api_key=***&API%5Fkey=**#api_key=*"},
      {"ws://u:PW@h/l2?api_key=", "ws://u:**@h/l2?api_key="},
      {"ws://h/l2?api_key", "ws://h/l2?api_key"},
      {"ws://h/l2?api_key=k1?T/:=@&b=2#api_key=?", "ws://h/l2?api_key=********&b=2#api_key=*"},
      {"ws://h/l2?my_api_key=keep", "ws://h/l2?my_api_key=keep"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_each_secret_character(c.url, "*"), c.shown) << c.url;
}

TEST(ParseUrl, SplitsTheAuthorityAndKeepsThePartsAsWritten) {
  const auto url = parse_url("wss://u:p@[::1]:0443/a/b?k=%20v#f");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->user_info, "u:p");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->host_port, "[::1]:0443");
  EXPECT_EQ(url->port, 443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "k=%20v");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->target(), "/a/b?k=%20v");

  const auto bare = parse_url("ws://h:#x");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->target(), "/");
  EXPECT_EQ(parse_url("ws://h/x?")->target(), "/x?");
}

TEST(ParseUrl, RefusesWhatNamesNoHostOrPort) {
  for (const char* text :
       {"", "/api/ws/l2", "relay:4433", "ws://", "ws://:80/", "ws://u@/", "ws://[::1/x",
        "ws://[::1]x/", "ws://h:+80/", "ws://h:65536/", "ws://h:8o/"})
    EXPECT_FALSE(parse_url(text)) << text;
}

TEST(SplitUrl, GivesTheTextBackAndFindsAPathWithoutAScheme) {
  for (const char* text :
       {"wss://relay.example:8443/x/?a=1#f", "/api/ws/l2?k", "", "a/b://c#d?e"}) {
    const auto parts = split_url(text);
    const std::string joined = std::string(parts.scheme) + (parts.scheme.empty() ? "" : "://") +
                               std::string(parts.authority) + std::string(parts.path) +
                               std::string(parts.query) + std::string(parts.fragment);
    EXPECT_EQ(joined, text);
  }
  const auto parts = split_url("a/b://c#d?e");
  EXPECT_EQ(parts.scheme, "");
  EXPECT_EQ(parts.path, "a/b://c");
  EXPECT_EQ(parts.query, "");
  EXPECT_EQ(parts.fragment, "#d?e");
}

TEST(ParsePort, TakesAnOptionalPlusAndDigitsUpTo65535) {
  struct Case {
    const char* text;
    std::expected<std::uint16_t, std::string> port;
  };
  const Case cases[] = {
      {"4433", 4433},
      {"+4433", 4433},
      {"00080", 80},
      {"65535", 65535},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"+", std::unexpected("invalid digit found in string")},
      {"-1", std::unexpected("invalid digit found in string")},
      {"4433/", std::unexpected("invalid digit found in string")},
      {"65536", std::unexpected("number too large to fit in target type")},
      {"99999999999999999999", std::unexpected("number too large to fit in target type")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_port(c.text), c.port) << c.text;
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
