#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "book/channel_capacities.hpp"
#include "book/feed_records.hpp"
#include "ibkr/connection.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "tws/items.hpp"

namespace orvane::ibkr {

// The session's alive flag: true when created; only ever set false.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// A depth row as an order book update: the size by the size rule, TWS side 1 as the
// bid, operation codes by the feeds' rule. A level-1 row has an empty exchange.
DepthUpdate from_market_depth_l2(const tws::DepthRowL2& row);
DepthUpdate from_market_depth_l1(const tws::DepthRowL1& row);

// Asks for `rows` rows of SMART depth and sends every row, in order, as an update.
// Notices and error items are logged and the stream goes on; the gateway's depth reset
// also empties the book, in line with the rows. However it ends, `alive` is false
// afterwards, and the request is cancelled if it was made.
boost::asio::awaitable<void> market_depth_task(BrokerClient client, tws::Contract contract,
                                               std::int32_t rows, std::string symbol,
                                               runtime::Sender<DepthRecord> depth, AliveFlag alive,
                                               runtime::ShutdownReceiver shutdown);

struct MarketDepthFeed {
  runtime::Receiver<DepthRecord> depth_rx;
  AliveFlag alive;
};

// Creates the depth channel and the alive flag and starts market_depth_task
// detached on a strand of its own; returns at once.
MarketDepthFeed subscribe_market_depth(const runtime::Runtime& runtime, BrokerClient client,
                                       const std::string& symbol, std::int32_t rows,
                                       runtime::ShutdownReceiver shutdown);

}  // namespace orvane::ibkr
