#include "feed/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "feed/feed_channels.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane {
namespace {

using boost::asio::awaitable;
using runtime::Pending;
using runtime::Sleep;
using runtime::testing::on_pool;
using namespace std::chrono_literals;

L2Message depth(std::string side, std::int32_t operation, std::string symbol = "ABAT") {
  return L2Message{
      L2Message::Depth{std::move(symbol), 3, operation, std::move(side), 10.25, 400, "ARCA"}};
}

SnapshotEntry row(std::int32_t position, std::string side, double price) {
  return SnapshotEntry{position, std::move(side), price, 100, "NSDQ"};
}

L2Message snapshot(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks) {
  return L2Message{L2Message::Snapshot{"ABAT", std::move(bids), std::move(asks)}};
}

// Ends the receiver, as a forwarding task that has gone away does.
template <class T>
void drop(runtime::Receiver<T>& receiver) {
  auto gone = std::move(receiver);
}

class Dispatch : public ::testing::Test {
 protected:
  // Whether a receiver was gone.
  bool dispatch(L2Message message) {
    const auto delivery = on_pool(runtime, dispatch_message(std::move(message), feed.senders));
    return delivery == runtime::Delivery::ReceiverGone;
  }
  // The dispatch running on the pool, with the senders kept alive by the test.
  Pending<runtime::Delivery> start_dispatch(L2Message message) {
    return Pending<runtime::Delivery>(runtime.executor(),
                                      dispatch_message(std::move(message), feed.senders));
  }
  template <class T>
  T take(runtime::Receiver<T>& receiver) {
    auto record = on_pool(runtime, receiver.receive());
    if (!record)
      throw std::runtime_error("channel ended");
    return std::move(*record);
  }
  // A depth record that must be an update.
  DepthUpdate take(runtime::Receiver<DepthRecord>& receiver) {
    return std::get<DepthUpdate>(take<DepthRecord>(receiver));
  }
  // Whether `pending` completes within `wait`.
  bool completes_within(Pending<runtime::Delivery>& pending, std::chrono::milliseconds wait) {
    return on_pool(runtime, [&]() -> awaitable<bool> {
      Sleep timeout(co_await boost::asio::this_coro::executor, wait);
      const auto first = co_await runtime::first_ready(pending, timeout);
      co_return first == 0;
    }());
  }

