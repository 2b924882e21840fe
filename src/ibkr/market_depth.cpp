#include "ibkr/market_depth.hpp"

#include <utility>
#include <variant>

#include "ibkr/contract.hpp"
#include "ibkr/rules.hpp"
#include "ibkr/stream.hpp"
#include "log/log.hpp"

namespace orvane::ibkr {

DepthUpdate from_market_depth_l2(const tws::DepthRowL2& row) {
  return DepthUpdate{.exchange = row.market_maker,
                     .price = row.price,
                     .size = size_from_tws(row.size),
                     .position = row.position,
                     .side = book_side_from_tws(row.side),
                     .operation = book_operation_from_code(row.operation)};
}

DepthUpdate from_market_depth_l1(const tws::DepthRowL1& row) {
  return from_market_depth_l2(tws::DepthRowL2{.position = row.position,
                                              .market_maker = {},
                                              .operation = row.operation,
                                              .side = row.side,
                                              .price = row.price,
                                              .size = row.size,
                                              .is_smart_depth = false});
}

boost::asio::awaitable<void> market_depth_task(BrokerClient client, tws::Contract contract,
                                               std::int32_t rows, std::string symbol,
                                               runtime::Sender<DepthRecord> depth, AliveFlag alive,
                                               runtime::ShutdownReceiver shutdown) {
  auto& log = log::logger(log::IBKR);
  auto subscription = client.market_depth(contract, rows, true);
  if (!subscription) {
    log.error("Failed to subscribe to market depth for {}: {}", symbol,
              subscription.error().message());
    alive->store(false);
    co_return;
  }
  log.info("Market depth subscription active for {}", symbol);

  co_await for_each_item(
      *subscription, shutdown, [&](tws::DepthItem item) -> boost::asio::awaitable<Flow> {
        std::optional<DepthRecord> record;
        if (const auto* row = std::get_if<tws::DepthRowL2>(&item)) {
          record = from_market_depth_l2(*row);
        } else if (const auto* row = std::get_if<tws::DepthRowL1>(&item)) {
          record = from_market_depth_l1(*row);
        } else if (const auto* notice = std::get_if<tws::Notice>(&item)) {
          log.warn("Depth notice for {}: {}", symbol, notice->message);
        } else {
          const auto& error = std::get<Error>(item);
          log.warn("Depth error for {}: {}", symbol, error.message());
          if (error.kind() == ErrorKind::DepthReset)
            record = BookReset{};
        }
        if (!record)
          co_return Flow::Continue;
        co_return co_await forward_record(depth, std::move(*record), shutdown, "Depth", symbol);
      });

  log.warn("Market depth stream ended for {}", symbol);
  alive->store(false);
  subscription->release();
}

MarketDepthFeed subscribe_market_depth(const runtime::Runtime& runtime, BrokerClient client,
                                       const std::string& symbol, std::int32_t rows,
                                       runtime::ShutdownReceiver shutdown) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  log::logger(log::IBKR).info("Subscribing to market depth for {} ({} rows, smart_depth=true)",
                              symbol, rows);
  auto depth_rx = spawn_with_channel<DepthRecord>(
      runtime, DEPTH_CHANNEL_CAPACITY, [&](runtime::Sender<DepthRecord> sender) {
        return market_depth_task(std::move(client), stock_contract(symbol), rows, symbol,
                                 std::move(sender), alive, std::move(shutdown));
      });
  return MarketDepthFeed{std::move(depth_rx), std::move(alive)};
}

}  // namespace orvane::ibkr
