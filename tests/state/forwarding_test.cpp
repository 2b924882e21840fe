#include "state/forwarding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "book/channel_capacities.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"
#include "state/shared_state.hpp"
#include "support/eventually.hpp"

namespace orvane {
namespace {

using boost::asio::awaitable;
using runtime::Channel;
using runtime::Receiver;
using runtime::Sender;
using runtime::testing::on_pool;
using testing::eventually;

// Smaller than most feeds here, so the feeder also waits for room.
constexpr std::size_t TEST_CAPACITY = 16;

template <class T>
awaitable<void> feed(Sender<T> sender, std::vector<T> records,
                     std::shared_ptr<std::atomic<int>> sent) {
  for (auto& record : records) {
    const auto delivered = co_await sender.send(std::move(record));
    EXPECT_TRUE(delivered.has_value());
    sent->fetch_add(1);
  }
}

class Forwarding : public ::testing::Test {
 protected:
  // A channel fed with `records` by a task of its own; it ends after the last one.
  template <class T>
  Receiver<T> fed_with(std::vector<T> records, std::size_t capacity = TEST_CAPACITY) {
    auto [sender, receiver] = Channel<T>(capacity);
    runtime.spawn_detached(feed(std::move(sender), std::move(records), sent));
    return std::move(receiver);
  }
  // The relay LULD task over the fixture's cells, fed by the returned sender.
  Sender<LuldBands> start_relay_bands() {
    auto [sender, receiver] = Channel<LuldBands>(4);
    runtime.spawn_detached(forward_relay_luld_bands(std::move(receiver), state.luld_connected,
                                                    state.limit_up, state.limit_down,
                                                    state.connected));
    return std::move(sender);
  }
  // Runs a forwarding task on the pool until its channel has ended.
  void run(awaitable<void> task) { on_pool(runtime, std::move(task)); }

