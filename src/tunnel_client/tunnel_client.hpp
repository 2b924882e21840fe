#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "quic/quic.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"

// The QUIC tunnel of the broker connection: a TCP listener on loopback whose connections
// are each carried on a stream of one shared, authenticated QUIC connection to the relay:
//   auto address = start_tunnel(runtime, TunnelConfig{url, key, std::string(TUNNEL_SERVICE),
//                                                     shutdown});
//   // point the TWS client at *address; raising the signal ends the tunnel
// The relay connection is made by the first TCP connection and made again, once lost, by
// the next one. Log lines carry the target orvane::tunnel_client; none shows the key.
namespace orvane {

inline const boost::asio::ip::tcp::endpoint TUNNEL_LISTEN_ADDRESS{
    boost::asio::ip::address_v4::loopback(), 0};
inline constexpr std::string_view TUNNEL_SERVICE = "ibkr";
// A service reply line must contain it.
inline constexpr std::string_view TUNNEL_CONNECTED_MARKER = "\"connected\"";
inline constexpr std::size_t TUNNEL_COPY_BUFFER = 8192;
// A failed accept is tried again after this pause, and its line is written at most once
// per interval, so that a lasting failure (no descriptors left) neither spins nor floods
// the log.
inline constexpr std::chrono::milliseconds TUNNEL_ACCEPT_ERROR_PAUSE{100};
inline constexpr std::chrono::seconds TUNNEL_ACCEPT_ERROR_LINE_INTERVAL{1};
// At shutdown, how long carried connections still open get to end before the relay
// connection closes under them.
inline constexpr auto TUNNEL_SHUTDOWN_GRACE = std::chrono::milliseconds(500);

// Why the tunnel could not open the latest carried connection, for a TCP peer that saw only
// its connection closed (a refused key, an unreachable relay): set before that connection
// closes, and cleared by a later one before it carries a byte.
class TunnelFailures {
 public:
  void opened();
  void failed(const Error& error);
  std::optional<Error> latest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Error> latest_;
};

struct TunnelConfig {
  std::string quic_url;
  std::string api_key;
  std::string service;
  runtime::ShutdownReceiver shutdown;
  // The caller keeps a copy to read after its own connection through the tunnel failed.
  std::shared_ptr<TunnelFailures> failures = std::make_shared<TunnelFailures>();
};

// Shared by the accept loop and every carried connection. Holds a connection only once it
// is connected and authenticated; the lock is held across a whole connect.
struct TunnelConnectionSlot {
  runtime::AsyncMutex mutex;
  std::optional<quic::Connection> connection;
};

// Binds the listener and leaves the accept loop running on the runtime's pool; the result
// is the listener's loopback address. `runtime` must outlive the tunnel's tasks.
std::expected<boost::asio::ip::tcp::endpoint, Error> start_tunnel(const runtime::Runtime& runtime,
                                                                  TunnelConfig config);

// One carried TCP connection, from the relay connection to the end of both copies; whether
// its carrier stream opened goes into `failures`.
boost::asio::awaitable<std::expected<void, Error>> handle_tunnel_connection(
    boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer, std::string quic_url,
    std::string api_key, std::string service, std::shared_ptr<TunnelConnectionSlot> slot,
    std::shared_ptr<TunnelFailures> failures);

// The open connection in the slot, or a new one when the slot is empty or its connection
// has ended; concurrent callers wait for one connect and share it.
boost::asio::awaitable<std::expected<quic::Connection, Error>> get_or_connect_tunnel(
    TunnelConnectionSlot& slot, const std::string& quic_url, const std::string& api_key);

// Connects and authenticates; the auth stream is then held until the connection ends.
boost::asio::awaitable<std::expected<quic::Connection, Error>> connect_tunnel(
    const std::string& quic_url, const std::string& api_key);

}  // namespace orvane
