#include "ws_client/ws_relay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "feed/dispatch.hpp"
#include "feed/seq_gap.hpp"
#include "log/log.hpp"
#include "messages/decode.hpp"
#include "relay_ws/receive_link.hpp"
#include "runtime/receive_loop.hpp"
#include "runtime/reconnect.hpp"
#include "runtime/runtime.hpp"
#include "runtime/until_shutdown.hpp"
#include "text/json_text.hpp"
#include "text/url.hpp"
#include "websocket/websocket.hpp"

namespace orvane {

namespace {

using boost::asio::awaitable;
using runtime::AfterPass;
using runtime::Flow;

struct WsRelayTask {
  std::string symbol;
  std::string url;
  bool luld_enabled;
  runtime::ShutdownReceiver shutdown;
  ConnectedFlag connected;
  FeedSenders senders;
  WsRelayTimes times;
  spdlog::logger& log = log::logger(log::WS_CLIENT);

  // What one connection receives.
  struct Receiver {
    WsRelayTask& task;
    std::uint64_t last_seq = 0;
    bool receiver_gone = false;

    Flow before_wait() { return Flow::Continue; }
    void failed(const Error& error) { task.log.error("L2 WS error: {}", error.message()); }

    awaitable<Flow> control(const ControlText& text, const std::string& received) {
      if (text.type == "Status")
        task.log.debug("L2 WS status message: {}", logged_text(received));
      else
        task.log.debug("L2 WS unknown text message: {}", logged_text(received));
      co_return Flow::Continue;
    }

    awaitable<Flow> binary(const std::string& payload) {
      auto envelope = decode_l2_envelope(
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
          MSGPACK_DEPTH_LIMIT);
      if (!envelope) {
        task.log.debug("Failed to decode msgpack L2 message: {}", envelope.error().message);
        co_return Flow::Continue;
      }
      check_ws_seq_gap(envelope->seq, last_seq);
      const auto delivery = co_await dispatch_message(std::move(envelope->body), task.senders);
      receiver_gone = delivery == runtime::Delivery::ReceiverGone;
      co_return receiver_gone ? Flow::Stop : Flow::Continue;
    }
  };

  // One connection attempt.
  awaitable<AfterPass> pass() {
    auto connecting =
        co_await runtime::unless_shutdown(shutdown, websocket::Connection::connect(url));
    if (!connecting) {
      log.info("L2 WS task: shutdown during connect for {}", symbol);
      co_return AfterPass::End;
    }
    auto& connection = *connecting;
    if (!connection) {
      log.warn("L2 WS connect failed ({}): {}", mask_api_key(url), connection.error().message());
      co_return AfterPass::Reconnect;
    }
    std::string subscribe = compact_json({{"action", "subscribe"}, {"symbol", symbol}});
    const auto sent = co_await connection->send_text(std::move(subscribe));
    if (!sent) {
      log.warn("L2 WS subscribe send failed: {}", sent.error().message());
      // The pause holds the connection; no disconnect line.
      const auto paused = co_await runtime::pause_unless_shutdown(shutdown, times.reconnect_delay);
      co_return paused.shutdown ? AfterPass::End : AfterPass::NextPass;
    }
    if (luld_enabled) {
      std::string subscribe_luld = compact_json({{"action", "subscribe_luld"}, {"symbol", symbol}});
      const auto sent_luld = co_await connection->send_text(std::move(subscribe_luld));
      if (!sent_luld)
        log.warn("L2 WS LULD subscribe send failed: {}", sent_luld.error().message());
    }
    connected->store(true);
    log.info("L2 WS connected, subscribed to {}{}", symbol, luld_enabled ? " (with LULD)" : "");
    const auto reset = co_await reset_book(senders);
    if (reset == runtime::Delivery::ReceiverGone)
      co_return co_await receiver_dropped(*connection);

    Receiver receiver{.task = *this};
    relay_ws::ReceiveLink<Receiver> link{.connection = *connection, .client = receiver};
    const auto end = co_await runtime::receive_until_shutdown(shutdown, link, times.read_timeout);
    if (end == runtime::ReceiveEnd::Shutdown) {
      log.info("L2 WS task: shutdown signal for {}, closing", symbol);
      co_await connection->send_close();
      connected->store(false);
      co_return AfterPass::End;
    }
    if (receiver.receiver_gone)
      co_return co_await receiver_dropped(*connection);
    connected->store(false);
    co_return AfterPass::Reconnect;
  }

  // A forwarding task is gone: the task ends, and `connected` keeps its value on this exit.
  awaitable<AfterPass> receiver_dropped(websocket::Connection& connection) {
    log.debug("Receiver dropped, closing WS");
    co_await connection.send_close();
    co_return AfterPass::End;
  }
};

awaitable<void> ws_relay_task(std::unique_ptr<WsRelayTask> task) {
  const auto ended = co_await runtime::reconnect_until_shutdown(
      task->shutdown, task->times.reconnect_delay, [&] { return task->pass(); },
      [&] { task->log.info("L2 WS disconnected for {}, reconnecting in 5s...", task->symbol); });
  if (ended == runtime::TaskEnd::ShutdownBeforePass)
    task->log.info("L2 WS task: shutdown before connect for {}", task->symbol);
}

}  // namespace

FeedChannels start_ws_relay(const boost::asio::any_io_executor& executor, const std::string& url,
                            std::string symbol, const std::optional<std::string>& api_key,
                            bool luld_enabled, runtime::ShutdownReceiver shutdown,
                            WsRelayTimes times) {
  auto [channels, senders] = create_feed_channels();
  ConnectedFlag connected = senders.connected;
  // Built apart from the call: see scripts/check-coroutine-forms.
  auto task = std::make_unique<WsRelayTask>(WsRelayTask{
      .symbol = std::move(symbol),
      .url = with_api_key(url, api_key),
      .luld_enabled = luld_enabled,
      .shutdown = std::move(shutdown),
      .connected = std::move(connected),
      .senders = std::move(senders),
      .times = times,
  });
  boost::asio::co_spawn(executor, ws_relay_task(std::move(task)), runtime::log_failure);
  return std::move(channels);
}

}  // namespace orvane
