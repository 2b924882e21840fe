#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "book/channel_capacities.hpp"
#include "book/feed_records.hpp"
#include "ibkr/connection.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "tws/items.hpp"

namespace orvane::ibkr {

inline constexpr std::string_view TICK_BY_TICK_TYPE = "AllLast";
inline constexpr std::string_view RT_VOLUME_GENERIC_TICK = "233";
// Size tick carrying the day's volume.
inline constexpr std::int32_t VOLUME_TICK_TYPE = 8;
// String tick carrying an RT Volume text.
inline constexpr std::int32_t RT_VOLUME_TICK_TYPE = 48;

// A tick-by-tick trade for the tape: its UTC time of day, its size by the size rule.
TradeRecord trade_record_from(const tws::Trade& trade);

// Asks for "AllLast" trades and sends each as a TradeRecord; error items are logged and
// the stream goes on. Once the stream is over the request is cancelled.
boost::asio::awaitable<void> trade_tick_task(BrokerClient client, tws::Contract contract,
                                             std::string symbol,
                                             runtime::Sender<TradeRecord> trades,
                                             runtime::ShutdownReceiver shutdown);

// Asks for market data with the RT Volume tick and sends, on every day volume (tick 8)
// and every RT Volume text that carries a VWAP (tick 48), the pair of the latest of
// both values, 0.0 for one not yet received; a volume tick without a size changes
// nothing and sends nothing. The gateway's refusal is logged at ERROR;
// its other notices and the other ticks are ignored silently.
boost::asio::awaitable<void> rt_volume_task(BrokerClient client, tws::Contract contract,
                                            std::string symbol, runtime::Sender<VolumeVwap> volume,
                                            runtime::ShutdownReceiver shutdown);

// Each creates its channel, starts its task detached on a strand of its
// own, and returns at once.
runtime::Receiver<TradeRecord> subscribe_trades(const runtime::Runtime& runtime,
                                                BrokerClient client, const std::string& symbol,
                                                runtime::ShutdownReceiver shutdown);
runtime::Receiver<VolumeVwap> subscribe_rt_volume(const runtime::Runtime& runtime,
                                                  BrokerClient client, const std::string& symbol,
                                                  runtime::ShutdownReceiver shutdown);

}  // namespace orvane::ibkr
