#include "quic/detail/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>

namespace orvane::quic::detail {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode that QUIC forbids.
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-"
    "GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1";

Error tls_error(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(code)));
}

bool is_ip_address(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

std::expected<std::shared_ptr<TrustedRoots>, Error> TrustedRoots::load() {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0)
    return std::unexpected(tls_error("Failed to set up TLS", rv));
  auto roots = std::shared_ptr<TrustedRoots>(new TrustedRoots(credentials));
  const char* file = std::getenv("SSL_CERT_FILE");
  const bool from_file = file != nullptr && *file != '\0';
  // Both calls return how many certificates were loaded; none is as bad as an error.
  const int loaded =
      from_file ? gnutls_certificate_set_x509_trust_file(credentials, file, GNUTLS_X509_FMT_PEM)
                : gnutls_certificate_set_x509_system_trust(credentials);
  const std::string source = from_file ? fmt::format("SSL_CERT_FILE {}", file) : "the system store";
  if (loaded < 0)
    return std::unexpected(Error(fmt::format("Failed to load trusted certificates from {}: {}",
                                             source, gnutls_strerror(loaded))));
  if (loaded == 0)
    return std::unexpected(Error(fmt::format("No trusted certificates in {}", source)));
  return roots;
}

TrustedRoots::~TrustedRoots() {
  gnutls_certificate_free_credentials(credentials_);
}

std::expected<gnutls_session_t, Error> make_client_session(const TrustedRoots& roots,
                                                           std::string_view alpn,
                                                           const std::string& server_name,
                                                           void* conn_ref) {
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT); rv != 0)
    return std::unexpected(tls_error("Failed to set up TLS", rv));
  auto fail = [&](std::string_view what, int rv) {
    gnutls_deinit(session);
    return std::unexpected(tls_error(what, rv));
  };
  if (int rv = gnutls_priority_set_direct(session, PRIORITY, nullptr); rv != 0)
    return fail("Failed to set up TLS", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
    return fail("Failed to set up TLS", GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(session, conn_ref);
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, roots.get()); rv != 0)
    return fail("Failed to set up TLS", rv);
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                          static_cast<unsigned>(alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
    return fail("Failed to set up TLS", rv);
  if (!is_ip_address(server_name)) {
    if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv != 0)
      return fail("Failed to set up TLS", rv);
  }
  // Chain to a trusted root, and the name (or the IP address) in the certificate.
  gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  return session;
}

std::string verification_failure(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0)
    return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0)
    return fmt::format("status 0x{:x}", status);
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

bool alpn_selected(gnutls_session_t session, std::string_view alpn) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0)
    return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

std::string alert_name(unsigned alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? fmt::format("{} (alert {})", name, alert)
                         : fmt::format("alert {}", alert);
}

}  // namespace orvane::quic::detail