  runtime::Runtime runtime = runtime::testing::build_runtime();
  SharedState state = new_shared_state("ABAT", DisplayDefaults{});
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
};

template <class T>
T read_cell(Locked<T>& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

TEST(SharedStateCells, StartFromTheOptionsAndEmpty) {
  DisplayDefaults display{.depth = 7, .chart = false, .luld_enabled = true};
  auto state = new_shared_state("ABAT", display);
  EXPECT_EQ(state.book->value.symbol(), "ABAT");
  EXPECT_EQ(state.book->value.update_count(), 0u);
  EXPECT_EQ(state.display_depth->load(), 7u);
  EXPECT_TRUE(state.luld_enabled->load());
  EXPECT_FALSE(state.show_chart->load());
  EXPECT_FALSE(state.luld_connected->load());
  EXPECT_TRUE(state.trades->value.empty());
  EXPECT_EQ(state.trades->value.capacity(), TRADES_CAPACITY);
  EXPECT_EQ(state.price_history->value.capacity(), PRICE_HISTORY_CAPACITY);
  EXPECT_EQ(state.volume->value, 0.0);
  EXPECT_EQ(state.vwap->value, 0.0);
  EXPECT_EQ(state.limit_up->value, 0.0);
  EXPECT_EQ(state.limit_down->value, 0.0);
  EXPECT_FALSE(state.contract->value.has_value());
  EXPECT_EQ(state.depth_status->value, "");

  display.luld_enabled = false;
  display.chart = true;
  state = new_shared_state("XYZ", display);
  EXPECT_FALSE(state.luld_enabled->load());
  EXPECT_TRUE(state.show_chart->load());
}

TradeRecord trade(int i) {
  return {fmt::format("t{}", i), "ARCA", 100.0 + i, i};
}

TEST_F(Forwarding, TradesKeepTheNewest200AndPricesTheNewest300) {
  struct Case {
    int trades;
    int first_trade_kept;
    std::size_t prices;
    int first_price_kept;
  };
  for (const Case c : {Case{201, 1, 201, 0}, Case{301, 101, 300, 1}}) {
    SCOPED_TRACE(c.trades);
    auto cells = new_shared_state("ABAT", DisplayDefaults{});
    std::vector<TradeRecord> trades;
    for (int i = 0; i < c.trades; ++i)
      trades.push_back(trade(i));
    run(forward_trades(fed_with(std::move(trades)), cells.price_history, cells.trades));

    const auto& tape = cells.trades->value;
    ASSERT_EQ(tape.size(), TRADES_CAPACITY);
    EXPECT_EQ(tape.front().time, fmt::format("t{}", c.first_trade_kept));
    EXPECT_EQ(tape.back().time, fmt::format("t{}", c.trades - 1));
    const auto& prices = cells.price_history->value;
    ASSERT_EQ(prices.size(), c.prices);
    EXPECT_EQ(prices.front(), 100.0 + c.first_price_kept);
    EXPECT_EQ(prices.back(), 100.0 + (c.trades - 1));
  }
}

TEST_F(Forwarding, EveryVolumePairIsStoredAsItComes) {
  run(forward_volume_vwap(fed_with<VolumeVwap>({{4000.0, 12.5}, {5000.0, 0.0}}), state.volume,
                          state.vwap));
  EXPECT_EQ(state.volume->value, 5000.0);
  EXPECT_EQ(state.vwap->value, 0.0);
}

TEST_F(Forwarding, AnAbsentContractLeavesTheCellAsItIs) {
  const ContractInfo abat{"Abat Holdings", "Technology", "Software"};
  run(forward_contract_info(fed_with<std::optional<ContractInfo>>({std::nullopt}), state.contract));
  EXPECT_FALSE(state.contract->value.has_value());
  run(forward_contract_info(fed_with<std::optional<ContractInfo>>({abat, std::nullopt}),
                            state.contract));
  ASSERT_TRUE(state.contract->value.has_value());
  EXPECT_EQ(state.contract->value->long_name, "Abat Holdings");
  EXPECT_EQ(state.contract->value->category, "Software");
}

TEST_F(Forwarding, DepthStatusHoldsTheLatestText) {
  run(forward_depth_status(fed_with<std::string>({"Depth delayed", "Depth live"}),
                           state.depth_status));
  EXPECT_EQ(state.depth_status->value, "Depth live");
}

// The relay's bands count as live whatever the LULD display shows; when their channel
// ends, the mark is cleared if the relay client's connected flag reads false then.
TEST_F(Forwarding, RelayBandsAreLiveUntilTheirChannelEndsWithTheFeedDisconnected) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "feed connected" : "feed disconnected");
    auto cells = new_shared_state("ABAT", DisplayDefaults{});
    cells.connected = make_flag(connected);
    run(forward_relay_luld_bands(fed_with<LuldBands>({{10.5, 9.5}, {11.0, 0.0}}),
                                 cells.luld_connected, cells.limit_up, cells.limit_down,
                                 cells.connected));
    EXPECT_EQ(cells.luld_connected->load(), connected);
    EXPECT_EQ(cells.limit_up->value, 11.0);
    EXPECT_EQ(cells.limit_down->value, 0.0);
  }
}

TEST_F(Forwarding, RelayBandsMarkTheBandsLiveOnEveryRecord) {
  state.connected = make_flag(false);
  auto sender = start_relay_bands();
  for (const LuldBands bands : {LuldBands{12.0, 8.0}, LuldBands{13.0, 7.0}}) {
    state.luld_connected->store(false);  // as if the display had marked them stale
    on_pool(runtime, [](Sender<LuldBands>& sender, LuldBands bands) -> awaitable<void> {
      EXPECT_TRUE((co_await sender.send(bands)).has_value());
    }(sender, bands));
    // limit_down is the record's last write.
    ASSERT_TRUE(eventually([&] { return read_cell(*state.limit_down) == bands.limit_down; }));
    EXPECT_EQ(read_cell(*state.limit_up), bands.limit_up);
    EXPECT_TRUE(state.luld_connected->load());
  }
}

TEST_F(Forwarding, RelayBandsKeepTheirMarkAtTheEndWhenNoneCameAndTheFeedIsConnected) {
  state.connected = make_flag(true);
  run(forward_relay_luld_bands(fed_with<LuldBands>({}), state.luld_connected, state.limit_up,
                               state.limit_down, state.connected));
  EXPECT_FALSE(state.luld_connected->load());
}

TEST_F(Forwarding, RelayBandsReadTheFeedFlagWhenTheirChannelEnds) {
  state.connected = make_flag(true);
  auto sender = start_relay_bands();
  on_pool(runtime, [](Sender<LuldBands>& sender) -> awaitable<void> {
    EXPECT_TRUE((co_await sender.send({12.0, 8.0})).has_value());
  }(sender));
  ASSERT_TRUE(eventually([&] { return read_cell(*state.limit_down) == 8.0; }));
  EXPECT_TRUE(state.luld_connected->load());
  state.connected->store(false);  // the relay client lost its connection, then ends
  { auto gone = std::move(sender); }
  EXPECT_TRUE(eventually([&] { return !state.luld_connected->load(); }));
}

