#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "peers/relay_sim.hpp"
#include "runtime/testing.hpp"
#include "support/socket_options.hpp"
#include "websocket/websocket.hpp"

namespace orvane::testing {
namespace {

TEST(WebSocketConnection, ExchangesTextsOverVerifiedTlsAndClosesCleanly) {
  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  auto runtime = runtime::testing::build_runtime();
  RelaySim sim({.scenario = R"({"ws":[{"start":"connect","steps":[{"text":"hello"}]}]})",
                .quic = false,
                .wss = true});
  const auto text = runtime::testing::on_pool(
      runtime, [](std::string url) -> boost::asio::awaitable<std::string> {
        auto connection = co_await websocket::Connection::connect(url);
        if (!connection)
          co_return "connect failed: " + connection.error().message();
        const auto sent = co_await connection->send_text("hi");
        if (!sent)
          co_return "send failed: " + sent.error().message();
        co_await connection->next_message().async_wait_ready(boost::asio::use_awaitable);
        auto message = connection->take_message();
        co_await connection->send_close();
        co_return message ? message->data : message.error().message();
      }(sim.wss_url()));
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(sim.lines("ws"), std::vector<std::string>{"hi"});
  EXPECT_TRUE(sim.wait_for_event("ws", "close_frame"));
}

// Small messages go out without waiting for ACKs, and a peer that vanishes without a
// FIN or an RST is found by the system's probes.
TEST(WebSocketConnection, SendsWithoutWaitingForAcksAndProbesAQuietPeerOverTcpAndTls) {
  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  auto runtime = runtime::testing::build_runtime();
  RelaySim sim({.quic = false, .wss = true, .ws = true});
  const std::pair<std::string, std::uint16_t> endpoints[] = {{sim.ws_url(), sim.ws_port()},
                                                             {sim.wss_url(), sim.wss_port()}};
  for (const auto& [url, port] : endpoints) {
    SCOPED_TRACE(url);
    const auto options = runtime::testing::on_pool(
        runtime,
        [](std::string url, std::uint16_t port)
            -> boost::asio::awaitable<std::pair<std::optional<bool>, std::optional<KeepAlive>>> {
          auto connection = co_await websocket::Connection::connect(url);
          if (!connection)
            co_return std::pair{std::nullopt, std::nullopt};
          co_return std::pair{no_delay_towards(port), keep_alive_towards(port)};
        }(url, port));
    EXPECT_EQ(options.first, std::optional<bool>(true));
    EXPECT_EQ(options.second, std::optional<KeepAlive>(CLIENT_KEEP_ALIVE));
  }
}

}  // namespace
}  // namespace orvane::testing
