#include "quic_client/relay_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "feed/dispatch.hpp"
#include "feed/seq_gap.hpp"
#include "log/log.hpp"
#include "messages/decode.hpp"
#include "quic/quic.hpp"
#include "quic_client/connection_setup.hpp"
#include "runtime/receive_loop.hpp"
#include "runtime/reconnect.hpp"
#include "runtime/runtime.hpp"
#include "runtime/until_shutdown.hpp"
#include "text/json_text.hpp"

namespace orvane {

namespace {

using boost::asio::awaitable;

spdlog::logger& logger() {
  return log::logger(log::QUIC_CLIENT);
}

constexpr std::size_t STREAM_LENGTH_BYTES = 4;

using runtime::Delivery;

// Decodes one payload and hands its message on: the gap check, then dispatch. A payload
// that does not decode is logged under `decode_failure` and leaves `last_seq` as it was.
awaitable<Delivery> take_payload(std::span<const std::uint8_t> payload,
                                 std::string_view decode_failure, std::uint64_t& last_seq,
                                 FeedSenders& senders) {
  auto envelope = decode_l2_envelope(payload, MSGPACK_DEPTH_LIMIT);
  if (!envelope) {
    logger().debug(fmt::runtime(decode_failure), envelope.error().message);
    co_return Delivery::Delivered;
  }
  check_quic_seq_gap(envelope->seq, last_seq);
  co_return co_await dispatch_message(std::move(envelope->body), senders);
}

// Reads the one length-prefixed envelope of a relay stream. A stream that ends or is
// reset before its envelope is complete is dropped without a line.
awaitable<Delivery> take_stream(quic::RecvStream stream, std::uint64_t& last_seq,
                                FeedSenders& senders) {
  std::array<std::uint8_t, STREAM_LENGTH_BYTES> prefix{};
  // Results are named before they are tested: see scripts/check-coroutine-forms.
  const auto prefix_read = co_await stream.read_exact(prefix);
  if (!prefix_read)
    co_return Delivery::Delivered;
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > STREAM_PAYLOAD_LIMIT) {
    logger().warn("QUIC reliable stream payload too large: {} bytes", length);
    co_return Delivery::Delivered;
  }
  std::vector<std::uint8_t> payload(length);
  if (length > 0) {
    const auto payload_read = co_await stream.read_exact(payload);
    if (!payload_read)
      co_return Delivery::Delivered;
  }
  // Whatever follows the envelope stays unread; releasing the stream stops the relay.
  co_return co_await take_payload(payload, "Failed to decode QUIC stream payload: {}", last_seq,
                                  senders);
}

// Logs the failure at ERROR and turns it into the session's error of the same text.
Error receive_failure(std::string_view what, const Error& cause) {
  auto text = fmt::format("{}: {}", what, cause.message());
  logger().error("{}", text);
  return Error(std::move(text));
}

// What one connection receives, in this order: datagrams, then streams. Each arrival is
// handled whole before anything else is looked at.
struct QuicLink {
  QuicRelayTask& task;
  quic::Connection& connection;
  std::uint64_t last_seq = 0;
  std::optional<Error> failure{};

  runtime::Flow before_wait() { return runtime::Flow::Continue; }
  auto arrivals() { return std::tie(connection.datagram_ready(), connection.uni_stream_ready()); }

  awaitable<runtime::Flow> take(std::size_t side) {
    Delivery delivery;
    if (side == 0) {
      auto datagram = co_await connection.receive_datagram();
      if (!datagram) {
        failure = receive_failure("QUIC datagram read error", datagram.error());
        co_return runtime::Flow::Stop;
      }
      delivery = co_await take_payload(*datagram, "Failed to decode QUIC datagram: {}", last_seq,
                                       task.senders);
    } else {
      auto stream = co_await connection.accept_uni();
      if (!stream) {
        failure = receive_failure("QUIC uni stream accept error", stream.error());
        co_return runtime::Flow::Stop;
      }
      delivery = co_await take_stream(std::move(*stream), last_seq, task.senders);
    }
    co_return delivery == Delivery::ReceiverGone ? runtime::Flow::Stop : runtime::Flow::Continue;
  }
};

// One connection, its lines and the end of its `connected`.
awaitable<runtime::AfterPass> quic_pass(QuicRelayTask& task) {
  const auto ended = co_await run_quic_session(task);
  if (ended)
    logger().info("L2 QUIC: clean disconnect for {}", task.symbol);
  else
    logger().warn("L2 QUIC connection error for {}: {}", task.symbol, ended.error().message());
  task.senders.connected->store(false);
  co_return runtime::AfterPass::Reconnect;
}

}  // namespace

