#include "tunnel_client/tunnel_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "log/log.hpp"
#include "quic_client/connection_setup.hpp"
#include "quic_client/quic_url.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/reconnect.hpp"
#include "runtime/sleep.hpp"
#include "runtime/until_shutdown.hpp"
#include "text/json_text.hpp"
#include "text/url.hpp"

namespace orvane {

namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using boost::asio::experimental::awaitable_operators::operator&&;

spdlog::logger& logger() {
  return log::logger(log::TUNNEL_CLIENT);
}

constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

// Held by every carried connection while it runs, never sent on: the channel ends once
// the last one is over.
struct CarriedTag {};
using CarriedLatch = runtime::Sender<CarriedTag>;

std::string address_text(const tcp::endpoint& address) {
  if (address.address().is_v6())
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// What one copy direction ended with.
using CopyOutcome = std::expected<std::uint64_t, Error>;

std::string outcome_text(const CopyOutcome& outcome) {
  if (outcome)
    return fmt::format("Ok({})", *outcome);
  return fmt::format("Err(Error {{ message: {:?} }})", outcome.error().message());
}

awaitable<CopyOutcome> pump_tcp_to_quic(tcp::socket& tcp_stream, quic::SendStream& carrier) {
  std::array<std::uint8_t, TUNNEL_COPY_BUFFER> buffer{};
  std::uint64_t copied = 0;
  CopyOutcome outcome;
  for (;;) {
    const auto [error, n] =
        co_await tcp_stream.async_read_some(boost::asio::buffer(buffer), as_result);
    if (error == boost::asio::error::eof)
      break;
    if (error) {
      outcome = std::unexpected(Error(error.message()));
      break;
    }
    const auto written = co_await carrier.write_all(std::span(buffer.data(), n));
    if (!written) {
      outcome = std::unexpected(written.error());
      break;
    }
    copied += n;
  }
  // The relay sees our end either way; whether the finish went out changes nothing here.
  const auto finished = co_await carrier.finish();
  (void)finished;
  if (outcome)
    outcome = copied;
  co_return outcome;
}

awaitable<CopyOutcome> pump_quic_to_tcp(quic::RecvStream& carrier, tcp::socket& tcp_stream) {
  std::array<std::uint8_t, TUNNEL_COPY_BUFFER> buffer{};
  std::uint64_t copied = 0;
  CopyOutcome outcome;
  for (;;) {
    const auto got = co_await carrier.read_some(buffer);
    if (!got) {
      outcome = std::unexpected(got.error());
      break;
    }
    if (*got == 0)
      break;
    const auto [error, n] = co_await boost::asio::async_write(
        tcp_stream, boost::asio::buffer(buffer.data(), *got), as_result);
    if (error) {
      outcome = std::unexpected(Error(error.message()));
      break;
    }
    copied += n;
  }
  boost::system::error_code ignored;
  tcp_stream.shutdown(tcp::socket::shutdown_send, ignored);
  if (outcome)
    outcome = copied;
  co_return outcome;
}

// Keeps the authentication stream open while its connection lives, then lets it go, so
// that a lost connection does not stay in memory until the program ends.
awaitable<void> hold_auth_stream(quic::BidiStream auth, quic::Connection connection) {
  const auto reason = co_await connection.closed();
  (void)reason;
  (void)auth;
}

awaitable<void> tunnel_session_task(tcp::socket stream, tcp::endpoint peer, std::string quic_url,
                                    std::string api_key, std::string service,
                                    std::shared_ptr<TunnelConnectionSlot> slot,
                                    std::shared_ptr<TunnelFailures> failures,
                                    [[maybe_unused]] CarriedLatch running) {
  const auto handled = co_await handle_tunnel_connection(
      std::move(stream), peer, std::move(quic_url), std::move(api_key), std::move(service),
      std::move(slot), std::move(failures));
  if (!handled)
    logger().warn("Tunnel session from {} ended: {}", address_text(peer),
                  handled.error().message());
}

using Accepted = std::tuple<boost::system::error_code, tcp::socket, tcp::endpoint>;

// The accepted socket is made on the strand its carried connection will run on.
awaitable<Accepted> accept_one(std::shared_ptr<tcp::acceptor> listener,
                               runtime::Runtime::Executor session_executor) {
  tcp::socket stream(session_executor);
  tcp::endpoint peer;
  const auto [error] = co_await listener->async_accept(stream, peer, as_result);
  co_return Accepted{error, std::move(stream), peer};
}

// The lines of accept errors: at most one a second, a lasting error (no descriptors
// left) counting the failures it did not write.
class AcceptErrorLines {
 public:
  void failed(const boost::system::error_code& error) {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_line_ < TUNNEL_ACCEPT_ERROR_LINE_INTERVAL) {
      ++unwritten_;
      return;
    }
    auto text = error.message();
    if (unwritten_ > 0)
      text += fmt::format(" ({} more since the last line)", unwritten_);
    logger().warn("Tunnel accept error: {}", text);
    written_ = true;
    last_line_ = now;
    unwritten_ = 0;
  }

 private:
  bool written_ = false;
  std::chrono::steady_clock::time_point last_line_;
  std::size_t unwritten_ = 0;
};

// One accept. A failed one asks for the pause before the next.
awaitable<runtime::AfterPass> accept_pass(const runtime::Runtime& runtime,
                                          const std::shared_ptr<tcp::acceptor>& listener,
                                          TunnelConfig& config,
                                          const std::shared_ptr<TunnelConnectionSlot>& slot,
                                          const CarriedLatch& carrying, AcceptErrorLines& errors) {
  // The signal is looked at first; an abandoned accept ends when the listener closes.
  auto accepted =
      co_await runtime::unless_shutdown(config.shutdown, accept_one(listener, runtime.executor()));
  if (!accepted)
    co_return runtime::AfterPass::End;
  auto& [error, stream, peer] = *accepted;
  if (error) {
    errors.failed(error);
    co_return runtime::AfterPass::Reconnect;
  }
  logger().debug("Tunnel accepted TCP from {}", address_text(peer));
  // The broker's small requests go out at once instead of waiting for the previous ACK; a
  // socket that refuses the option still carries the bytes.
  boost::system::error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  const auto session_executor = stream.get_executor();
  boost::asio::co_spawn(
      session_executor,
      tunnel_session_task(std::move(stream), peer, config.quic_url, config.api_key, config.service,
                          slot, config.failures, carrying.clone()),
      runtime::log_failure);
  co_return runtime::AfterPass::NextPass;
}

awaitable<void> tunnel_accept_loop(const runtime::Runtime& runtime,
                                   std::shared_ptr<tcp::acceptor> listener, TunnelConfig config,
                                   std::shared_ptr<TunnelConnectionSlot> slot) {
  AcceptErrorLines errors;
  runtime::Channel<CarriedTag> carried(1);
  std::optional<CarriedLatch> carrying(std::move(carried.sender));
  co_await runtime::reconnect_until_shutdown(
      config.shutdown, TUNNEL_ACCEPT_ERROR_PAUSE,
      [&] { return accept_pass(runtime, listener, config, slot, *carrying, errors); }, [] {});
  logger().info("Tunnel accept loop shutting down");
  // An abandoned accept shares the listener; closing it ends that accept too.
  boost::system::error_code ignored;
  listener->close(ignored);
  // What the broker sends at its end (its cancels) still crosses the connection.
  carrying.reset();
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::Sleep grace(executor, TUNNEL_SHUTDOWN_GRACE);
  const auto ended = co_await runtime::first_ready(carried.receiver, grace);
  (void)ended;
  {
    auto held = co_await slot->mutex.lock();
    if (auto connection = std::exchange(slot->connection, std::nullopt))
      co_await connection->close(QUIC_CLOSE_REASON.code, QUIC_CLOSE_REASON.reason);
  }
}

}  // namespace

