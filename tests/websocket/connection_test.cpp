#include <gtest/gtest.h>

#include "peers/relay_sim.hpp"
#include "runtime/testing.hpp"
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

}  // namespace
}  // namespace orvane::testing
