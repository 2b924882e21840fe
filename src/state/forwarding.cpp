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
  for (;;) {
    auto update = co_await updates.receive();
    if (!update)
      break;
    std::lock_guard lock(book->mutex);
    book->value.apply(std::move(*update));
  }
}

boost::asio::awaitable<void> forward_trades(runtime::Receiver<TradeRecord> trades_in,
                                            SharedCell<PriceHistory> price_history,
                                            SharedCell<Trades> trades) {
  for (;;) {
    auto trade = co_await trades_in.receive();
    if (!trade)
      break;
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
  for (;;) {
    auto pair = co_await pairs.receive();
    if (!pair)
      break;
    store(*volume, pair->total_volume);
    store(*vwap, pair->vwap);
  }
}

boost::asio::awaitable<void> forward_contract_info(
    runtime::Receiver<std::optional<ContractInfo>> contracts,
    SharedCell<std::optional<ContractInfo>> contract) {
  for (;;) {
    auto info = co_await contracts.receive();
    if (!info)
      break;
    if (*info)
      store(*contract, std::move(*info));
  }
}

boost::asio::awaitable<void> forward_depth_status(runtime::Receiver<std::string> statuses,
                                                  SharedCell<std::string> depth_status) {
  for (;;) {
    auto status = co_await statuses.receive();
    if (!status)
      break;
    store(*depth_status, std::move(*status));
  }
}

boost::asio::awaitable<void> forward_relay_luld_bands(
    runtime::Receiver<LuldBands> bands, SharedFlag luld_connected, SharedCell<double> limit_up,
    SharedCell<double> limit_down, std::shared_ptr<const std::atomic<bool>> connected) {
  for (;;) {
    auto band = co_await bands.receive();
    if (!band)
      break;
    luld_connected->store(true);
    store_bands(*band, *limit_up, *limit_down);
  }
  if (!connected->load())
    luld_connected->store(false);
}

boost::asio::awaitable<void> forward_luld_bands(runtime::Receiver<LuldBands> bands,
                                                SharedCell<double> limit_up,
                                                SharedCell<double> limit_down) {
  for (;;) {
    auto band = co_await bands.receive();
    if (!band)
      break;
    store_bands(*band, *limit_up, *limit_down);
  }
}

}  // namespace orvane
