#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::on_pool;

awaitable<void> send_numbers(Sender<int> sender, int count) {
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE((co_await sender.send(i)).has_value());
}

awaitable<std::vector<int>> receive_all(Receiver<int> receiver) {
  std::vector<int> received;
  while (auto record = co_await receiver.receive())
    received.push_back(*record);
  co_return received;
}

TEST(Channel, RecordsArriveInSendingOrderAndThenTheEnd) {
  auto runtime = build_runtime();
  auto [sender, receiver] = Channel<int>(8);
  constexpr int count = 20000;
  runtime.spawn_detached(send_numbers(std::move(sender), count));
  auto received = on_pool(runtime, receive_all(std::move(receiver)));
  ASSERT_EQ(received.size(), std::size_t{count});
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(received[i], i);
}

constexpr std::size_t stall_capacity = 10;
constexpr int stall_count = 3000;
using Counter = std::shared_ptr<std::atomic<int>>;

TEST(Channel, StalledConsumerHoldsTheProducerBackWithoutDroppingAnything) {
  auto runtime = build_runtime();
  constexpr auto capacity = stall_capacity;
  constexpr auto count = stall_count;
  auto [sender, receiver] = Channel<int>(capacity);
  auto sent = std::make_shared<std::atomic<int>>(0);
  runtime.spawn_detached([](Sender<int> sender, Counter sent) -> awaitable<void> {
    for (int i = 0; i < stall_count; ++i) {
      EXPECT_TRUE((co_await sender.send(i)).has_value());
      sent->fetch_add(1);
    }
  }(std::move(sender), sent));

  const int received = on_pool(runtime, [](Receiver<int> receiver, Counter sent) -> awaitable<int> {
    constexpr auto capacity = stall_capacity;
    int expected = 0;
    while (auto record = co_await receiver.receive()) {
      if (*record != expected)
        co_return -1;
      ++expected;
      EXPECT_LE(receiver.queued(), capacity);
      EXPECT_LE(sent->load(), expected + static_cast<int>(capacity));
      if (expected % 500 == 0) {
        // Stall until the producer has filled the room; the checks above show it went no further.
        while (receiver.queued() < capacity && sent->load() < stall_count) {
          Sleep stall(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await stall.async_wait_ready(boost::asio::use_awaitable);
        }
      }
    }
    co_return expected;
  }(std::move(receiver), sent));
  EXPECT_EQ(received, count);
}

using PendingSend = Pending<std::expected<void, int>>;

// Whether `send` completes before `wait` has passed.
awaitable<bool> completes_within(PendingSend& send, std::chrono::milliseconds wait) {
  Sleep timeout(co_await boost::asio::this_coro::executor, wait);
  co_return co_await first_ready(send, timeout) == 0;
}

TEST(Channel, EachReceivedRecordFreesItsRoomAtOnce) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    using std::chrono::milliseconds;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<int>(4);
    for (int i = 0; i < 4; ++i)
      co_await sender.send(i);
    for (int next = 4; next < 8; ++next) {
      PendingSend send(executor, sender.send(next));
      EXPECT_FALSE(co_await completes_within(send, milliseconds(20)));
      EXPECT_EQ(co_await receiver.receive(), next - 4);
      EXPECT_TRUE(co_await completes_within(send, milliseconds(5000)));
      EXPECT_EQ(receiver.queued(), 4u);
    }
    for (int expected : {4, 5, 6, 7})
      EXPECT_EQ(co_await receiver.receive(), expected);
  }());
}

TEST(Channel, SendFailsAtOnceHandingTheRecordBackWhenTheReceiverIsGone) {
  auto runtime = build_runtime();
  auto queued = std::make_shared<int>(1);
  auto result = on_pool(runtime, [](std::shared_ptr<int> queued) -> awaitable<bool> {
    auto [sender, receiver] = Channel<std::shared_ptr<int>>(4);
    EXPECT_TRUE((co_await sender.send(std::move(queued))).has_value());
    { auto gone = std::move(receiver); }
    auto failed = co_await sender.send(std::make_shared<int>(42));
    co_return !failed.has_value() && failed.error() && *failed.error() == 42;
  }(queued));
  EXPECT_TRUE(result);
  // What was still queued went with the receiver.
  EXPECT_EQ(queued.use_count(), 1);
}

TEST(Channel, WaitingSenderGetsItsRecordBackWhenTheReceiverGoes) {
  auto runtime = build_runtime();
  auto [sender, receiver] = Channel<std::unique_ptr<int>>(1);
  // The first record not delivered, and the one handed back.
  auto outcome = std::make_shared<std::pair<int, int>>(-1, -1);
  auto done = Channel<bool>(1);
  runtime.spawn_detached([](Sender<std::unique_ptr<int>> sender,
                            std::shared_ptr<std::pair<int, int>> outcome,
                            Sender<bool> done) -> awaitable<void> {
    for (int i = 0;; ++i) {
      auto result = co_await sender.send(std::make_unique<int>(i));
      if (!result) {
        *outcome = {i, *result.error()};
        break;
      }
    }
    co_await done.send(true);
  }(std::move(sender), outcome, std::move(done.sender)));

  on_pool(runtime, [](Receiver<std::unique_ptr<int>> receiver) -> awaitable<void> {
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(**co_await receiver.receive(), i);
  }(std::move(receiver)));
  // The receiver is gone now; the producer, parked on the full channel, is woken.
  EXPECT_TRUE(on_pool(runtime, done.receiver.receive()).value());
  EXPECT_EQ(outcome->first, outcome->second);
  EXPECT_GE(outcome->first, 10);
  EXPECT_LE(outcome->first, 11);  // at most one record was queued and dropped
}

