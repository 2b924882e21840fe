#include "websocket/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "text/url.hpp"
#include "websocket/detail/impl.hpp"

namespace orvane::websocket {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// How long send_close waits for the peer's close frame before giving up on it.
constexpr std::chrono::seconds CLOSE_WAIT{1};
// Messages read ahead of the caller: enough that a busy connection hands several over at
// once, few enough that at the message limit they stay a few MiB.
constexpr std::size_t READ_AHEAD = 4;

// Binary messages are read ahead; a text may ask for an answer that must go out before
// anything read after it is answered (a ping frame's pong), so reading stops behind it
// until the caller asks for the next message.
bool ends_reading(const Received& received) {
  return !received || received->kind != Message::Kind::Binary;
}

// Reads messages on the connection's strand into `inbox` until one that ends the read
// ahead, which goes in last; stops early once the receiving handle is gone.
awaitable<void> read_ahead(std::shared_ptr<Connection::Impl> impl,
                           runtime::Sender<Received> inbox) {
  for (;;) {
    Received received = co_await impl->read();
    const bool last = ends_reading(received);
    const auto sent = co_await inbox.send(std::move(received));
    if (!sent || last)
      co_return;
  }
}

// Runs `operation` on the connection's strand and resumes the caller on its own executor.
template <class T>
awaitable<T> on_strand(const Strand& strand, awaitable<T> operation) {
  runtime::Pending<T> running(strand, std::move(operation));
  co_await running.async_wait_ready(asio::use_awaitable);
  co_return running.take();
}

}  // namespace

std::expected<Endpoint, Error> parse_url(std::string_view url) {
  const auto scheme = split_url(url).scheme;
  if (scheme != "ws" && scheme != "wss")
    return std::unexpected(Error("unsupported URL scheme (expected ws:// or wss://)"));
  auto parsed = orvane::parse_url(url);
  if (!parsed)
    return std::unexpected(Error(parsed.error()));
  if (parsed->user_info)
    return std::unexpected(Error("user information in a WebSocket URL is not supported"));
  Endpoint endpoint;
  endpoint.tls = scheme == "wss";
  endpoint.host = std::move(parsed->host);
  endpoint.port = parsed->port ? std::to_string(*parsed->port) : (endpoint.tls ? "443" : "80");
  endpoint.host_header = std::move(parsed->host_port);
  endpoint.target = parsed->target();
  return endpoint;
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
    inbox_ = std::move(other.inbox_);
  }
  return *this;
}

Connection::~Connection() {
  release();
}

void Connection::release() {
  if (!impl_)
    return;
  asio::post(impl_->strand, [impl = impl_] { impl->close_socket(); });
  impl_.reset();
  inbox_.reset();
}

runtime::Receiver<Received>& Connection::next_message() {
  if (!inbox_ || inbox_->finished()) {
    auto [sender, receiver] = runtime::Channel<Received>(READ_AHEAD);
    asio::co_spawn(impl_->strand, read_ahead(impl_, std::move(sender)), asio::detached);
    inbox_.emplace(std::move(receiver));
  }
  return *inbox_;
}

Received Connection::take_message() {
  auto received = inbox_->try_receive();
  // The reads ended without a word only when the runtime went away under them.
  if (!received)
    return Message{Message::Kind::End, {}};
  return std::move(*received);
}

awaitable<std::expected<void, Error>> Connection::send_text(std::string text) {
  auto write = [](std::shared_ptr<Impl> impl,
                  std::string text) -> awaitable<std::expected<void, Error>> {
    co_return co_await impl->write_text(std::move(text));
  };
  co_return co_await on_strand(impl_->strand, write(impl_, std::move(text)));
}

awaitable<void> Connection::send_close() {
  auto close = [](std::shared_ptr<Impl> impl) -> awaitable<bool> {
    co_await impl->close_handshake();
    co_return true;
  };
  runtime::Pending<bool> closing(impl_->strand, close(impl_));
  runtime::Sleep patience(co_await asio::this_coro::executor, CLOSE_WAIT);
  co_await runtime::first_ready(closing, patience);
}

awaitable<std::expected<Connection, Error>> Connection::connect(
    std::string url, std::chrono::milliseconds write_timeout) {
  auto endpoint = parse_url(url);
  if (!endpoint)
    co_return std::unexpected(endpoint.error());
  co_return co_await connect(std::move(*endpoint), write_timeout);
}

awaitable<std::expected<Connection, Error>> Connection::connect(
    Endpoint endpoint, std::chrono::milliseconds write_timeout) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  std::expected<std::shared_ptr<Impl>, Error> made =
      endpoint.tls ? detail::tls_connection(strand, write_timeout)
                   : detail::plain_connection(strand, write_timeout);
  if (!made)
    co_return std::unexpected(made.error());
  auto open = [](std::shared_ptr<Impl> impl,
                 Endpoint endpoint) -> awaitable<std::expected<Connection, Error>> {
    auto opened = co_await impl->open(std::move(endpoint));
    if (!opened) {
      impl->close_socket();
      co_return std::unexpected(opened.error());
    }
    co_return Connection(std::move(impl));
  };
  co_return co_await on_strand(strand, open(std::move(*made), std::move(endpoint)));
}

}  // namespace orvane::websocket
