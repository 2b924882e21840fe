#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "book/channel_capacities.hpp"
#include "book/feed_records.hpp"
#include "error/error.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/market_depth.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"

// A broker session: the connection with client-id retry and its detached tasks.
//   auto feed = co_await start_broker_feed(runtime, symbol, target, signal.subscribe());
//   if (!feed) co_return std::unexpected(feed.error());  // nothing was started
//   state.connected = feed->alive;  // then a forwarding task per channel
// Setting the signal true (or dropping it) ends the session: the depth, trade and RT
// Volume requests are cancelled, and the connection closes once the last task is done.
namespace orvane::ibkr_client {

struct BrokerFeed {
  runtime::Receiver<DepthRecord> depth_rx;
  runtime::Receiver<TradeRecord> trades_rx;
  runtime::Receiver<VolumeVwap> volume_rx;
  runtime::Receiver<std::optional<ContractInfo>> contract_rx;
  // Becomes the session's `connected` cell; cleared when the depth stream is over or
  // the session ends.
  ibkr::AliveFlag alive;
};

// Connects to the address of `target` (client id `target.client_id`, then the next ones
// while in use), requests `target.rows` depth rows and starts the session's tasks on the
// runtime's pool, each on a strand of its own, like the connection. Returns as soon as the
// tasks are started; on error, the last connection attempt's error unchanged. `target`
// must outlive the call.
boost::asio::awaitable<std::expected<BrokerFeed, Error>> start_broker_feed(
    const runtime::Runtime& runtime, std::string symbol, const ibkr::BrokerTarget& target,
    runtime::ShutdownReceiver shutdown);

// Waits for shutdown, then clears `alive` and gives up its client handle.
boost::asio::awaitable<void> broker_release_task(std::string symbol,
                                                 runtime::ShutdownReceiver shutdown,
                                                 ibkr::AliveFlag alive, ibkr::BrokerClient client);

// Fetches the contract details once, sends the result (present or absent) and ends,
// closing the channel.
boost::asio::awaitable<void> contract_info_task(
    std::string symbol, ibkr::BrokerClient client,
    runtime::Sender<std::optional<ContractInfo>> contract);

}  // namespace orvane::ibkr_client
