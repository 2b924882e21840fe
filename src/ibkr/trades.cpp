#include "ibkr/trades.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "ibkr/contract.hpp"
#include "ibkr/rules.hpp"
#include "ibkr/stream.hpp"
#include "log/log.hpp"

namespace orvane::ibkr {

TradeRecord trade_record_from(const tws::Trade& trade) {
  return TradeRecord{.time = utc_time_of_day(trade.time),
                     .exchange = trade.exchange,
                     .price = trade.price,
                     .size = size_from_tws(trade.size)};
}

boost::asio::awaitable<void> trade_tick_task(BrokerClient client, tws::Contract contract,
                                             std::string symbol,
                                             runtime::Sender<TradeRecord> trades,
                                             runtime::ShutdownReceiver shutdown) {
  auto& log = log::logger(log::IBKR);
  auto subscription = client.tick_by_tick(contract, TICK_BY_TICK_TYPE, 0, false);
  if (!subscription) {
    log.error("Failed to subscribe to trades for {}: {}", symbol, subscription.error().message());
    co_return;
  }
  log.info("Trade tick subscription active for {}", symbol);

  co_await for_each_item(
      *subscription, shutdown, [&](tws::TradeItem item) -> boost::asio::awaitable<Flow> {
        if (const auto* error = std::get_if<Error>(&item)) {
          log.warn("Trade tick error for {}: {}", symbol, error->message());
          co_return Flow::Continue;
        }
        co_return co_await forward_record(trades, trade_record_from(std::get<tws::Trade>(item)),
                                          shutdown, "Trade", symbol);
      });

  log.warn("Trade tick stream ended for {}", symbol);
  subscription->release();
}

boost::asio::awaitable<void> rt_volume_task(BrokerClient client, tws::Contract contract,
                                            std::string symbol, runtime::Sender<VolumeVwap> volume,
                                            runtime::ShutdownReceiver shutdown) {
  auto& log = log::logger(log::IBKR);
  auto subscription = client.market_data(contract, RT_VOLUME_GENERIC_TICK, false, false);
  if (!subscription) {
    log.error("Failed to subscribe to RT Volume for {}: {}", symbol,
              subscription.error().message());
    co_return;
  }
  log.info("RT Volume subscription active for {}", symbol);

  double last_volume = 0.0;
  double last_vwap = 0.0;
  co_await for_each_item(
      *subscription, shutdown, [&](tws::MarketDataItem item) -> boost::asio::awaitable<Flow> {
        std::string_view receiver_kind;  // as the dropped-receiver line names it
        if (const auto* tick = std::get_if<tws::SizeTick>(&item);
            tick && tick->tick_type == VOLUME_TICK_TYPE) {
          // An unset size (empty on the wire) says nothing about the day's volume.
          if (std::isnan(tick->size))
            co_return Flow::Continue;
          last_volume = tick->size;
          receiver_kind = "Volume";
        } else if (const auto* text = std::get_if<tws::StringTick>(&item);
                   text && text->tick_type == RT_VOLUME_TICK_TYPE) {
          const auto vwap = parse_rt_volume_vwap(text->value);
          if (!vwap)
            co_return Flow::Continue;
          last_vwap = *vwap;
          receiver_kind = "RtVolume";
        } else if (const auto* error = std::get_if<Error>(&item)) {
          log.warn("RT Volume tick error for {}: {}", symbol, error->message());
          co_return Flow::Continue;
        } else if (const auto* notice = std::get_if<tws::Notice>(&item);
                   notice && notice->ends_request) {
          // The gateway's refusal: the stream ends after it, and it is the only reason given.
          log.error("RT Volume tick error for {}: {}", symbol,
                    tws::gateway_error_text(notice->code, notice->message));
          co_return Flow::Continue;
        } else {
          co_return Flow::Continue;  // other ticks and notices
        }
        const VolumeVwap record{last_volume, last_vwap};
        co_return co_await forward_record(volume, record, shutdown, receiver_kind, symbol);
      });

  log.warn("RT Volume stream ended for {}", symbol);
  subscription->release();
}

runtime::Receiver<TradeRecord> subscribe_trades(const runtime::Runtime& runtime,
                                                BrokerClient client, const std::string& symbol,
                                                runtime::ShutdownReceiver shutdown) {
  log::logger(log::IBKR).info("Subscribing to tick-by-tick trades for {}", symbol);
  return spawn_with_channel<TradeRecord>(
      runtime, TRADES_CHANNEL_CAPACITY, [&](runtime::Sender<TradeRecord> sender) {
        return trade_tick_task(std::move(client), stock_contract(symbol), symbol, std::move(sender),
                               std::move(shutdown));
      });
}

runtime::Receiver<VolumeVwap> subscribe_rt_volume(const runtime::Runtime& runtime,
                                                  BrokerClient client, const std::string& symbol,
                                                  runtime::ShutdownReceiver shutdown) {
  log::logger(log::IBKR).info("Subscribing to RT Volume for {}", symbol);
  return spawn_with_channel<VolumeVwap>(
      runtime, VOLUME_CHANNEL_CAPACITY, [&](runtime::Sender<VolumeVwap> sender) {
        return rt_volume_task(std::move(client), stock_contract(symbol), symbol, std::move(sender),
                              std::move(shutdown));
      });
}

}  // namespace orvane::ibkr
