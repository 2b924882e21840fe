#pragma once

// The connection over one stream type, as a template that plain_stream.cpp and
// tls_stream.cpp each instantiate for theirs.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/keep_alive.hpp"
#include "websocket/detail/impl.hpp"

namespace orvane::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The opening and closing handshakes each get this long; silence on an open connection
// is never timed out here.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};

inline Error error_from(const boost::system::error_code& code) {
  return Error(code.message());
}

// The lowest layer's one constructor argument, as the TLS layer hands it on.
struct LayerOptions {
  Strand strand;
  std::chrono::milliseconds write_timeout;
};

// TCP with a bound on each write: a write that makes no progress within the time-out
// closes the socket and fails with the library's time-out error. The WebSocket layer
// holds a read while it writes the pong to a ping, so a peer that stops reading would
// otherwise stop the reads too. Reads have no bound: silence never ends a connection.
// Its teardown (below) closes at once.
class BoundedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  explicit BoundedStream(const LayerOptions& options)
      : next_(options.strand),
        watch_(std::make_shared<Watch>(options.strand, options.write_timeout, next_)) {}
  BoundedStream(const BoundedStream&) = delete;
  BoundedStream& operator=(const BoundedStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, next_);
  }

 private:
  // The deadline of the write in flight. The timer's handler holds it weakly: it may run
  // after the stream is gone.
  struct Watch {
    Watch(const Strand& strand, std::chrono::milliseconds limit, beast::tcp_stream& stream)
        : timer(strand), limit(limit), stream(stream) {}
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    beast::tcp_stream& stream;
    std::uint64_t write = 0;  // counts writes, so that a late expiry finds its own gone
    bool expired = false;
  };

  template <class Buffers>
  struct WriteOp {
    BoundedStream& stream;
    Buffers buffers;

    template <class Self>
    void operator()(Self& self) {
      stream.arm();
      stream.next_.async_write_some(buffers, std::move(self));
    }
    template <class Self>
    void operator()(Self& self, boost::system::error_code error, std::size_t written) {
      if (stream.disarm())
        error = beast::error::timeout;
      self.complete(error, written);
    }
  };

  void arm() {
    const auto write = ++watch_->write;
    watch_->expired = false;
    watch_->timer.expires_after(watch_->limit);
    watch_->timer.async_wait(
        [weak = std::weak_ptr<Watch>(watch_), write](boost::system::error_code error) {
          const auto watch = weak.lock();
          if (error || !watch || watch->write != write)
            return;
          watch->expired = true;
          boost::system::error_code ignored;
          watch->stream.socket().close(ignored);
        });
  }

  // Whether the write that just ended had run out of time.
  bool disarm() {
    ++watch_->write;
    watch_->timer.cancel();
    return std::exchange(watch_->expired, false);
  }

  beast::tcp_stream next_;
  std::shared_ptr<Watch> watch_;
};

// Closes the socket now. The library's teardown waits for the peer to end the stream
// (and, over TLS, to answer close_notify), which a hostile peer never does: a read that
// has failed the connection on a bad frame would wait for ever to report it.
template <class Layer>
struct CloseNow {
  Layer& layer;
  bool posted = false;

  template <class Self>
  void operator()(Self& self) {
    if (!std::exchange(posted, true)) {
      asio::post(beast::get_lowest_layer(layer).get_executor(), std::move(self));
      return;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(layer).socket().close(ignored);
    self.complete(boost::system::error_code{});
  }
};

template <class Handler>
void async_teardown(beast::role_type, BoundedStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(CloseNow<BoundedStream>{stream},
                                                                handler, stream.next_layer());
}

// The WebSocket layer over `Next`. The client never offers permessage-deflate, so the
// library's code for it is left out of the build.
template <class Next>
using WebSocketOver = ws::stream<Next, false>;

// The next message on `stream`.
template <class Stream>
asio::awaitable<Received> read_message(Stream& stream) {
  beast::flat_buffer buffer;
  auto [error, size] = co_await stream.async_read(buffer, tuple_awaitable);
  if (error == ws::error::closed)
    co_return Message{Message::Kind::Close, {}};
  // The end of the stream without a close frame: TCP's end, or TLS's without close_notify.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
    co_return Message{Message::Kind::End, {}};
  if (error)
    co_return std::unexpected(error_from(error));
  const auto kind = stream.got_text() ? Message::Kind::Text : Message::Kind::Binary;
  co_return Message{kind, beast::buffers_to_string(buffer.data())};
}

// The WebSocket connection over `Stream`, whose lowest layers are BoundedStream over TCP.
template <class Stream>
struct StreamImpl : Connection::Impl {
  template <class... Secure>
  StreamImpl(Strand strand, std::chrono::milliseconds write_timeout,
             std::shared_ptr<void> resources, Secure&... secure)
      : Impl(strand, std::move(resources)), stream(LayerOptions{strand, write_timeout}, secure...) {
    stream.read_message_max(MESSAGE_LIMIT);
    ws::stream_base::timeout timeouts =
        ws::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
    timeouts.idle_timeout = ws::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream.set_option(timeouts);
  }

  // Between TCP and the opening handshake: TLS for "wss", nothing for "ws".
  virtual asio::awaitable<std::expected<void, Error>> secure(const Endpoint&) {
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<std::expected<void, Error>> open(Endpoint endpoint) override {
    tcp::resolver resolver(strand);
    auto [resolve_error, addresses] =
        co_await resolver.async_resolve(endpoint.host, endpoint.port, tuple_awaitable);
    if (resolve_error)
      co_return std::unexpected(error_from(resolve_error));
    // TCP and TLS get the handshake's time too; the WebSocket layer keeps its own.
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(HANDSHAKE_TIMEOUT);
    auto [connect_error, connected] = co_await tcp_layer.async_connect(addresses, tuple_awaitable);
    if (connect_error)
      co_return std::unexpected(error_from(connect_error));
    // A subscription's small messages go out at once instead of waiting for the ACK of the
    // one before; a socket that refuses the option still carries them.
    boost::system::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
    // Reads wait for as long as the peer is quiet; one that is gone must still end them.
    runtime::enable_keep_alive(tcp_layer.socket());
    const auto secured = co_await secure(endpoint);
    if (!secured)
      co_return secured;
    tcp_layer.expires_never();
    auto [handshake_error] =
        co_await stream.async_handshake(endpoint.host_header, endpoint.target, tuple_awaitable);
    if (handshake_error)
      co_return std::unexpected(error_from(handshake_error));
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<Received> read() override { return read_message(stream); }

  asio::awaitable<std::expected<void, Error>> write_text(std::string text) override {
    stream.text(true);
    auto [error, size] = co_await stream.async_write(asio::buffer(text), tuple_awaitable);
    if (error)
      co_return std::unexpected(error_from(error));
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<void> close_handshake() override {
    co_await stream.async_close(ws::close_reason{}, tuple_awaitable);
  }

  void close_socket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  Stream stream;
};

}  // namespace orvane::websocket::detail
