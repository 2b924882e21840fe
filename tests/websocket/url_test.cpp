#include <gtest/gtest.h>

#include "websocket/websocket.hpp"

namespace orvane::websocket {
namespace {

TEST(WebSocketUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example/api/ws/l2", true, "relay.example", "443", "relay.example",
       "/api/ws/l2"},
      {"ws://127.0.0.1:8080/l2?api_key=a%26b", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/l2?api_key=a%26b"},
      {"ws://localhost", false, "localhost", "80", "localhost", "/"},
      {"wss://[::1]:9443/x#frag", true, "::1", "9443", "[::1]:9443", "/x"},
      {"wss://h?k=v", true, "h", "443", "h", "/?k=v"},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_url(c.url);
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->tls, c.tls) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
  }
}

TEST(WebSocketUrl, RefusesOtherSchemesAndBadAuthorities) {
  for (const char* url : {"http://h/l2", "quic://h:4433", "wss://", "wss://:443/x", "ws://h:99999/",
                          "ws://h:8o/", "ws://user@h/", "wss://[::1/x"})
    EXPECT_FALSE(parse_url(url)) << url;
}

}  // namespace
}  // namespace orvane::websocket
