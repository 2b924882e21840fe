#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/channel.hpp"

// A WebSocket client connection ("ws" over TCP, "wss" over TLS with the system's trusted
// roots, or the bundle named by SSL_CERT_FILE, and the host-name check), for tasks that
// race its next message against a signal or a time-out:
//   auto made = co_await websocket::Connection::connect(url);
//   if (!made) { log(made.error().message()); ... }
//   co_await made->send_text(R"({"action":"subscribe","symbol":"ABAT"})");
//   const auto raced =
//       co_await runtime::race_with_shutdown(shutdown, made->next_message(), timeout);
//   if (!raced.shutdown && raced.side == 0)
//     auto message = made->take_message();  // what was read stays across lost races
// Every operation of one connection runs on its own strand, so the caller may be on any
// executor. Ping frames are answered by the library with a pong carrying their payload.
// A frame that breaks the protocol or announces more than MESSAGE_LIMIT fails the read as
// soon as the fault arrives, without waiting for the peer, and a write that cannot go on
// fails the connection (see WRITE_TIMEOUT); silence alone never ends a connection.
namespace orvane::websocket {

// Messages larger than this are refused: the read fails and the connection is left. Well
// above a 1,000-row snapshot (about 60 kB) and the relay's 1,000,000-byte stream limit.
inline constexpr std::size_t MESSAGE_LIMIT = 4 * 1024 * 1024;

// A write (a message, a close frame, or the pong that a read sends on its own) that makes
// no progress for this long closes the connection: a peer that stops reading would
// otherwise hold the reads behind it for ever. The write fails with the library's
// time-out error, and so does a read that waits for it.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};

struct Message {
  enum class Kind { Text, Binary, Close, End };
  Kind kind;
  std::string data;  // the payload of a text or binary message
};

// What one read gives: a message, the peer's close frame, the end of the stream, or an
// error with the library's text.
using Received = std::expected<Message, Error>;

// The parts of a "ws" or "wss" URL that a connect needs (see Url in text/url.hpp).
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // 80 or 443 when the URL has none
  std::string host_header;
  std::string target;  // path and query, "/" when empty; the fragment is dropped
};

std::expected<Endpoint, Error> parse_url(std::string_view url);

class Connection {
 public:
  // Resolves, connects, runs TLS for "wss" and the standard opening handshake; the
  // program adds no header of its own. Runs on a new strand of the caller's executor.
  static boost::asio::awaitable<std::expected<Connection, Error>> connect(
      Endpoint endpoint, std::chrono::milliseconds write_timeout = WRITE_TIMEOUT);
  // The same for a URL text; a URL that parse_url refuses fails the connect.
  static boost::asio::awaitable<std::expected<Connection, Error>> connect(
      std::string url, std::chrono::milliseconds write_timeout = WRITE_TIMEOUT);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Closes the socket: a read still in flight ends with an error.
  ~Connection();

  // The next message as a race side; reads ahead while the messages are binary.
  runtime::Receiver<Received>& next_message();
  // The oldest message read, once next_message() was reported ready.
  Received take_message();

  boost::asio::awaitable<std::expected<void, Error>> send_text(std::string text);
  // Sends a close frame without payload and waits briefly for the peer's answer; a
  // failure is not reported, since every caller ignores it.
  boost::asio::awaitable<void> send_close();

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  void release();

  std::shared_ptr<Impl> impl_;
  // Messages read ahead on the connection's strand, in order, up to the first that is not
  // binary; the next call of next_message() after it reads on.
  std::optional<runtime::Receiver<Received>> inbox_;
};

}  // namespace orvane::websocket
