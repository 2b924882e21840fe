#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <unistd.h>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using testing::build_runtime;

awaitable<std::thread::id> worker_thread() {
  co_return std::this_thread::get_id();
}

TEST(Runtime, BlockOnRunsOnTheCallingThreadAndAwaitsPoolTasks) {
  auto runtime = build_runtime();
  const auto caller = std::this_thread::get_id();
  auto [main, worker] = runtime.block_on(
      [](Runtime& runtime) -> awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto worker =
            co_await boost::asio::co_spawn(runtime.executor(), worker_thread(), use_awaitable);
        co_return std::pair{std::this_thread::get_id(), worker};
      }(runtime));
  EXPECT_EQ(main, caller);
  EXPECT_NE(worker, caller);
}

TEST(Runtime, TheMainThreadMayBlockWhilePoolTasksGoOn) {
  auto runtime = build_runtime();
  auto value = runtime.block_on([](Runtime& runtime) -> awaitable<int> {
    std::promise<int> promise;
    auto future = promise.get_future();
    runtime.spawn_detached([](std::promise<int> promise) -> awaitable<void> {
      promise.set_value(42);
      co_return;
    }(std::move(promise)));
    co_return future.get();  // blocks the main thread, as the interface loop does
  }(runtime));
  EXPECT_EQ(value, 42);
}

TEST(Runtime, BlockOnRethrowsWhatTheTaskThrew) {
  auto runtime = build_runtime();
  EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, AtLeastTwoWorkersRunTasksAtTheSameTime) {
  auto runtime = build_runtime();
  EXPECT_GE(runtime.worker_count(), MIN_WORKERS);
  // Each task blocks its worker until the other has arrived too.
  auto meeting = std::make_shared<std::latch>(2);
  auto [sender, receiver] = Channel<bool>(2);
  for (int i = 0; i < 2; ++i) {
    runtime.spawn_detached(
        [](std::shared_ptr<std::latch> meeting, Sender<bool> done) -> awaitable<void> {
          meeting->arrive_and_wait();
          co_await done.send(true);
        }(meeting, sender.clone()));
  }
  { auto gone = std::move(sender); }
  EXPECT_EQ(testing::on_pool(runtime,
                             [](Receiver<bool> done) -> awaitable<int> {
                               int count = 0;
                               while (co_await done.receive())
                                 ++count;
                               co_return count;
                             }(std::move(receiver))),
            2);
}

struct DestroyedFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DestroyedFlag() { flag->store(true); }
};

TEST(Runtime, DroppingTheRuntimeDestroysTasksStillWaitingOnChannels) {
  auto receiver_gone = std::make_shared<std::atomic<bool>>(false);
  auto sender_gone = std::make_shared<std::atomic<bool>>(false);
  auto [idle_sender, idle_receiver] = Channel<int>(1);
  auto [full_sender, full_receiver] = Channel<int>(1);
  {
    auto runtime = build_runtime();
    std::promise<void> parked_receiver;
    std::promise<void> parked_sender;
    auto receiver_parking = parked_receiver.get_future();
    auto sender_parking = parked_sender.get_future();
    runtime.spawn_detached([](Receiver<int> receiver, [[maybe_unused]] DestroyedFlag guard,
                              std::promise<void> parking) -> awaitable<void> {
      parking.set_value();
      co_await receiver.receive();
      ADD_FAILURE() << "nothing was sent";
    }(std::move(idle_receiver), DestroyedFlag{receiver_gone}, std::move(parked_receiver)));
    runtime.spawn_detached([](Sender<int> sender, [[maybe_unused]] DestroyedFlag guard,
                              std::promise<void> parking) -> awaitable<void> {
      co_await sender.send(1);
      parking.set_value();
      co_await sender.send(2);
      ADD_FAILURE() << "the channel was full";
    }(std::move(full_sender), DestroyedFlag{sender_gone}, std::move(parked_sender)));
    receiver_parking.wait();
    sender_parking.wait();
  }
  EXPECT_TRUE(receiver_gone->load());
  EXPECT_TRUE(sender_gone->load());
  // The destroyed tasks released their ends of the channels.
  EXPECT_EQ(full_receiver.queued(), 1u);
  EXPECT_TRUE(full_receiver.ready());
}

// The race's waits are parked with the runtime that runs the task, not elsewhere.
TEST(Runtime, DroppingTheRuntimeDestroysATaskWaitingInARace) {
  auto task_gone = std::make_shared<std::atomic<bool>>(false);
  ShutdownSignal signal;
  auto [sender, receiver] = Channel<int>(1);
  {
    auto runtime = build_runtime();
    std::promise<void> racing;
    auto started = racing.get_future();
    runtime.spawn_detached([](ShutdownReceiver shutdown, Receiver<int> receiver,
                              [[maybe_unused]] DestroyedFlag guard,
                              std::promise<void> racing) -> awaitable<void> {
      racing.set_value();
      co_await first_ready(shutdown, receiver);
      ADD_FAILURE() << "neither side became ready";
    }(signal.subscribe(), std::move(receiver), DestroyedFlag{task_gone}, std::move(racing)));
    started.wait();
  }
  EXPECT_TRUE(task_gone->load());
  // The destroyed task released both sides.
  EXPECT_FALSE(signal.set(true));
  auto runtime = build_runtime();
  EXPECT_FALSE(testing::on_pool(runtime, sender.send(1)).has_value());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Virtual memory this process maps now, in bytes.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Builds a runtime with no room left for a worker's stack and reports what build() said.
[[noreturn]] void build_without_room_for_workers() {
  const auto room = static_cast<rlim_t>(mapped_bytes() + (1 << 20));
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  auto runtime = Runtime::build();
  if (runtime)
    std::_Exit(0);
  std::fprintf(stderr, "%s: %s", runtime.error().message().c_str(),
               runtime.error().causes().at(0).c_str());
  std::_Exit(3);
}

TEST(RuntimeDeathTest, BuildReportsWhyTheWorkersCouldNotStart) {
  EXPECT_EXIT(build_without_room_for_workers(), ::testing::ExitedWithCode(3),
              "Failed building the Runtime: .+");
}
#endif

}  // namespace
}  // namespace orvane::runtime
