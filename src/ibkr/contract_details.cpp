#include "ibkr/contract_details.hpp"

#include "ibkr/contract.hpp"
#include "log/log.hpp"
#include "runtime/until_shutdown.hpp"

namespace orvane::ibkr {

boost::asio::awaitable<std::optional<ContractInfo>> fetch_contract_info(
    BrokerClient client, std::string symbol, runtime::ShutdownReceiver shutdown) {
  auto& log = log::logger(log::IBKR);
  const auto answer =
      co_await runtime::unless_shutdown(shutdown, client.contract_details(stock_contract(symbol)));
  if (!answer) {
    log.debug("Contract details request for {} given up at the session's end", symbol);
    co_return std::nullopt;
  }
  const auto& details = *answer;
  if (!details) {
    log.warn("Failed to fetch contract details for {}: {}", symbol, details.error().message());
    co_return std::nullopt;
  }
  if (details->empty()) {
    log.warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  const auto& first = details->front();  // further records are not shown
  log.info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
  co_return ContractInfo{first.long_name, first.industry, first.category};
}

}  // namespace orvane::ibkr
