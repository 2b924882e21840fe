#include "websocket/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "runtime/race.hpp"
#include "runtime/sleep.hpp"

namespace orvane::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The opening and closing handshakes each get this long; silence on an open connection
// is never timed out here.
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};
// How long send_close waits for the peer's close frame before giving up on it.
constexpr std::chrono::seconds CLOSE_WAIT{1};

Error error_from(const boost::system::error_code& code) {
  return Error(code.message());
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code code;
  asio::ip::make_address(host, code);
  return !code;
}

}  // namespace

std::expected<Endpoint, Error> parse_url(std::string_view url) {
  Endpoint endpoint;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    endpoint.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(Error("unsupported URL scheme (expected ws:// or wss://)"));
  }
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos)
    rest = rest.substr(0, fragment);
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(Error("user information in a WebSocket URL is not supported"));

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(Error("invalid IPv6 address in URL"));
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':'))
        return std::unexpected(Error("invalid URL authority"));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return std::unexpected(Error("URL has no host"));
  const bool digits_only = !port.empty() && port.size() <= 5 &&
                           port.find_first_not_of("0123456789") == std::string_view::npos &&
                           std::stoul(std::string(port)) <= 65535;
  if (!port.empty() && !digits_only)
    return std::unexpected(Error("invalid port in URL"));

  endpoint.host = std::string(host);
  endpoint.port = port.empty() ? (endpoint.tls ? "443" : "80") : std::string(port);
  endpoint.host_header = std::string(authority);
  endpoint.target =
      target.empty() ? "/" : (target.starts_with('?') ? "/" : "") + std::string(target);
  return endpoint;
}

// One connection's stream and strand; shared by the handle and the operations in flight,
// so that an abandoned read or close still has what it uses.
struct Connection::Impl {
  Impl(Strand strand, std::shared_ptr<ssl::context> tls)
      : tls(std::move(tls)), strand(std::move(strand)) {}
  virtual ~Impl() = default;

  virtual awaitable<std::expected<void, Error>> open(
      const Endpoint& endpoint, const tcp::resolver::results_type& addresses) = 0;
  virtual awaitable<Received> read() = 0;
  virtual awaitable<std::expected<void, Error>> write_text(std::string text) = 0;
  virtual awaitable<void> close_handshake() = 0;
  virtual void close_socket() = 0;

  // Declared first, so that it outlives the stream that uses it.
  std::shared_ptr<ssl::context> tls;
  Strand strand;
};

namespace {

template <class Stream>
struct StreamImpl final : Connection::Impl {
  explicit StreamImpl(Strand strand, std::shared_ptr<ssl::context> context)
      : Impl(strand, std::move(context)), stream(make_stream(strand, this->tls)) {
    stream.read_message_max(MESSAGE_LIMIT);
    ws::stream_base::timeout timeouts =
        ws::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
    timeouts.idle_timeout = ws::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream.set_option(timeouts);
  }