TEST_F(Forwarding, BandClientBandsAreStoredWithoutTouchingTheLiveFlag) {
  run(forward_luld_bands(fed_with<LuldBands>({{10.5, 9.5}, {12.0, 8.0}}), state.limit_up,
                         state.limit_down));
  EXPECT_EQ(state.limit_up->value, 12.0);
  EXPECT_EQ(state.limit_down->value, 8.0);
  EXPECT_FALSE(state.luld_connected->load());
}

// Waits until the depth task has applied `count` updates to `book`.
void wait_for_updates(Locked<OrderBook>& book, std::uint64_t count) {
  eventually([&] {
    std::lock_guard lock(book.mutex);
    return book.value.update_count() >= count;
  });
}

std::vector<DepthRecord> bid_inserts(int count, double first_price = 10.0) {
  std::vector<DepthRecord> updates;
  for (int i = 0; i < count; ++i) {
    updates.push_back(
        DepthUpdate{"NSDQ", first_price + i, 100, i % 40, BookSide::Bid, BookOperation::Insert});
  }
  return updates;
}

// Rows at positions that the records after the reset do not name are gone all the same,
// and the counter counts the updates only.
TEST_F(Forwarding, AResetEmptiesTheBookInLineWithTheUpdatesAndLeavesTheCounter) {
  auto records = bid_inserts(40);
  records.push_back(DepthUpdate{"ARCA", 50.0, 300, 0, BookSide::Ask, BookOperation::Insert});
  records.push_back(BookReset{});
  for (auto& update : bid_inserts(3, 30.0))
    records.push_back(std::move(update));
  runtime.spawn_detached(forward_depth_updates(fed_with(std::move(records)), state.book));
  wait_for_updates(*state.book, 44);
  std::lock_guard lock(state.book->mutex);
  const auto& book = state.book->value;
  EXPECT_EQ(book.update_count(), 44u);
  EXPECT_TRUE(book.asks().empty());
  ASSERT_EQ(book.bids().size(), 3u);
  for (std::int32_t position = 0; position < 3; ++position)
    EXPECT_EQ(book.bids().at(position).price, 30.0 + position);
}

// A frame holds the book: the depth task waits, the feed waits behind it for room,
// and once the frame is done every update is applied.
TEST_F(Forwarding, AFrameHoldingTheBookHoldsTheFeedBackWithoutDroppingUpdates) {
  constexpr int count = 3000;
  constexpr std::size_t capacity = DEPTH_CHANNEL_CAPACITY;
  auto frame = std::make_unique<std::unique_lock<std::mutex>>(state.book->mutex);
  runtime.spawn_detached(forward_depth_updates(fed_with(bid_inserts(count), capacity), state.book));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // At most a full channel and the one update the task holds.
  EXPECT_LE(sent->load(), static_cast<int>(capacity) + 1);
  EXPECT_EQ(state.book->value.update_count(), 0u);
  frame.reset();
  wait_for_updates(*state.book, count);
  std::lock_guard lock(state.book->mutex);
  EXPECT_EQ(state.book->value.update_count(), std::uint64_t{count});
  EXPECT_EQ(state.book->value.bids().size(), 40u);
}

TEST_F(Forwarding, AnOldSessionsDepthTaskKeepsApplyingToTheOldBook) {
  auto old_session = new_shared_state("ABAT", DisplayDefaults{});
  auto [sender, receiver] = Channel<DepthRecord>(TEST_CAPACITY);
  runtime.spawn_detached(forward_depth_updates(std::move(receiver), old_session.book));
  auto book = old_session.book;
  old_session = {};  // the old session has ended; its task still holds the book
  auto new_session = new_shared_state("ABAT", DisplayDefaults{});

  run(feed(std::move(sender), bid_inserts(500), sent));
  wait_for_updates(*book, 500);
  std::lock_guard lock(new_session.book->mutex);
  EXPECT_TRUE(new_session.book->value.bids().empty());
  EXPECT_EQ(new_session.book->value.update_count(), 0u);
}

}  // namespace
}  // namespace orvane
