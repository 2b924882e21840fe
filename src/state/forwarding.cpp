#include "state/forwarding.hpp"

#include <mutex>
#include <utility>

namespace orvane {

namespace {

template <class T>
void store(Locked<T>& cell, T value) {
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(value);
}

void store_bands(const LuldBands& bands, Locked<double>& limit_up, Locked<double>& limit_down) {
  store(limit_up, bands.limit_up);
  store(limit_down, bands.limit_down);
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(runtime::Receiver<DepthUpdate> updates,
                                                   SharedCell<OrderBook> book) {
  while (auto update = co_await updates.receive()) {
    std::lock_guard lock(book->mutex);
    book->value.apply(std::move(*update));
  }
}

boost::asio::awaitable<void> forward_trades(runtime::Receiver<TradeRecord> trades_in,
                                            SharedCell<PriceHistory> price_history,
                                            SharedCell<Trades> trades) {
  while (auto trade = co_await trades_in.receive()) {
    {
      std::lock_guard lock(price_history->mutex);
      price_history->value.push_back(trade->price);
    }
    std::lock_guard lock(trades->mutex);
    trades->value.push_back(std::move(*trade));
  }
}

boost::asio::awaitable<void> forward_volume_vwap(runtime::Receiver<VolumeVwap> pairs,
                                                 SharedCell<double> volume,
                                                 SharedCell<double> vwap) {
  while (auto pair = co_await pairs.receive()) {
    store(*volume, pair->total_volume);
    store(*vwap, pair->vwap);
  }
}

boost::asio::awaitable<void> forward_contract_info(
    runtime::Receiver<std::optional<ContractInfo>> contracts,
    SharedCell<std::optional<ContractInfo>> contract) {
  while (auto info = co_await contracts.receive()) {
    if (*info)
      store(*contract, std::move(*info));
  }
}

boost::asio::awaitable<void> forward_depth_status(runtime::Receiver<std::string> statuses,
                                                  SharedCell<std::string> depth_status) {
  while (auto status = co_await statuses.receive())
    store(*depth_status, std::move(*status));
}

boost::asio::awaitable<void> forward_relay_luld_bands(
    runtime::Receiver<LuldBands> bands, SharedFlag luld_connected, SharedCell<double> limit_up,
    SharedCell<double> limit_down, std::shared_ptr<const std::atomic<bool>> connected) {
  while (auto band = co_await bands.receive()) {
    luld_connected->store(true);
    store_bands(*band, *limit_up, *limit_down);
  }
  if (!connected->load())
    luld_connected->store(false);
}

boost::asio::awaitable<void> forward_luld_bands(runtime::Receiver<LuldBands> bands,
                                                SharedCell<double> limit_up,
                                                SharedCell<double> limit_down) {
  while (auto band = co_await bands.receive())
    store_bands(*band, *limit_up, *limit_down);
}

}  // namespace orvane
