#include "runtime/race.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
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

struct StartProbe {
  std::atomic<bool> race_over{false};
  std::atomic<bool> resumed_while_starting{false};
  std::latch starts_over{2};
};

// A side whose wait ends on another worker while the race is still starting it: the
// start returns only once the side's handler has run, and notes whether the racing
// task had resumed by then. Like an Asio I/O object, it completes on the handler's
// executor, or on its own when the handler has none.
class EndsWhileStarting {
 public:
  EndsWhileStarting(boost::asio::any_io_executor executor, std::shared_ptr<StartProbe> probe)
      : executor_(std::move(executor)), probe_(std::move(probe)) {}

  bool ready() const { return ended_->load(); }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, boost::asio::any_io_executor fallback,
           std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<StartProbe> probe) {
          auto executor = boost::asio::get_associated_executor(handler, fallback);
          std::promise<void> handled;
          auto done = handled.get_future();
          boost::asio::post(executor, [handler = std::move(handler), ended, &handled]() mutable {
            ended->store(true);
            std::move(handler)(boost::system::error_code{});
            handled.set_value();
          });
          done.wait();
          if (probe->race_over)
            probe->resumed_while_starting = true;
          probe->starts_over.count_down();
        },
        token, executor_, ended_, probe_);
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<StartProbe> probe_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Sides end on other workers while the race is still starting (and may still cancel)
// them; the racing task, which frees its sides as soon as it goes on, must wait for that.
TEST(FirstReady, TheRacingTaskGoesOnOnlyOnceEverySideHasBeenStarted) {
  auto runtime = build_runtime();
  auto probe = std::make_shared<StartProbe>();
  // On a bare pool of several threads, where a side's handler can run on another thread
  // at once; a strand, or one of the runtime's workers, would hold it back until the
  // start is over.
  boost::asio::thread_pool bare(2);
  runtime.block_on(boost::asio::co_spawn(
      bare.get_executor(),
      [](std::shared_ptr<StartProbe> probe) -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        EndsWhileStarting first(executor, probe);
        EndsWhileStarting second(executor, probe);
        EXPECT_EQ(co_await first_ready(first, second), 0u);
        probe->race_over = true;
      }(probe),
      boost::asio::use_awaitable));
  probe->starts_over.wait();
  EXPECT_FALSE(probe->resumed_while_starting);
}

}  // namespace
}  // namespace orvane::runtime
