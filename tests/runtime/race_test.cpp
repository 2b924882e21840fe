#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::build_runtime;
using testing::on_pool;

TEST(FirstReady, TheFirstSideWinsWhenBothAreReadyAndTheLoserKeepsItsRecord) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    ShutdownSignal signal;
    auto shutdown = signal.subscribe();
    auto [sender, receiver] = Channel<int>(4);
    co_await sender.send(7);
    signal.set(true);
    EXPECT_EQ(co_await first_ready(shutdown, receiver), 0u);
    EXPECT_EQ(co_await first_ready(receiver, shutdown), 0u);
    EXPECT_EQ(receiver.queued(), 1u);
    EXPECT_EQ(co_await receiver.receive(), 7);
  }());
}

TEST(FirstReady, WaitsForWhicheverSideBecomesReadyFirst) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShutdownSignal signal;
    auto shutdown = signal.subscribe();
    auto [sender, receiver] = Channel<int>(4);
    auto open = sender.clone();  // keeps the channel from ending
    boost::asio::co_spawn(
        executor,
        [](Sender<int> sender) -> awaitable<void> {
          Sleep pause(co_await boost::asio::this_coro::executor, 5ms);
          co_await pause.async_wait_ready(boost::asio::use_awaitable);
          co_await sender.send(3);
        }(std::move(sender)),
        boost::asio::detached);
    EXPECT_EQ(co_await first_ready(shutdown, receiver), 1u);
    EXPECT_EQ(co_await receiver.receive(), 3);

    Sleep long_pause(executor, 1h);
    boost::asio::co_spawn(
        executor,
        [](ShutdownSignal signal) -> awaitable<void> {
          signal.set(true);
          co_return;
        }(std::move(signal)),
        boost::asio::detached);
    EXPECT_EQ(co_await first_ready(long_pause, receiver, shutdown), 2u);
  }());
}

TEST(FirstReady, ASleepIsReadyOnlyAfterItsDeadline) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    Sleep now(executor, 0s);
    Sleep later(executor, 1h);
    EXPECT_TRUE(now.ready());
    EXPECT_FALSE(later.ready());
    Sleep soon(executor, 2ms);
    EXPECT_EQ(co_await first_ready(later, soon), 1u);
    EXPECT_FALSE(later.ready());
  }());
}

// A consumer that keeps timing out against a stalling producer must still see every
// record in order: losing a race never consumes the record.
TEST(FirstReady, TimeoutsRacedAgainstAStreamLoseNoRecord) {
  auto runtime = build_runtime();
  constexpr int count = 20000;
  ShutdownSignal signal;
  auto shutdown = signal.subscribe();
  auto [sender, receiver] = Channel<int>(32);
  runtime.spawn_detached([](Sender<int> sender) -> awaitable<void> {
    for (int i = 0; i < count; ++i) {
      co_await sender.send(i);
      if (i % 1000 == 0) {
        Sleep stall(co_await boost::asio::this_coro::executor, 3ms);
        co_await stall.async_wait_ready(boost::asio::use_awaitable);
      }
    }
  }(std::move(sender)));

  auto [received, timeouts] = on_pool(
      runtime,
      [](ShutdownReceiver shutdown, Receiver<int> receiver) -> awaitable<std::pair<int, int>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        int next = 0;
        int timeouts = 0;
        for (;;) {
          Sleep timeout(executor, 200us);
          const auto winner = co_await first_ready(shutdown, receiver, timeout);
          if (winner == 0)
            break;
          if (winner == 2) {
            ++timeouts;
            continue;
          }
          auto record = co_await receiver.receive();
          if (!record)
            break;
          EXPECT_EQ(*record, next);
          ++next;
        }
        co_return std::pair{next, timeouts};
      }(shutdown, std::move(receiver)));
  EXPECT_EQ(received, count);
  EXPECT_GT(timeouts, 0);
}

}  // namespace
}  // namespace orvane::runtime