awaitable<std::expected<void, Error>> run_quic_session(QuicRelayTask& task) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = begin_quic_attempt(executor, task.url, RELAY_ALPN, task.resolve);
  if (!attempt)
    co_return std::unexpected(attempt.error());
  auto& target = attempt->target;
  auto& endpoint = attempt->endpoint;

  // An abandoned handshake runs out on its own.
  auto connecting = co_await runtime::unless_shutdown(
      task.shutdown, endpoint.connect(target.address, target.server_name));
  if (!connecting)
    co_return std::expected<void, Error>{};
  auto& connected = *connecting;
  if (!connected)
    co_return std::unexpected(connected.error());
  auto& connection = *connected;
  logger().info("L2 QUIC: connected to {}", socket_address_text(target.address));

  auto control = co_await authenticate(connection, task.api_key, "QUIC auth failed: {}");
  if (!control)
    co_return std::unexpected(control.error());
  const auto subscribe = compact_json({{"action", "subscribe"}, {"symbol", task.symbol}}) + '\n';
  const auto subscribed = co_await write_line(control->send, subscribe);
  if (!subscribed)
    co_return std::unexpected(subscribed.error());
  if (task.luld_enabled) {
    const auto luld = compact_json({{"action", "subscribe_luld"}, {"symbol", task.symbol}}) + '\n';
    const auto luld_subscribed = co_await write_line(control->send, luld);
    if (!luld_subscribed)
      co_return std::unexpected(luld_subscribed.error());
  }
  task.senders.connected->store(true);
  logger().info("L2 QUIC: authenticated and subscribed to {}{}", task.symbol,
                task.luld_enabled ? " (with LULD)" : "");
  const Delivery reset = co_await reset_book(task.senders);
  if (reset == Delivery::ReceiverGone)
    co_return std::expected<void, Error>{};

  // The control stream stays open, unread, until the connection is left.
  QuicLink link{.task = task, .connection = connection};
  const auto end = co_await runtime::receive_until_shutdown(task.shutdown, link, std::nullopt);
  if (end == runtime::ReceiveEnd::Shutdown) {
    logger().info("L2 QUIC: shutdown signal for {}", task.symbol);
    co_await connection.close(QUIC_CLOSE_REASON.code, QUIC_CLOSE_REASON.reason);
    co_return std::expected<void, Error>{};
  }
  if (link.failure)
    co_return std::unexpected(std::move(*link.failure));
  // A receiver is gone: the connection closes by itself once its last handle is gone,
  // without a reason.
  co_return std::expected<void, Error>{};
}

awaitable<void> quic_relay_task(QuicRelayTask task) {
  const auto ended = co_await runtime::reconnect_until_shutdown(
      task.shutdown, task.reconnect_delay, [&] { return quic_pass(task); },
      [&] { logger().info("L2 QUIC disconnected for {}, reconnecting in 3s...", task.symbol); });
  if (ended == runtime::TaskEnd::ShutdownBeforePass)
    logger().info("L2 QUIC task: shutdown before connect for {}", task.symbol);
}

FeedChannels start_quic_relay(const boost::asio::any_io_executor& executor, std::string url,
                              std::string symbol, std::optional<std::string> api_key,
                              bool luld_enabled, runtime::ShutdownReceiver shutdown,
                              QuicResolver resolve, QuicRelayTimes times) {
  auto [channels, senders] = create_feed_channels();
  boost::asio::co_spawn(executor,
                        quic_relay_task(QuicRelayTask{
                            .symbol = std::move(symbol),
                            .url = std::move(url),
                            .api_key = std::move(api_key),
                            .luld_enabled = luld_enabled,
                            .shutdown = std::move(shutdown),
                            .senders = std::move(senders),
                            .resolve = std::move(resolve),
                            .reconnect_delay = times.reconnect_delay,
                        }),
                        runtime::log_failure);
  return std::move(channels);
}

}  // namespace orvane
