#include "quic_client/quic_url.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "error/error.hpp"
#include "text/url.hpp"

namespace orvane {

namespace {

using boost::asio::ip::udp;

constexpr std::string_view QUIC_SCHEME = "quic://";

// Only plain decimal digits, as a socket-address literal writes its port.
std::optional<std::uint16_t> literal_port(std::string_view text) {
  if (text.empty() || text.front() == '+')
    return std::nullopt;
  const auto port = parse_port(text);
  return port ? std::optional(*port) : std::nullopt;
}

std::optional<boost::asio::ip::address> ip_literal(const std::string& text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(text, error);
  if (error)
    return std::nullopt;
  return address;
}

// "a.b.c.d:port" or "[v6]:port", exactly; anything else is left to the host rule.
std::optional<udp::endpoint> socket_address_literal(std::string_view rest) {
  boost::system::error_code error;
  if (rest.starts_with('[')) {
    const auto close = rest.find("]:");
    if (close == std::string_view::npos)
      return std::nullopt;
    const auto address =
        boost::asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), error);
    const auto port = literal_port(rest.substr(close + 2));
    if (error || !port)
      return std::nullopt;
    return udp::endpoint(address, *port);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const auto address = boost::asio::ip::make_address_v4(std::string(rest.substr(0, colon)), error);
  const auto port = literal_port(rest.substr(colon + 1));
  if (error || !port)
    return std::nullopt;
  return udp::endpoint(address, *port);
}

}  // namespace

std::expected<std::vector<udp::endpoint>, std::string> resolve_with_system(const std::string& host,
                                                                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0)
    return std::unexpected(status == EAI_SYSTEM ? std::string(std::strerror(errno))
                                                : std::string(::gai_strerror(status)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<udp::endpoint> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
      continue;
    udp::endpoint address;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    address.resize(entry->ai_addrlen);
    addresses.push_back(address);
  }
  return addresses;
}

std::expected<QuicTarget, Error> parse_quic_url(std::string_view url, const QuicResolver& resolve) {
  if (!url.starts_with(QUIC_SCHEME))
    return std::unexpected(Error("QUIC URL must start with quic://"));
  const std::string_view rest = url.substr(QUIC_SCHEME.size());
  if (const auto literal = socket_address_literal(rest))
    return QuicTarget{*literal, literal->address().to_string()};

  // The texts quote parts of the URL, which may hold a key or a password.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(Error(
        fmt::format("QUIC URL must include port: {}", mask_url_part(url, QUIC_SCHEME.size()))));
  const std::string host(rest.substr(0, colon));
  const auto quoted_host = [&] { return mask_url_part(url, QUIC_SCHEME.size(), colon); };
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port)
    return std::unexpected(
        Error(fmt::format("Invalid port '{}': {}",
                          mask_url_part(url, QUIC_SCHEME.size() + colon + 1), port.error())));

  if (const auto address = ip_literal(host))
    return QuicTarget{udp::endpoint(*address, *port), host};
  const auto addresses = resolve(host, *port);
  if (!addresses)
    return std::unexpected(
        Error(fmt::format("DNS resolution failed for '{}': {}", quoted_host(), addresses.error())));
  if (addresses->empty())
    return std::unexpected(Error(fmt::format("No addresses found for '{}'", quoted_host())));
  return QuicTarget{addresses->front(), host};
}

std::string socket_address_text(const udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v6())
    return fmt::format("[{}]:{}", ip.to_string(), address.port());
  return fmt::format("{}:{}", ip.to_string(), address.port());
}

}  // namespace orvane