  runtime::Runtime runtime = runtime::testing::build_runtime();
  FeedChannelSet feed = create_feed_channels();
};

TEST_F(Dispatch, DepthSideIsBidOnlyForTheExactTextAndOperationsMapZeroTwoAndTheRest) {
  struct Case {
    const char* side;
    std::int32_t operation;
    BookSide want_side;
    BookOperation want_operation;
  };
  const Case cases[] = {
      {"bid", 0, BookSide::Bid, BookOperation::Insert},
      {"Bid", 1, BookSide::Ask, BookOperation::Update},
      {"BID", 2, BookSide::Ask, BookOperation::Delete},
      {"", 3, BookSide::Ask, BookOperation::Update},
      {"bid ", -1, BookSide::Ask, BookOperation::Update},
      {"ask", 0, BookSide::Ask, BookOperation::Insert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("side '") + c.side + "' operation " + std::to_string(c.operation));
    // Another symbol than the session's is dispatched all the same.
    EXPECT_FALSE(dispatch(depth(c.side, c.operation, "OTHER")));
    const auto update = take(feed.channels.depth_rx);
    EXPECT_EQ(update.side, c.want_side);
    EXPECT_EQ(update.operation, c.want_operation);
    EXPECT_EQ(update.exchange, "ARCA");
    EXPECT_EQ(update.price, 10.25);
    EXPECT_EQ(update.size, 400);
    EXPECT_EQ(update.position, 3);
  }
}

TEST_F(Dispatch, EachOtherMessageBecomesItsRecordOnItsOwnChannel) {
  EXPECT_FALSE(dispatch(L2Message{L2Message::Trade{"ABAT", "09:30:01.5", 10.5, 300, "IEX"}}));
  EXPECT_FALSE(dispatch(L2Message{L2Message::RtVolume{"ABAT", 123456.0, 10.4}}));
  EXPECT_FALSE(dispatch(L2Message{L2Message::ContractInfo{"ABAT", "Abat Inc", "Tech", "Chips"}}));
  EXPECT_FALSE(dispatch(L2Message{L2Message::DepthStatus{"ABAT", "depth halted"}}));
  EXPECT_FALSE(dispatch(L2Message{L2Message::Luld{"ABAT", 11.0, 9.0, "A"}}));
  EXPECT_FALSE(dispatch(L2Message{L2Message::Luld{"ABAT", 11.0, 9.0, std::nullopt}}));

  const auto trade = take(feed.channels.trades_rx);
  EXPECT_EQ(trade.time, "09:30:01.5");
  EXPECT_EQ(trade.exchange, "IEX");
  EXPECT_EQ(trade.price, 10.5);
  EXPECT_EQ(trade.size, 300);
  const auto volume = take(feed.channels.volume_rx);
  EXPECT_EQ(volume.total_volume, 123456.0);
  EXPECT_EQ(volume.vwap, 10.4);
  const auto contract = take(feed.channels.contract_rx);
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ(contract->long_name, "Abat Inc");
  EXPECT_EQ(contract->industry, "Tech");
  EXPECT_EQ(contract->category, "Chips");
  EXPECT_EQ(take(feed.channels.depth_status_rx), "depth halted");
  for (int i = 0; i < 2; ++i) {
    const auto bands = take(feed.channels.luld_rx);
    EXPECT_EQ(bands.limit_up, 11.0);
    EXPECT_EQ(bands.limit_down, 9.0);
  }
  EXPECT_EQ(feed.channels.depth_rx.queued(), 0u);
  EXPECT_FALSE(feed.channels.connected->load());
}

TEST_F(Dispatch, SnapshotInsertsBidsThenAsksEachOnTheSideOfItsOwnText) {
  EXPECT_FALSE(dispatch(snapshot({}, {})));
  EXPECT_EQ(feed.channels.depth_rx.queued(), 0u);

  EXPECT_FALSE(dispatch(snapshot({row(0, "bid", 10.0), row(1, "ask", 9.9)},
                                 {row(0, "bid", 10.1), row(1, "ask", 10.2)})));
  struct Want {
    std::int32_t position;
    BookSide side;
    double price;
  };
  const Want wants[] = {{0, BookSide::Bid, 10.0},
                        {1, BookSide::Ask, 9.9},
                        {0, BookSide::Bid, 10.1},
                        {1, BookSide::Ask, 10.2}};
  for (const auto& want : wants) {
    const auto update = take(feed.channels.depth_rx);
    EXPECT_EQ(update.position, want.position);
    EXPECT_EQ(update.side, want.side);
    EXPECT_EQ(update.price, want.price);
    EXPECT_EQ(update.operation, BookOperation::Insert);
    EXPECT_EQ(update.exchange, "NSDQ");
    EXPECT_EQ(update.size, 100);
  }
  EXPECT_EQ(feed.channels.depth_rx.queued(), 0u);
}

TEST_F(Dispatch, LargeSnapshotWaitsForRoomRowByRowAndLosesNone) {
  std::vector<SnapshotEntry> bids;
  for (int i = 0; i < 1500; ++i)
    bids.push_back(row(i, "bid", 10.0));
  auto pending = start_dispatch(snapshot(std::move(bids), {}));

  EXPECT_FALSE(completes_within(pending, 100ms));
  EXPECT_EQ(feed.channels.depth_rx.queued(), DEPTH_CHANNEL_CAPACITY);
  for (int i = 0; i < 499; ++i)
    EXPECT_EQ(take(feed.channels.depth_rx).position, i);
  EXPECT_FALSE(completes_within(pending, 50ms));
  EXPECT_EQ(take(feed.channels.depth_rx).position, 499);
  ASSERT_TRUE(completes_within(pending, 20000ms));
  EXPECT_EQ(pending.take(), runtime::Delivery::Delivered);
  for (int i = 500; i < 1500; ++i)
    ASSERT_EQ(take(feed.channels.depth_rx).position, i);
}

TEST_F(Dispatch, ReceiverGoneOnlyForUndeliveredDepthTradeAndVolume) {
  struct Case {
    const char* name;
    std::function<void(FeedChannels&)> drop;
    L2Message message;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"depth", [](auto& c) { drop(c.depth_rx); }, depth("bid", 0), true},
      {"trade", [](auto& c) { drop(c.trades_rx); },
       L2Message{L2Message::Trade{"ABAT", "t", 1.0, 1, "X"}}, true},
      {"volume", [](auto& c) { drop(c.volume_rx); },
       L2Message{L2Message::RtVolume{"ABAT", 1.0, 1.0}}, true},
      {"contract", [](auto& c) { drop(c.contract_rx); },
       L2Message{L2Message::ContractInfo{"ABAT", "a", "b", "c"}}, false},
      {"status", [](auto& c) { drop(c.depth_status_rx); },
       L2Message{L2Message::DepthStatus{"ABAT", "s"}}, false},
      {"luld", [](auto& c) { drop(c.luld_rx); },
       L2Message{L2Message::Luld{"ABAT", 2.0, 1.0, std::nullopt}}, false},
      {"snapshot", [](auto& c) { drop(c.depth_rx); },
       snapshot({row(0, "bid", 1.0), row(1, "bid", 1.0)}, {row(0, "ask", 2.0)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed = create_feed_channels();
    c.drop(feed.channels);
    EXPECT_EQ(dispatch(c.message), c.gone);
  }
  // With only the status channel gone, depth still flows.
  feed = create_feed_channels();
  drop(feed.channels.depth_status_rx);
  EXPECT_FALSE(dispatch(L2Message{L2Message::DepthStatus{"ABAT", "s"}}));
  EXPECT_FALSE(dispatch(depth("bid", 0)));
  EXPECT_EQ(take(feed.channels.depth_rx).side, BookSide::Bid);
}

// Fills a channel to `capacity` and shows that one more send waits until a record is taken.
template <class T>
void expect_capacity(runtime::Runtime& runtime, runtime::Sender<T>& sender,
                     runtime::Receiver<T>& receiver, std::size_t capacity, const T& record) {
  for (std::size_t i = 0; i < capacity; ++i)
    ASSERT_TRUE(on_pool(runtime, sender.send(record)).has_value());
  Pending<bool> extra(runtime.executor(),
                      [](runtime::Sender<T>& sender, T record) -> awaitable<bool> {
                        const auto sent = co_await sender.send(std::move(record));
                        co_return sent.has_value();
                      }(sender, record));
  auto completes_within = [&](std::chrono::milliseconds wait) {
    return on_pool(runtime, [&]() -> awaitable<bool> {
      Sleep timeout(co_await boost::asio::this_coro::executor, wait);
      const auto first = co_await runtime::first_ready(extra, timeout);
      co_return first == 0;
    }());
  };
  EXPECT_FALSE(completes_within(50ms));
  EXPECT_TRUE(on_pool(runtime, receiver.receive()).has_value());
  EXPECT_TRUE(completes_within(20000ms));
  EXPECT_EQ(receiver.queued(), capacity);
}

TEST_F(Dispatch, ChannelsHoldTheirCapacitiesAndConnectedStartsFalse) {
  auto& tx = feed.senders;
  auto& rx = feed.channels;
  EXPECT_FALSE(rx.connected->load());
  EXPECT_EQ(rx.connected, tx.connected);
  expect_capacity(runtime, tx.depth_tx, rx.depth_rx, 1000, DepthRecord{});
  expect_capacity(runtime, tx.trades_tx, rx.trades_rx, 1000, TradeRecord{});
  expect_capacity(runtime, tx.volume_tx, rx.volume_rx, 200, VolumeVwap{});
  expect_capacity(runtime, tx.contract_tx, rx.contract_rx, 4,
                  std::optional<ContractInfo>(ContractInfo{}));
  expect_capacity(runtime, tx.depth_status_tx, rx.depth_status_rx, 16, std::string("s"));
  expect_capacity(runtime, tx.luld_tx, rx.luld_rx, 50, LuldBands{});
}

}  // namespace
}  // namespace orvane