std::expected<tcp::endpoint, Error> start_tunnel(const runtime::Runtime& runtime,
                                                 TunnelConfig config) {
  const auto executor = runtime.executor();
  auto listener = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  listener->open(TUNNEL_LISTEN_ADDRESS.protocol(), error);
  if (!error)
    listener->bind(TUNNEL_LISTEN_ADDRESS, error);
  if (!error)
    listener->listen(boost::asio::socket_base::max_listen_connections, error);
  if (error)
    return std::unexpected(Error::wrap("Failed to bind tunnel listener", Error(error.message())));
  const auto local = listener->local_endpoint(error);
  if (error)
    return std::unexpected(Error(error.message()));
  logger().info("Tunnel listener bound on {}", address_text(local));
  auto slot = std::make_shared<TunnelConnectionSlot>();
  boost::asio::co_spawn(
      executor,
      tunnel_accept_loop(runtime, std::move(listener), std::move(config), std::move(slot)),
      runtime::log_failure);
  return local;
}

void TunnelFailures::opened() {
  const std::lock_guard lock(mutex_);
  latest_.reset();
}

void TunnelFailures::failed(const Error& error) {
  const std::lock_guard lock(mutex_);
  latest_ = error;
}

std::optional<Error> TunnelFailures::latest() const {
  const std::lock_guard lock(mutex_);
  return latest_;
}

