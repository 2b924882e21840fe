#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "runtime/pending.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  int total = 0;  // touched only under the mutex
};

// Holds the mutex across a suspension, as a connect under the tunnel's slot lock does.
awaitable<void> hold_briefly(AsyncMutex& mutex, Counters& counters) {
  auto held = co_await mutex.lock();
  const int now = ++counters.inside;
  int most = counters.most_inside.load();
  while (now > most && !counters.most_inside.compare_exchange_weak(most, now)) {
  }
  Sleep pause(co_await boost::asio::this_coro::executor, 1ms);
  co_await pause.async_wait_ready(boost::asio::use_awaitable);
  ++counters.total;
  --counters.inside;
}

TEST(AsyncMutex, TasksOnManyStrandsHoldItOneAtATimeAcrossSuspensions) {
  auto runtime = testing::build_runtime();
  AsyncMutex mutex;
  Counters counters;
  std::vector<Pending<void>> tasks;
  for (int i = 0; i < 40; ++i)
    tasks.emplace_back(runtime.executor(), hold_briefly(mutex, counters));
  testing::on_pool(runtime, [](std::vector<Pending<void>>& all) -> awaitable<void> {
    for (auto& task : all) {
      co_await task.async_wait_ready(boost::asio::use_awaitable);
      task.take();
    }
  }(tasks));
  EXPECT_EQ(counters.total, 40);
  EXPECT_EQ(counters.most_inside.load(), 1);
}

TEST(AsyncMutex, AReleasedGuardLetsTheNextWaiterIn) {
  auto runtime = testing::build_runtime();
  AsyncMutex mutex;
  const bool second_got_it = testing::on_pool(runtime, [](AsyncMutex& m) -> awaitable<bool> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto first = co_await m.lock();
    Pending<AsyncMutex::Guard> second(executor, m.lock());
    Sleep settle(executor, 20ms);
    co_await settle.async_wait_ready(boost::asio::use_awaitable);
    const bool waited = !second.ready();
    first.release();
    co_await second.async_wait_ready(boost::asio::use_awaitable);
    auto guard = second.take();
    co_return waited;
  }(mutex));
  EXPECT_TRUE(second_got_it);
}

}  // namespace
}  // namespace orvane::runtime
