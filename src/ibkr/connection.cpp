/*
 * Formats the broker address and connects with a client id, stepping to the next id when the
 * gateway reports the id in use. Only ErrorKind::ClientIdInUse leads to another attempt, up to
 * CLIENT_ID_ATTEMPTS in all. Any other error, or the last refusal, is handed back as it is.
 */
#include "ibkr/connection.hpp"

#include <fmt/format.h>

#include <utility>

#include "log/log.hpp"

namespace orvane::ibkr {

std::string broker_address(const std::optional<std::string>& host,
                           std::optional<std::uint16_t> port) {
  return fmt::format("{}:{}", host.value_or(std::string(DEFAULT_BROKER_HOST)),
                     port.value_or(DEFAULT_BROKER_PORT));
}

namespace {

// Ids wrap around at the ends of the signed 32-bit range instead of overflowing.
std::int32_t client_id_after(std::int32_t id, int steps) {
  // Unsigned addition wraps, so one step from the largest int32 value, 2147483647, gives the
  // smallest, -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) +
                                   static_cast<std::uint32_t>(steps));
}

}  // namespace

boost::asio::awaitable<std::expected<BrokerClient, Error>> connect_with_client_id_retry(
    boost::asio::any_io_executor executor, std::string address, std::int32_t base_client_id) {
  auto& log = log::logger(log::IBKR);
  for (int attempt = 0;; ++attempt) {
    const std::int32_t id = client_id_after(base_client_id, attempt);
    // Attempt 0 logs no retry text; attempt 1 reads "retry 2/CLIENT_ID_ATTEMPTS", since the first
    // try counts as 1.
    const std::string suffix = attempt == 0
                                   ? std::string()
                                   : fmt::format(", retry {}/{}", attempt + 1, CLIENT_ID_ATTEMPTS);
    log.info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    auto client = co_await BrokerClient::connect(executor, address, id);
    if (client) {
      if (attempt > 0) {
        log.warn("Connected with alternate client_id={} (original {} was in use)", id,
                 base_client_id);
      } else {
        log.info("Connected to IBKR at {}", address);
      }
      co_return client;
    }
    if (attempt + 1 >= CLIENT_ID_ATTEMPTS || client.error().kind() != ErrorKind::ClientIdInUse)
      co_return client;
    log.warn("Client ID {} in use, trying {}", id, client_id_after(id, 1));
  }
}

}  // namespace orvane::ibkr
