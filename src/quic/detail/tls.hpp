#pragma once

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"

// Where certificates are checked: the trusted roots and the TLS 1.3 client session of
// one connection.
namespace orvane::quic::detail {

// The trusted roots, loaded once per endpoint.
class TrustedRoots {
 public:
  // SSL_CERT_FILE when it is set and not empty, else the system's store.
  static std::expected<std::shared_ptr<TrustedRoots>, Error> load();
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  gnutls_certificate_credentials_t get() const { return credentials_; }

 private:
  explicit TrustedRoots(gnutls_certificate_credentials_t credentials) : credentials_(credentials) {}
  gnutls_certificate_credentials_t credentials_;
};

// A client session offering exactly `alpn`, verifying the peer's chain and `server_name`
// (a DNS name, or an IP address as text, which is then sent without SNI). `conn_ref` is the
// ngtcp2 crypto helper's link back to the connection and must outlive the session.
std::expected<gnutls_session_t, Error> make_client_session(const TrustedRoots& roots,
                                                           std::string_view alpn,
                                                           const std::string& server_name,
                                                           void* conn_ref);

// Why verification refused the peer's certificate, or nothing when it did not.
std::string verification_failure(gnutls_session_t session);

// Whether the handshake settled on `alpn`.
bool alpn_selected(gnutls_session_t session, std::string_view alpn);

// The alert's name as the TLS library writes it ("Bad certificate").
std::string alert_name(unsigned alert);

}  // namespace orvane::quic::detail