namespace {

// The carrier stream of one carried connection, joined by the relay to the service.
awaitable<std::expected<quic::BidiStream, Error>> open_carrier(TunnelConnectionSlot& slot,
                                                               const std::string& quic_url,
                                                               const std::string& api_key,
                                                               const std::string& service) {
  auto connection = co_await get_or_connect_tunnel(slot, quic_url, api_key);
  if (!connection)
    co_return std::unexpected(connection.error());
  auto carrier = co_await connection->open_bidi();
  if (!carrier)
    co_return std::unexpected(Error::wrap("Failed to open tunnel stream", carrier.error()));
  const auto request = compact_json({{"service", service}}) + '\n';
  const auto sent = co_await write_line(carrier->send, request);
  if (!sent)
    co_return std::unexpected(Error::wrap("Failed to send service request", sent.error()));
  const auto reply = co_await read_reply_line(carrier->recv);
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->find(TUNNEL_CONNECTED_MARKER) == std::string::npos)
    co_return std::unexpected(Error(fmt::format("Tunnel handshake failed: {}", *reply)));
  co_return std::move(*carrier);
}

}  // namespace

awaitable<std::expected<void, Error>> handle_tunnel_connection(
    tcp::socket stream, tcp::endpoint peer, std::string quic_url, std::string api_key,
    std::string service, std::shared_ptr<TunnelConnectionSlot> slot,
    std::shared_ptr<TunnelFailures> failures) {
  // Recorded while `stream` is still open, so that a peer that sees it close finds why.
  auto carrier = co_await open_carrier(*slot, quic_url, api_key, service);
  if (!carrier) {
    failures->failed(carrier.error());
    co_return std::unexpected(carrier.error());
  }
  failures->opened();
  const auto peer_text = address_text(peer);
  logger().debug("Tunnel established: {} -> {} (service: {})", peer_text, mask_api_key(quic_url),
                 service);

  // One socket serves as both halves: a read and a write may be outstanding at once.
  const auto [up, down] =
      co_await (pump_tcp_to_quic(stream, carrier->send) && pump_quic_to_tcp(carrier->recv, stream));
  logger().debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer_text, outcome_text(up),
                 outcome_text(down));
  co_return std::expected<void, Error>{};
}

awaitable<std::expected<quic::Connection, Error>> get_or_connect_tunnel(
    TunnelConnectionSlot& slot, const std::string& quic_url, const std::string& api_key) {
  // Held across the whole connect, so a burst of carried connections shares one.
  auto held = co_await slot.mutex.lock();
  if (slot.connection) {
    if (!slot.connection->close_reason())
      co_return *slot.connection;
    logger().info("Tunnel QUIC connection lost, reconnecting...");
  }
  auto connected = co_await connect_tunnel(quic_url, api_key);
  if (!connected)
    co_return std::unexpected(connected.error());
  slot.connection = *connected;
  co_return std::move(*connected);
}

awaitable<std::expected<quic::Connection, Error>> connect_tunnel(const std::string& quic_url,
                                                                 const std::string& api_key) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = begin_quic_attempt(executor, quic_url, TUNNEL_ALPN);
  if (!attempt)
    co_return std::unexpected(attempt.error());
  auto& target = attempt->target;
  auto& endpoint = attempt->endpoint;
  const auto relay = socket_address_text(target.address);
  logger().info("Tunnel connecting to {} ({})", mask_api_key(quic_url), relay);
  auto connection = co_await endpoint.connect(target.address, target.server_name);
  if (!connection)
    co_return std::unexpected(connection.error());
  logger().info("Tunnel QUIC connected to {}", relay);
  auto auth = co_await authenticate(*connection, std::optional<std::string>(api_key),
                                    "Tunnel auth failed: {}");
  if (!auth)
    co_return std::unexpected(auth.error());
  logger().info("Tunnel authenticated with {}", mask_api_key(quic_url));
  boost::asio::co_spawn(executor, hold_auth_stream(std::move(*auth), *connection),
                        runtime::log_failure);
  co_return std::move(*connection);
}

}  // namespace orvane
