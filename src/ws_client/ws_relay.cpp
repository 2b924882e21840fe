#include "ws_client/ws_relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "feed/dispatch.hpp"
#include "feed/seq_gap.hpp"
#include "log/log.hpp"
#include "messages/decode.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/until_shutdown.hpp"
#include "text/json_text.hpp"
#include "text/url.hpp"
#include "websocket/websocket.hpp"

namespace orvane {

namespace {

using boost::asio::awaitable;
using websocket::Message;

struct WsRelayTask {
  std::string symbol;
  std::string url;
  bool luld_enabled;
  runtime::ShutdownReceiver shutdown;
  ConnectedFlag connected;
  FeedSenders senders;
  spdlog::logger& log = log::logger(log::WS_CLIENT);

  enum class Exit { LeftConnection, Ended };

  awaitable<void> handle_text(websocket::Connection& connection, const std::string& text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
      co_return;
    if (value.is_object()) {
      const auto type = value.find("type");
      if (type != value.end() && type->is_string()) {
        if (*type == "Ping") {
          std::string pong = compact_json({{"action", "pong"}});
          co_await connection.send_text(std::move(pong));
          co_return;
        }
        if (*type == "Status") {
          log.debug("L2 WS status message: {}", text);
          co_return;
        }
      }
    }
    log.debug("L2 WS unknown text message: {}", text);
  }

  // False when a receiver is gone and the task must end.
  awaitable<bool> handle_binary(const std::string& payload, std::uint64_t& last_seq) {
    auto envelope = decode_l2_envelope(
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
        MSGPACK_DEPTH_LIMIT);
    if (!envelope) {
      log.debug("Failed to decode msgpack L2 message: {}", envelope.error().message);
      co_return true;
    }
    check_ws_seq_gap(envelope->seq, last_seq);
    const auto delivery = co_await dispatch_message(std::move(envelope->body), senders);
    co_return delivery == runtime::Delivery::Delivered;
  }

  awaitable<Exit> receive(websocket::Connection& connection) {
    std::uint64_t last_seq = 0;
    for (;;) {
      const auto executor = co_await boost::asio::this_coro::executor;
      runtime::Sleep timeout(executor, WS_READ_TIMEOUT);
      const auto winner =
          co_await runtime::first_ready(shutdown, connection.next_message(), timeout);
      if (winner == 0) {
        co_await shutdown.changed();
        if (!shutdown.shutdown_requested())
          continue;
        log.info("L2 WS task: shutdown signal for {}, closing", symbol);
        co_await connection.send_close();
        connected->store(false);
        co_return Exit::Ended;
      }
      if (winner == 2)
        continue;
      auto received = connection.take_message();
      if (!received) {
        log.error("L2 WS error: {}", received.error().message());
        co_return Exit::LeftConnection;
      }
      switch (received->kind) {
        case Message::Kind::Text:
          co_await handle_text(connection, received->data);
          break;
        case Message::Kind::Binary: {
          const bool delivered = co_await handle_binary(received->data, last_seq);
          if (!delivered) {
            log.debug("Receiver dropped, closing WS");
            co_await connection.send_close();
            co_return Exit::Ended;
          }
          break;
        }
        case Message::Kind::Close:
        case Message::Kind::End:
          co_return Exit::LeftConnection;
      }
    }
  }

  awaitable<bool> reconnect_pause() {
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime::Sleep pause(executor, WS_RECONNECT_DELAY);
    const bool shutting_down = co_await runtime::shutdown_first(shutdown, pause);
    co_return !shutting_down;
  }

  // One connection attempt; false once the task must end.
  awaitable<bool> pass() {
    if (shutdown.value()) {
      log.info("L2 WS task: shutdown before connect for {}", symbol);
      co_return false;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime::Pending<std::expected<websocket::Connection, Error>> connecting(
        executor, websocket::Connection::connect(url));
    const bool shutting_down = co_await runtime::shutdown_first(shutdown, connecting);
    if (shutting_down) {
      log.info("L2 WS task: shutdown during connect for {}", symbol);
      co_return false;
    }
    auto connection = connecting.take();
    if (!connection) {
      log.warn("L2 WS connect failed ({}): {}", mask_api_key(url), connection.error().message());
    } else {
      std::string subscribe = compact_json({{"action", "subscribe"}, {"symbol", symbol}});
      const auto sent = co_await connection->send_text(std::move(subscribe));
      if (!sent) {
        log.warn("L2 WS subscribe send failed: {}", sent.error().message());
        co_return co_await reconnect_pause();
      }
      if (luld_enabled) {
        std::string subscribe_luld =
            compact_json({{"action", "subscribe_luld"}, {"symbol", symbol}});
        const auto sent_luld = co_await connection->send_text(std::move(subscribe_luld));
        if (!sent_luld)
          log.warn("L2 WS LULD subscribe send failed: {}", sent_luld.error().message());
      }
      connected->store(true);
      log.info("L2 WS connected, subscribed to {}{}", symbol, luld_enabled ? " (with LULD)" : "");
      const Exit exit = co_await receive(*connection);
      if (exit == Exit::Ended)
        co_return false;
      connected->store(false);
    }
    log.info("L2 WS disconnected for {}, reconnecting in 5s...", symbol);
    co_return co_await reconnect_pause();
  }
};

awaitable<void> ws_relay_task(std::unique_ptr<WsRelayTask> task) {
  for (;;) {
    const bool go_on = co_await task->pass();
    if (!go_on)
      break;
  }
}

}  // namespace

FeedChannels start_ws_relay(const boost::asio::any_io_executor& executor, const std::string& url,
                            std::string symbol, const std::optional<std::string>& api_key,
                            bool luld_enabled, runtime::ShutdownReceiver shutdown) {
  auto [channels, senders] = create_feed_channels();
  ConnectedFlag connected = senders.connected;
  // Built apart from the call: g++ 12 mishandles an aggregate temporary as a coroutine's
  // by-value argument.
  auto task = std::make_unique<WsRelayTask>(WsRelayTask{
      .symbol = std::move(symbol),
      .url = with_api_key(url, api_key),
      .luld_enabled = luld_enabled,
      .shutdown = std::move(shutdown),
      .connected = std::move(connected),
      .senders = std::move(senders),
  });
  boost::asio::co_spawn(executor, ws_relay_task(std::move(task)), runtime::log_failure);
  return std::move(channels);
}

}  // namespace orvane
