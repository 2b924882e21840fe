#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// From a "quic://host:port" URL to the address to connect to and the name the relay's
// certificate must hold:
//   auto target = parse_quic_url("quic://127.0.0.1:4433");  // no lookup for a literal
//   co_await endpoint.connect(target->address, target->server_name);
namespace orvane {

struct QuicTarget {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;
};

// A name lookup: the addresses of `host` with `port`, in the resolver's order, or the
// resolver's error text. Tests hand in their own, so that no name ever leaves the machine.
using QuicResolver =
    std::function<std::expected<std::vector<boost::asio::ip::udp::endpoint>, std::string>(
        const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo), blocking the calling thread.
std::expected<std::vector<boost::asio::ip::udp::endpoint>, std::string> resolve_with_system(
    const std::string& host, std::uint16_t port);

// A socket-address literal ("192.0.2.7:4433", "[2001:db8::7]:4433") is taken as it stands,
// with its address text as server name. Otherwise the host text before the last colon is
// the server name and is resolved (an IP address without a lookup); only the first
// address found is used.
std::expected<QuicTarget, Error> parse_quic_url(std::string_view url,
                                                const QuicResolver& resolve = resolve_with_system);

// "192.0.2.7:4433" or "[2001:db8::7]:4433".
std::string socket_address_text(const boost::asio::ip::udp::endpoint& address);

}  // namespace orvane