TEST(Channel, EndComesOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    auto [sender, receiver] = Channel<int>(4);
    auto second = sender.clone();
    co_await sender.send(1);
    { auto gone = std::move(sender); }
    co_await second.send(2);
    EXPECT_EQ(co_await receiver.receive(), 1);
    EXPECT_EQ(co_await receiver.receive(), 2);
    EXPECT_FALSE(receiver.ready());  // one sender remains, so no end yet
    co_await second.send(3);
    { auto gone = std::move(second); }
    EXPECT_TRUE(receiver.ready());
    EXPECT_EQ(co_await receiver.receive(), 3);
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  }());
}

TEST(Channel, WaitForRoomLosesARaceWithoutQueueingAndWinsOnceRoomIsMade) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<int>(2);
    EXPECT_TRUE(sender.ready());
    co_await sender.send(1);
    co_await sender.send(2);
    EXPECT_FALSE(sender.ready());
    Sleep pause(executor, std::chrono::milliseconds(20));
    const auto full = co_await first_ready(pause, sender);
    EXPECT_EQ(full, 0u);
    EXPECT_EQ(receiver.queued(), 2u);
    EXPECT_EQ(co_await receiver.receive(), 1);
    Sleep long_pause(executor, std::chrono::hours(1));
    const auto room = co_await first_ready(long_pause, sender);
    EXPECT_EQ(room, 1u);
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.ready());  // a send now fails at once
    EXPECT_FALSE((co_await sender.send(3)).has_value());
  }());
}

TEST(Channel, SenderRacingForRoomAgainstAStalledConsumerLosesNothing) {
  auto runtime = build_runtime();
  auto [sender, receiver] = Channel<int>(3);
  runtime.spawn_detached([](Sender<int> sender) -> awaitable<void> {
    Sleep never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    for (int i = 0; i < stall_count; ++i) {
      const auto room = co_await first_ready(never, sender);
      EXPECT_EQ(room, 1u);
      const auto sent = co_await sender.send(i);
      EXPECT_TRUE(sent.has_value());
    }
  }(std::move(sender)));
  auto received = on_pool(runtime, receive_all(std::move(receiver)));
  ASSERT_EQ(received.size(), std::size_t{stall_count});
  for (int i = 0; i < stall_count; ++i)
    ASSERT_EQ(received[i], i);
}

awaitable<bool> wait_ready(Receiver<int>& receiver) {
  co_await receiver.async_wait_ready(boost::asio::use_awaitable);
  co_return true;
}

TEST(Channel, WaitingForReadinessEndsAtOnceWhileRecordsWaitInTheBatch) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<int>(4);
    co_await sender.send(1);
    co_await sender.send(2);
    EXPECT_EQ(co_await receiver.receive(), 1);  // takes both into the batch
    EXPECT_TRUE(receiver.ready());
    Pending<bool> wait(executor, wait_ready(receiver));
    Sleep timeout(executor, std::chrono::seconds(2));
    EXPECT_EQ(co_await first_ready(wait, timeout), 0u);
    EXPECT_EQ(co_await receiver.receive(), 2);
  }());
}

constexpr int several_producers = 4;
constexpr int records_each = 5000;

TEST(Channel, EachOfSeveralProducersKeepsItsOwnOrder) {
  auto runtime = build_runtime();
  constexpr int producers = several_producers;
  constexpr int count = records_each;
  auto [sender, receiver] = Channel<std::pair<int, int>>(16);
  for (int p = 0; p < producers; ++p) {
    runtime.spawn_detached([](Sender<std::pair<int, int>> sender, int p) -> awaitable<void> {
      for (int i = 0; i < records_each; ++i) {
        EXPECT_TRUE((co_await sender.send({p, i})).has_value());
      }
    }(sender.clone(), p));
  }
  { auto gone = std::move(sender); }
  auto next =
      on_pool(runtime, [](Receiver<std::pair<int, int>> receiver) -> awaitable<std::vector<int>> {
        std::vector<int> next(several_producers, 0);
        while (auto record = co_await receiver.receive()) {
          auto [p, i] = *record;
          EXPECT_EQ(i, next[p]);
          next[p] = i + 1;
        }
        co_return next;
      }(std::move(receiver)));
  EXPECT_EQ(next, std::vector<int>(producers, count));
}

}  // namespace
}  // namespace orvane::runtime
