#include "state/forwarding.hpp"

#include <mutex>
#include <utility>
#include <variant>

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

// Hands every record to `use` until the channel ends. `use` is the caller's named local,
// not a temporary: see scripts/check-coroutine-forms.
template <class T, class Use>
boost::asio::awaitable<void> for_each_record(runtime::Receiver<T>& records, Use& use) {
  for (;;) {
    auto record = co_await records.receive();
    if (!record)
      co_return;
    use(std::move(*record));
  }
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(runtime::Receiver<DepthRecord> records,
                                                   SharedCell<OrderBook> book) {
  auto apply = [&book](DepthRecord&& record) {
    std::lock_guard lock(book->mutex);
    if (auto* update = std::get_if<DepthUpdate>(&record))
      book->value.apply(std::move(*update));
    else
      book->value.clear();
  };
  co_await for_each_record(records, apply);
}

boost::asio::awaitable<void> forward_trades(runtime::Receiver<TradeRecord> trades_in,
                                            SharedCell<PriceHistory> price_history,
                                            SharedCell<Trades> trades) {
  auto keep = [&](TradeRecord&& trade) {
    {
      std::lock_guard lock(price_history->mutex);
      price_history->value.push_back(trade.price);
    }
    std::lock_guard lock(trades->mutex);
    trades->value.push_back(std::move(trade));
  };
  co_await for_each_record(trades_in, keep);
}

boost::asio::awaitable<void> forward_volume_vwap(runtime::Receiver<VolumeVwap> pairs,
                                                 SharedCell<double> volume,
                                                 SharedCell<double> vwap) {
  auto keep = [&](VolumeVwap&& pair) {
    store(*volume, pair.total_volume);
    store(*vwap, pair.vwap);
  };
  co_await for_each_record(pairs, keep);
}

boost::asio::awaitable<void> forward_contract_info(
    runtime::Receiver<std::optional<ContractInfo>> contracts,
    SharedCell<std::optional<ContractInfo>> contract) {
  auto keep = [&](std::optional<ContractInfo>&& info) {
    if (info)
      store(*contract, std::move(info));
  };
  co_await for_each_record(contracts, keep);
}

boost::asio::awaitable<void> forward_depth_status(runtime::Receiver<std::string> statuses,
                                                  SharedCell<std::string> depth_status) {
  auto keep = [&](std::string&& status) { store(*depth_status, std::move(status)); };
  co_await for_each_record(statuses, keep);
}

boost::asio::awaitable<void> forward_relay_luld_bands(
    runtime::Receiver<LuldBands> bands, SharedFlag luld_connected, SharedCell<double> limit_up,
    SharedCell<double> limit_down, std::shared_ptr<const std::atomic<bool>> connected) {
  auto keep = [&](LuldBands&& band) {
    luld_connected->store(true);
    store_bands(band, *limit_up, *limit_down);
  };
  co_await for_each_record(bands, keep);
  if (!connected->load())
    luld_connected->store(false);
}

boost::asio::awaitable<void> forward_luld_bands(runtime::Receiver<LuldBands> bands,
                                                SharedCell<double> limit_up,
                                                SharedCell<double> limit_down) {
  auto keep = [&](LuldBands&& band) { store_bands(band, *limit_up, *limit_down); };
  co_await for_each_record(bands, keep);
}

}  // namespace orvane
