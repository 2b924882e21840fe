#include "quic_client/relay_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <utility>
#include <vector>

#include "feed/dispatch.hpp"
#include "feed/seq_gap.hpp"
#include "log/log.hpp"
#include "messages/decode.hpp"
#include "quic/quic.hpp"
#include "quic_client/connection_setup.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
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
  // Results are stored before they are tested: g++ 12 miscompiles co_await in a condition.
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
std::unexpected<Error> receive_failure(std::string_view what, const Error& cause) {
  auto text = fmt::format("{}: {}", what, cause.message());
  logger().error("{}", text);
  return std::unexpected(Error(std::move(text)));
}

// The fixed order: the signal, then a datagram, then a stream. Each event is handled
// whole before anything else is looked at.
awaitable<std::expected<void, Error>> receive(QuicRelayTask& task, quic::Connection& connection) {
  std::uint64_t last_seq = 0;
  for (;;) {
    const auto event = co_await runtime::first_ready(task.shutdown, connection.datagram_ready(),
                                                     connection.uni_stream_ready());
    if (event == 0) {
      co_await task.shutdown.changed();
      if (!task.shutdown.shutdown_requested())
        continue;
      logger().info("L2 QUIC: shutdown signal for {}", task.symbol);
      co_await connection.close(QUIC_CLOSE_REASON.code, QUIC_CLOSE_REASON.reason);
      co_return std::expected<void, Error>{};
    }
    Delivery delivery;
    if (event == 1) {
      auto datagram = co_await connection.receive_datagram();
      if (!datagram)
        co_return receive_failure("QUIC datagram read error", datagram.error());
      delivery = co_await take_payload(*datagram, "Failed to decode QUIC datagram: {}", last_seq,
                                       task.senders);
    } else {
      auto stream = co_await connection.accept_uni();
      if (!stream)
        co_return receive_failure("QUIC uni stream accept error", stream.error());
      delivery = co_await take_stream(std::move(*stream), last_seq, task.senders);
    }
    // The connection closes by itself once its last handle is gone, without a reason.
    if (delivery == Delivery::ReceiverGone)
      co_return std::expected<void, Error>{};
  }
}

}  // namespace

awaitable<std::expected<void, Error>> run_quic_session(QuicRelayTask& task) {
  const auto target = parse_quic_url(task.url, task.resolve);
  if (!target)
    co_return std::unexpected(target.error());
  const auto executor = co_await boost::asio::this_coro::executor;
  auto endpoint = quic_client_endpoint(executor, RELAY_ALPN);
  if (!endpoint)
    co_return std::unexpected(endpoint.error());

  // The signal is looked at first; an abandoned handshake runs out on its own.
  runtime::Pending<std::expected<quic::Connection, Error>> connecting(
      executor, endpoint->connect(target->address, target->server_name));
  const auto first = co_await runtime::first_ready(task.shutdown, connecting);
  if (first == 0) {
    co_await task.shutdown.changed();
    co_return std::expected<void, Error>{};
  }
  auto connected = connecting.take();
  if (!connected)
    co_return std::unexpected(connected.error());
  auto& connection = *connected;
  logger().info("L2 QUIC: connected to {}", socket_address_text(target->address));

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
  // The control stream stays open, unread, until the connection is left.
  co_return co_await receive(task, connection);
}

awaitable<void> quic_relay_task(QuicRelayTask task) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (task.shutdown.shutdown_requested()) {
      logger().info("L2 QUIC task: shutdown before connect for {}", task.symbol);
      co_return;
    }
    const auto ended = co_await run_quic_session(task);
    if (ended)
      logger().info("L2 QUIC: clean disconnect for {}", task.symbol);
    else
      logger().warn("L2 QUIC connection error for {}: {}", task.symbol, ended.error().message());
    task.senders.connected->store(false);
    if (task.shutdown.shutdown_requested())
      co_return;
    logger().info("L2 QUIC disconnected for {}, reconnecting in 3s...", task.symbol);
    runtime::Sleep delay(executor, QUIC_RECONNECT_DELAY);
    const auto ended_first = co_await runtime::first_ready(task.shutdown, delay);
    if (ended_first == 0)
      co_return;
  }
}

FeedChannels start_quic_relay(const boost::asio::any_io_executor& executor, std::string url,
                              std::string symbol, std::optional<std::string> api_key,
                              bool luld_enabled, runtime::ShutdownReceiver shutdown,
                              QuicResolver resolve) {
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
                        }),
                        runtime::log_failure);
  return std::move(channels);
}

}  // namespace orvane
