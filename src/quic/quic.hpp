#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "quic/detail/arrivals.hpp"

// A QUIC client (RFC 9000, TLS 1.3 only, RFC 9221 datagrams) for one ALPN id:
//   auto endpoint = Endpoint::bind(executor, ANY_IPV4, "quillmere-l2");  // or an Error
//   auto connection = co_await endpoint->connect(relay_address, "127.0.0.1");
//   auto control = co_await connection->open_bidi();
//   co_await control->send.write_all(line);  auto byte = co_await control->recv.read_byte();
//   const auto raced = co_await runtime::race_with_shutdown(
//       shutdown, connection->datagram_ready(), connection->uni_stream_ready());
//   if (raced.shutdown) co_await connection->close(0, "shutdown");
//   else if (raced.side == 0) { auto payload = co_await connection->receive_datagram(); ... }
//   else { auto stream = co_await connection->accept_uni(); co_await stream->read_exact(buffer); }
// Every handle (Connection, SendStream, RecvStream) may be used from any task; each
// connection's protocol work runs on a strand of its own. Handles share the connection:
// when the last one is gone without close(), it closes with code 0 and no reason.
// Errors carry this layer's texts, with the TLS or QUIC library's text where it has one.
namespace orvane::quic {

// What the client advertises; quic-go kills the connection when a datagram it accepted
// does not fit its packet, so the limit stays below the smallest packet size.
inline constexpr std::size_t MAX_DATAGRAM_FRAME_SIZE = 1200;
// Datagrams received and not yet taken. Beyond it new datagrams are dropped (the relay's
// datagrams are unreliable by contract) and a warning counts them under target "orvane::quic".
inline constexpr std::size_t DATAGRAM_QUEUE_CAPACITY = 8192;
// Most unacknowledged peer-opened streams of each kind.
inline constexpr std::uint64_t PEER_STREAM_LIMIT = 100;
// How long a handshake may take, from the first packet sent.
inline constexpr std::chrono::nanoseconds HANDSHAKE_TIMEOUT = std::chrono::seconds(10);

// The IPv4 wildcard address with a port chosen by the system.
inline const boost::asio::ip::udp::endpoint ANY_IPV4{boost::asio::ip::address_v4::any(), 0};

class Connection;

// The sending half of a stream. Move-only; released unfinished, it resets the stream
// with code 0.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  std::int64_t id() const;
  // Completes once every byte was handed to the connection (and is kept until acknowledged).
  // Fails when the peer stopped the stream or the connection ended.
  boost::asio::awaitable<std::expected<void, Error>> write_all(std::span<const std::uint8_t> data);
  // Ends the stream; later writes fail.
  boost::asio::awaitable<std::expected<void, Error>> finish();

 private:
  friend struct detail::StreamAccess;
  SendStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id);
  std::shared_ptr<detail::ConnectionHandle> handle_;
  std::int64_t id_ = -1;
};

// The receiving half of a stream. Move-only; released before the peer's end was read, it
// asks the peer to stop sending (STOP_SENDING, code 0). Reading hands the peer new
// flow-control credit, so a slow reader holds the peer back instead of buffering.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::int64_t id() const;
  // Fills `buffer` whole, waiting as needed. Fails when the stream ends or is reset first,
  // or the connection ends; the bytes read before are then lost.
  boost::asio::awaitable<std::expected<void, Error>> read_exact(std::span<std::uint8_t> buffer);
  // Exactly one byte; takes nothing beyond it.
  boost::asio::awaitable<std::expected<std::uint8_t, Error>> read_byte();
  // Waits for at least one byte and takes at most buffer.size(); 0 means the peer finished.
  boost::asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> buffer);

 private:
  friend struct detail::StreamAccess;
  RecvStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id);
  std::shared_ptr<detail::ConnectionHandle> handle_;
  std::int64_t id_ = -1;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

// A handle on an established connection. Copies share the connection.
class Connection {
 public:
  Connection(const Connection&);
  Connection(Connection&&) noexcept;
  Connection& operator=(const Connection&);
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Opens a stream of our own; waits while the peer's stream limit is reached.
  boost::asio::awaitable<std::expected<BidiStream, Error>> open_bidi();
  // The next stream the peer opened for sending, in the order they were opened.
  boost::asio::awaitable<std::expected<RecvStream, Error>> accept_uni();
  // The next datagram's payload. Datagrams queued before the connection ended are still
  // handed out; then every call fails with the close reason.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> receive_datagram();

  // Sends an application close with `code` and `reason` once; afterwards every operation
  // fails with "QUIC connection closed locally".
  boost::asio::awaitable<void> close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended (closed here or by the peer, timed out, failed),
  // with the reason.
  boost::asio::awaitable<Error> closed();
  // The reason once the connection has ended; nothing while it is open.
  std::optional<Error> close_reason() const;

  // Race sides for runtime::first_ready, each ready when the matching call would complete
  // at once: a datagram is queued, a peer stream waits to be accepted, the connection ended.
  // A datagram and a peer stream are also ready once the connection has ended (the call
  // then fails).
  detail::ArrivalSide& datagram_ready() { return datagram_side_; }
  detail::ArrivalSide& uni_stream_ready() { return uni_stream_side_; }
  detail::ArrivalSide& closed_ready() { return closed_side_; }

 private:
  friend struct detail::StreamAccess;
  explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle);

  std::shared_ptr<detail::ConnectionHandle> handle_;
  detail::ArrivalSide datagram_side_;
  detail::ArrivalSide uni_stream_side_;
  detail::ArrivalSide closed_side_;
};

// A UDP socket and TLS client settings for connections with one ALPN id. Copies share
// them; the socket lives while the endpoint or a connection made through it does.
// One connection per endpoint: a second connect() fails.
class Endpoint {
 public:
  // Binds the socket and loads the trusted roots: the bundle named by SSL_CERT_FILE when
  // it is set and not empty, else the system's.
  static std::expected<Endpoint, Error> bind(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::udp::endpoint& local,
                                             std::string_view alpn);

  boost::asio::ip::udp::endpoint local_endpoint() const;

  // Performs the handshake with `address`; the certificate must chain to a trusted root
  // and hold `server_name` (a DNS name, or an IP address given as text). Fails with the
  // TLS or QUIC error, with "QUIC handshake timed out" once `handshake_timeout` has passed,
  // or at once for an address the socket cannot reach (an IPv6 address from an IPv4
  // socket). Keeps what it needs alive, so it may run on in a runtime::Pending after its
  // caller has gone.
  boost::asio::awaitable<std::expected<Connection, Error>> connect(
      boost::asio::ip::udp::endpoint address, std::string server_name,
      std::chrono::nanoseconds handshake_timeout = HANDSHAKE_TIMEOUT);

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointState> state);
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace orvane::quic
