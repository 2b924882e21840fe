#pragma once

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "book/feed_records.hpp"
#include "book/order_book.hpp"
#include "book/pressure.hpp"

namespace orvane {

inline constexpr std::size_t TRADES_CAPACITY = 200;
inline constexpr std::size_t PRICE_HISTORY_CAPACITY = 300;

// A value under its own mutex. Whoever locks it holds the lock only for one update,
// except the frame drawing, which may keep it for one frame.
template <class T>
struct Locked {
  template <class... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}

  std::mutex mutex;
  T value;
};

// One cell of a session, shared by reference counting: it lives as long as its last
// holder, which may be a forwarding task that outlives the session.
template <class T>
using SharedCell = std::shared_ptr<Locked<T>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCount = std::shared_ptr<std::atomic<std::size_t>>;

// The most recent trades, oldest first; a full buffer drops its oldest on push_back.
using Trades = boost::circular_buffer<TradeRecord>;
// The most recent trade prices, oldest first, for the price chart.
using PriceHistory = boost::circular_buffer<double>;

// The cells of one session. The session code creates them, hands each forwarding task
// only the cells it writes and the interface all of them; nothing else holds the set.
struct SharedState {
  SharedCell<OrderBook> book;
  SharedCount display_depth;
  SharedCell<PressureTracker> pressure;
  SharedCell<Trades> trades;
  SharedCell<double> volume;
  SharedCell<double> vwap;
  SharedCell<std::optional<ContractInfo>> contract;
  SharedCell<double> limit_up;
  SharedCell<double> limit_down;
  SharedFlag luld_connected;
  SharedFlag luld_enabled;
  SharedFlag show_chart;
  SharedCell<PriceHistory> price_history;
  SharedCell<std::string> depth_status;
  SharedFlag connected;  // the feed's own flag, set by the session from the feed
};

template <class T, class... Args>
SharedCell<T> make_cell(Args&&... args) {
  return std::make_shared<Locked<T>>(std::forward<Args>(args)...);
}

inline SharedFlag make_flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

// What the display shows when a session starts; the keys change it from there.
struct DisplayDefaults {
  std::size_t depth = 0;  // rows per side
  bool chart = false;
  bool luld_enabled = false;
};

// Fresh cells for a new session: an empty book for `symbol`, an empty tape and chart,
// zero volume and bands, no contract, the display as `display` says.
// `connected` stays empty for the session to fill with the feed's flag.
inline SharedState new_shared_state(std::string symbol, const DisplayDefaults& display) {
  SharedState state;
  state.book = make_cell<OrderBook>(std::move(symbol));
  state.display_depth = std::make_shared<std::atomic<std::size_t>>(display.depth);
  state.pressure = make_cell<PressureTracker>();
  state.trades = make_cell<Trades>(TRADES_CAPACITY);
  state.volume = make_cell<double>(0.0);
  state.vwap = make_cell<double>(0.0);
  state.contract = make_cell<std::optional<ContractInfo>>();
  state.limit_up = make_cell<double>(0.0);
  state.limit_down = make_cell<double>(0.0);
  state.luld_connected = make_flag(false);
  state.luld_enabled = make_flag(display.luld_enabled);
  state.show_chart = make_flag(display.chart);
  state.price_history = make_cell<PriceHistory>(PRICE_HISTORY_CAPACITY);
  state.depth_status = make_cell<std::string>();
  return state;
}

}  // namespace orvane
