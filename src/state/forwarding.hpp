#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "book/feed_records.hpp"
#include "runtime/channel.hpp"
#include "state/shared_state.hpp"

// The tasks that move feed records into a session's cells. Each takes one channel's
// receiver and the cells it writes, takes one lock at a time, logs nothing and ends
// once its channel has ended.
namespace orvane {

// Applies each update, or empties the book on a reset, one record per lock.
boost::asio::awaitable<void> forward_depth_updates(runtime::Receiver<DepthRecord> records,
                                                   SharedCell<OrderBook> book);

// Each trade's price reaches the chart before the trade reaches the tape.
boost::asio::awaitable<void> forward_trades(runtime::Receiver<TradeRecord> trades_in,
                                            SharedCell<PriceHistory> price_history,
                                            SharedCell<Trades> trades);

boost::asio::awaitable<void> forward_volume_vwap(runtime::Receiver<VolumeVwap> pairs,
                                                 SharedCell<double> volume,
                                                 SharedCell<double> vwap);

// An absent record (no contract details found) leaves the cell as it is.
boost::asio::awaitable<void> forward_contract_info(
    runtime::Receiver<std::optional<ContractInfo>> contracts,
    SharedCell<std::optional<ContractInfo>> contract);

boost::asio::awaitable<void> forward_depth_status(runtime::Receiver<std::string> statuses,
                                                  SharedCell<std::string> depth_status);

// Bands from the relay stream mark the bands as live on every record. When the channel
// ends, the live mark is cleared if the relay client's `connected` reads false then.
boost::asio::awaitable<void> forward_relay_luld_bands(
    runtime::Receiver<LuldBands> bands, SharedFlag luld_connected, SharedCell<double> limit_up,
    SharedCell<double> limit_down, std::shared_ptr<const std::atomic<bool>> connected);

// Bands from the separate LULD band client, which keeps `luld_connected` itself.
boost::asio::awaitable<void> forward_luld_bands(runtime::Receiver<LuldBands> bands,
                                                SharedCell<double> limit_up,
                                                SharedCell<double> limit_down);

}  // namespace orvane
