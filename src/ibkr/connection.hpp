#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "tws/client.hpp"

namespace orvane::ibkr {

// The connected TWS API client of one broker session. tws::Client is itself a shared
// handle: every task holds a copy, and the connection closes with the last one.
using BrokerClient = tws::Client;

// Most connection attempts: client ids base to base + 9.
inline constexpr int CLIENT_ID_ATTEMPTS = 10;

// The broker address used where the host or the port is not given.
inline constexpr std::string_view DEFAULT_BROKER_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_BROKER_PORT = 4001;

// "host:port", with the defaults where either is absent; the host is used as it stands.
std::string broker_address(const std::optional<std::string>& host,
                           std::optional<std::uint16_t> port);

// The broker a session connects to: the address, the first client id to try and the
// depth rows to request.
struct BrokerTarget {
  std::string address;
  std::int32_t client_id = 0;
  std::int32_t rows = 0;
};

// Connects with the base id and, while the gateway reports the id in use (an error of
// the kind ClientIdInUse, never a text that merely holds "326"), with the next ones, at
// most CLIENT_ID_ATTEMPTS in all and without delay. Gives the client or the last
// attempt's error unchanged. The connection runs on `executor`.
boost::asio::awaitable<std::expected<BrokerClient, Error>> connect_with_client_id_retry(
    boost::asio::any_io_executor executor, std::string address, std::int32_t base_client_id);

}  // namespace orvane::ibkr
