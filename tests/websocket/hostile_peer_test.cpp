#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "peers/relay_sim.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"
#include "websocket/raw_peer.hpp"
#include "websocket/websocket.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Far longer than any answer takes; only a hang reaches it.
constexpr auto PATIENCE = 5s;

// What the client's next message came to: "error: ...", "binary: <payload>", ... or
// "nothing" when no message and no error came within the patience.
awaitable<std::string> next_outcome(websocket::Connection& connection) {
  runtime::Sleep patience(co_await boost::asio::this_coro::executor, PATIENCE);
  const std::size_t first = co_await runtime::first_ready(connection.next_message(), patience);
  if (first == 1)
    co_return "nothing";
  auto message = connection.take_message();
  if (!message)
    co_return "error: " + message.error().message();
  switch (message->kind) {
    case websocket::Message::Kind::Text:
      co_return "text: " + message->data;
    case websocket::Message::Kind::Binary:
      co_return "binary: " + message->data;
    case websocket::Message::Kind::Close:
      co_return "close";
    case websocket::Message::Kind::End:
      break;
  }
  co_return "end";
}

awaitable<std::string> first_outcome(std::string url, std::chrono::milliseconds write_timeout) {
  auto connection = co_await websocket::Connection::connect(url, write_timeout);
  if (!connection)
    co_return "connect failed: " + connection.error().message();
  co_return co_await next_outcome(*connection);
}

TEST(WebSocketHostilePeer, FrameThatBreaksTheProtocolEndsTheConnectionWhenItsHeaderArrives) {
  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  auto runtime = runtime::testing::build_runtime();
  struct Case {
    const char* name;
    std::string frame;
    std::uint16_t close_code;
  };
  // Nothing follows the bad frame: the peer waits, and only the client can end it.
  const Case cases[] = {
      {"masked server frame", frame(0x82, "ab", std::nullopt, true), 1002},
      {"RSV bits set", frame(0x82 | 0x40, "ab"), 1002},
      {"opcode 3", frame(0x83, "ab"), 1002},
      {"200-byte ping", frame(0x89, std::string(200, 'p')), 1002},
      {"fragmented ping", frame(0x09, "p"), 1002},
      {"invalid UTF-8 text", frame(0x81, "a\xff"), 1007},
      {"5 MiB announced", frame(0x82, "", 5 * 1024 * 1024), 1009},
      {"2^63-1 announced", frame(0x82, "", 0x7FFF'FFFF'FFFF'FFFF), 1009},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      bool ended = false;
      std::string received;
      {
        RawPeer peer(
            [&](PeerSocket& socket) {
              socket.write(c.frame);
              ended = socket.wait_for_end(PATIENCE);
              received = socket.received();
            },
            {.tls = tls});
        const auto outcome =
            runtime::testing::on_pool(runtime, first_outcome(peer.url(), websocket::WRITE_TIMEOUT));
        EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
      }
      EXPECT_TRUE(ended);
      EXPECT_EQ(close_code_in(received), c.close_code);
    }
  }
}

TEST(WebSocketHostilePeer, PingFloodOfAPeerThatNeverReadsEndsTheConnection) {
  auto runtime = runtime::testing::build_runtime();
  // A small receive buffer on the peer, so that the client's pongs back up soon.
  RawPeer peer(
      [](PeerSocket& socket) {
        const auto ping = frame(0x89, std::string(125, 'p'));
        const auto update = frame(0x82, "depth");
        for (int i = 0; socket.write(i % 10 == 0 ? update : ping); ++i) {
        }
      },
      {.receive_buffer = 4096});
  const auto outcome =
      runtime::testing::on_pool(runtime, [](std::string url) -> awaitable<std::string> {
        auto connection = co_await websocket::Connection::connect(url, 200ms);
        if (!connection)
          co_return "connect failed: " + connection.error().message();
        for (;;) {
          auto outcome = co_await next_outcome(*connection);
          if (outcome != "binary: depth")
            co_return outcome;
        }
      }(peer.url()));
  EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
}

TEST(WebSocketHostilePeer, SilenceLongerThanTheWriteTimeoutKeepsTheConnection) {
  auto runtime = runtime::testing::build_runtime();
  RawPeer peer([](PeerSocket& socket) {
    std::this_thread::sleep_for(600ms);
    socket.write(frame(0x82, "late"));
    socket.wait_for_end(PATIENCE);
  });
  EXPECT_EQ(runtime::testing::on_pool(runtime, first_outcome(peer.url(), 100ms)), "binary: late");
}

}  // namespace
}  // namespace orvane::testing