  awaitable<std::expected<void, Error>> open(
      const Endpoint& endpoint, const tcp::resolver::results_type& addresses) override {
    // TCP and TLS get the handshake's time too; the WebSocket layer keeps its own.
    beast::get_lowest_layer(stream).expires_after(HANDSHAKE_TIMEOUT);
    auto [connect_error, connected] =
        co_await beast::get_lowest_layer(stream).async_connect(addresses, tuple_awaitable);
    if (connect_error)
      co_return std::unexpected(error_from(connect_error));
    if constexpr (!std::is_same_v<Stream, ws::stream<beast::tcp_stream>>) {
      auto* handle = stream.next_layer().native_handle();
      X509_VERIFY_PARAM* check = SSL_get0_param(handle);
      X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (is_ip_literal(endpoint.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(check, endpoint.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(check, endpoint.host.c_str(), endpoint.host.size());
        SSL_set_tlsext_host_name(handle, endpoint.host.c_str());
      }
      stream.next_layer().set_verify_mode(ssl::verify_peer);
      auto [tls_error] =
          co_await stream.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (tls_error)
        co_return std::unexpected(error_from(tls_error));
    }
    beast::get_lowest_layer(stream).expires_never();
    auto [handshake_error] =
        co_await stream.async_handshake(endpoint.host_header, endpoint.target, tuple_awaitable);
    if (handshake_error)
      co_return std::unexpected(error_from(handshake_error));
    co_return std::expected<void, Error>{};
  }

  awaitable<Received> read() override {
    beast::flat_buffer buffer;
    auto [error, size] = co_await stream.async_read(buffer, tuple_awaitable);
    if (error == ws::error::closed)
      co_return Message{Message::Kind::Close, {}};
    if (error == asio::error::eof || error == ssl::error::stream_truncated)
      co_return Message{Message::Kind::End, {}};
    if (error)
      co_return std::unexpected(error_from(error));
    const auto kind = stream.got_text() ? Message::Kind::Text : Message::Kind::Binary;
    co_return Message{kind, beast::buffers_to_string(buffer.data())};
  }

  awaitable<std::expected<void, Error>> write_text(std::string text) override {
    stream.text(true);
    auto [error, size] = co_await stream.async_write(asio::buffer(text), tuple_awaitable);
    if (error)
      co_return std::unexpected(error_from(error));
    co_return std::expected<void, Error>{};
  }

  awaitable<void> close_handshake() override {
    co_await stream.async_close(ws::close_reason{}, tuple_awaitable);
  }

  void close_socket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  static Stream make_stream(const Strand& strand, const std::shared_ptr<ssl::context>& context) {
    if constexpr (std::is_same_v<Stream, ws::stream<beast::tcp_stream>>)
      return Stream(strand);
    else
      return Stream(strand, *context);
  }

  Stream stream;
};

using PlainImpl = StreamImpl<ws::stream<beast::tcp_stream>>;
using TlsImpl = StreamImpl<ws::stream<beast::ssl_stream<beast::tcp_stream>>>;

std::shared_ptr<ssl::context> client_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // SSL_CERT_FILE names the bundle to trust instead of the system's, as OpenSSL has it.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    context->load_verify_file(bundle);
  else
    context->set_default_verify_paths();
  return context;
}

// Runs `operation` on the connection's strand and resumes the caller on its own executor.
template <class T>
awaitable<T> on_strand(const Strand& strand, awaitable<T> operation) {
  runtime::Pending<T> running(strand, std::move(operation));
  co_await running.async_wait_ready(asio::use_awaitable);
  co_return running.take();
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
    reading_ = std::move(other.reading_);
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
  reading_.reset();
}

runtime::Pending<Received>& Connection::next_message() {
  if (!reading_) {
    auto read = [](std::shared_ptr<Impl> impl) -> awaitable<Received> {
      co_return co_await impl->read();
    };
    reading_.emplace(impl_->strand, read(impl_));
  }
  return *reading_;
}

Received Connection::take_message() {
  Received received = reading_->take();
  reading_.reset();
  return received;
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

awaitable<std::expected<Connection, Error>> Connection::connect(std::string url) {
  auto endpoint = parse_url(url);
  if (!endpoint)
    co_return std::unexpected(endpoint.error());
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);

  auto make = [endpoint = *endpoint, strand]() -> awaitable<std::expected<Connection, Error>> {
    tcp::resolver resolver(strand);
    auto [resolve_error, addresses] =
        co_await resolver.async_resolve(endpoint.host, endpoint.port, tuple_awaitable);
    if (resolve_error)
      co_return std::unexpected(error_from(resolve_error));
    std::shared_ptr<Impl> impl;
    if (endpoint.tls) {
      std::shared_ptr<ssl::context> tls;
      try {
        tls = client_tls_context();
      } catch (const boost::system::system_error& failure) {
        co_return std::unexpected(Error(failure.what()));
      }
      impl = std::make_shared<TlsImpl>(strand, std::move(tls));
    } else {
      impl = std::make_shared<PlainImpl>(strand, nullptr);
    }
    auto opened = co_await impl->open(endpoint, addresses);
    if (!opened) {
      impl->close_socket();
      co_return std::unexpected(opened.error());
    }
    co_return Connection(std::move(impl));
  };
  co_return co_await on_strand(strand, make());
}

}  // namespace orvane::websocket
