#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>

#include "websocket/detail/stream_impl.hpp"

namespace orvane::websocket::detail {

namespace ssl = asio::ssl;
using TlsStream = beast::ssl_stream<BoundedStream>;
using TlsWebSocket = WebSocketOver<TlsStream>;

// Found for the TLS layer in place of the library's, which would wait for the peer's
// close_notify (see CloseNow).
template <class Handler>
void async_teardown(beast::role_type, TlsStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(
      CloseNow<TlsStream>{stream}, handler, stream.next_layer().next_layer());
}

namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code code;
  asio::ip::make_address(host, code);
  return !code;
}

struct TlsImpl final : StreamImpl<TlsWebSocket> {
  TlsImpl(Strand strand, std::chrono::milliseconds write_timeout,
          const std::shared_ptr<ssl::context>& context)
      : StreamImpl(std::move(strand), write_timeout, context, *context) {}

  // The chain must lead to a trusted root and the certificate name the host (or hold
  // its IP address), checked by OpenSSL during the handshake.
  asio::awaitable<std::expected<void, Error>> secure(const Endpoint& endpoint) override {
    auto& tls = stream.next_layer();
    auto* handle = tls.native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(endpoint.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(check, endpoint.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(check, endpoint.host.c_str(), endpoint.host.size());
      SSL_set_tlsext_host_name(handle, endpoint.host.c_str());
    }
    tls.set_verify_mode(ssl::verify_peer);
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (tls_error)
      co_return std::unexpected(error_from(tls_error));
    co_return std::expected<void, Error>{};
  }
};

std::shared_ptr<ssl::context> client_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // SSL_CERT_FILE names the bundle to trust instead of the system's, as OpenSSL has it.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    context->load_verify_file(bundle);
  else
    context->set_default_verify_paths();
  return context;
}

}  // namespace

std::expected<std::shared_ptr<Connection::Impl>, Error> tls_connection(
    Strand strand, std::chrono::milliseconds write_timeout) {
  try {
    return std::make_shared<TlsImpl>(std::move(strand), write_timeout, client_tls_context());
  } catch (const boost::system::system_error& failure) {
    return std::unexpected(Error(failure.what()));
  }
}

}  // namespace orvane::websocket::detail
