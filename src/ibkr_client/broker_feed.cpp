#include "ibkr_client/broker_feed.hpp"

#include <utility>

#include "ibkr/contract_details.hpp"
#include "ibkr/stream.hpp"
#include "ibkr/trades.hpp"
#include "log/log.hpp"

namespace orvane::ibkr_client {

boost::asio::awaitable<void> broker_release_task(std::string symbol,
                                                 runtime::ShutdownReceiver shutdown,
                                                 ibkr::AliveFlag alive, ibkr::BrokerClient client) {
  std::optional<ibkr::BrokerClient> held(std::move(client));
  while (!shutdown.shutdown_requested())
    co_await shutdown.changed();
  alive->store(false);
  held.reset();
  log::logger(log::IBKR_CLIENT).info("IBKR direct connection released for {}", symbol);
}

boost::asio::awaitable<void> contract_info_task(
    std::string symbol, ibkr::BrokerClient client,
    runtime::Sender<std::optional<ContractInfo>> contract, runtime::ShutdownReceiver shutdown) {
  auto info = co_await ibkr::fetch_contract_info(std::move(client), symbol, std::move(shutdown));
  (void)co_await contract.send(std::move(info));  // a gone receiver is not reported
}

boost::asio::awaitable<std::expected<BrokerFeed, Error>> start_broker_feed(
    const runtime::Runtime& runtime, std::string symbol, const ibkr::BrokerTarget& target,
    runtime::ShutdownReceiver shutdown) {
  auto connected = co_await ibkr::connect_with_client_id_retry(runtime.executor(), target.address,
                                                               target.client_id);
  if (!connected)
    co_return std::unexpected(std::move(connected.error()));
  ibkr::BrokerClient client = std::move(*connected);
  client.expect_end_on(shutdown);

  auto depth = ibkr::subscribe_market_depth(runtime, client, symbol, target.rows, shutdown);
  auto trades = ibkr::subscribe_trades(runtime, client, symbol, shutdown);
  auto volume = ibkr::subscribe_rt_volume(runtime, client, symbol, shutdown);
  auto contract_rx = ibkr::spawn_with_channel<std::optional<ContractInfo>>(
      runtime, CONTRACT_CHANNEL_CAPACITY, [&](runtime::Sender<std::optional<ContractInfo>> sender) {
        return contract_info_task(symbol, client, std::move(sender), shutdown);
      });
  runtime.spawn_detached(
      broker_release_task(symbol, std::move(shutdown), depth.alive, std::move(client)));

  co_return BrokerFeed{.depth_rx = std::move(depth.depth_rx),
                       .trades_rx = std::move(trades),
                       .volume_rx = std::move(volume),
                       .contract_rx = std::move(contract_rx),
                       .alive = std::move(depth.alive)};
}

}  // namespace orvane::ibkr_client
