#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "quic/quic.hpp"
#include "quic_client/quic_url.hpp"

// What the relay client and the tunnel client share on a QUIC connection:
//   auto attempt = begin_quic_attempt(executor, url, RELAY_ALPN);
//   auto connection = co_await attempt->endpoint.connect(attempt->target.address, ...);
//   auto control = co_await authenticate(*connection, api_key, "QUIC auth failed: {}");
// None of it logs; every failure is the caller's to report.
namespace orvane {

inline constexpr std::string_view RELAY_ALPN = "quillmere-l2";
inline constexpr std::string_view TUNNEL_ALPN = "quillmere-tunnel";
inline const boost::asio::ip::udp::endpoint& QUIC_LOCAL_ADDRESS = quic::ANY_IPV4;
inline constexpr std::size_t REPLY_LINE_MAX = 4096;
inline constexpr std::string_view AUTH_OK_MARKER = "\"ok\"";

struct QuicCloseReason {
  std::uint64_t code;
  std::string_view reason;
};
// Sent by both clients when their session shuts down, and only then.
inline constexpr QuicCloseReason QUIC_CLOSE_REASON{0, "shutdown"};

// A new endpoint on QUIC_LOCAL_ADDRESS offering only `alpn`; one per connection attempt.
// The relay's certificate is checked against the trusted roots and the server name.
std::expected<quic::Endpoint, Error> quic_client_endpoint(
    const boost::asio::any_io_executor& executor, std::string_view alpn);

// Where one connection attempt goes, and the new endpoint it starts from.
struct QuicAttempt {
  QuicTarget target;
  quic::Endpoint endpoint;
};
// The URL is parsed (and its host resolved) before the endpoint is made.
std::expected<QuicAttempt, Error> begin_quic_attempt(
    const boost::asio::any_io_executor& executor, std::string_view url, std::string_view alpn,
    const QuicResolver& resolve = resolve_with_system);

// {"action":"auth","api_key":"..."} and a newline; no key sends the empty string.
std::string auth_line(const std::optional<std::string>& api_key);

// One line up to its newline, read a byte at a time so nothing after it is taken.
// The newline is not kept; a carriage return is.
boost::asio::awaitable<std::expected<std::string, Error>> read_reply_line(quic::RecvStream& stream);

// Opens a bidirectional stream, writes the auth line and reads the reply, which must
// contain AUTH_OK_MARKER; otherwise fails with `failure_format` holding the reply line.
// On success both halves stay open and belong to the caller.
boost::asio::awaitable<std::expected<quic::BidiStream, Error>> authenticate(
    quic::Connection& connection, const std::optional<std::string>& api_key,
    std::string_view failure_format);

// Writes a whole line to a stream; a helper for the control lines after the auth line.
boost::asio::awaitable<std::expected<void, Error>> write_line(quic::SendStream& stream,
                                                              std::string_view line);

}  // namespace orvane
