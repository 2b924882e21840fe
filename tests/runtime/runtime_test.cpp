#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <unistd.h>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"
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

TEST(Runtime, StrandsOfAPinnedLaneAndOfATasksOwnWorkerShareOneThread) {
  auto runtime = build_runtime();
  const auto thread_of = [&runtime](Runtime::Executor executor) {
    return runtime.block_on(boost::asio::co_spawn(executor, worker_thread(), use_awaitable));
  };
  {
    const auto lane = runtime.pin_lane();
    const auto first = runtime.executor();
    const auto second = runtime.executor();
    EXPECT_EQ(thread_of(first), thread_of(second));
  }
  // Unpinned, strands asked for off the pool go round the workers.
  EXPECT_NE(thread_of(runtime.executor()), thread_of(runtime.executor()));
  // A strand a task asks for is one of its own worker.
  auto [outer, inner] = testing::on_pool(
      runtime, [](Runtime& runtime) -> awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto inner =
            co_await boost::asio::co_spawn(runtime.executor(), worker_thread(), use_awaitable);
        co_return std::pair{std::this_thread::get_id(), inner};
      }(runtime));
  EXPECT_EQ(outer, inner);
}

// Set when the task holding it is destroyed; a moved-from one (the coroutine's parameter
// once copied into its frame) no longer counts.
struct DestroyedFlag {
  explicit DestroyedFlag(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
  DestroyedFlag(DestroyedFlag&&) noexcept = default;
  ~DestroyedFlag() {
    if (flag)
      flag->store(true);
  }
  std::shared_ptr<std::atomic<bool>> flag;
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

// Tasks left on the main context when the runtime goes, each holding a pool timer, as the
// interface's helpers would. Each reports once it has parked.
using boost::asio::any_io_executor;
using namespace std::chrono_literals;

awaitable<void> parked_on_a_main_timer(any_io_executor pool, DestroyedFlag, Sender<bool> parked) {
  Sleep pool_timer(pool, 1h);
  Sleep main_timer(co_await boost::asio::this_coro::executor, 1h);
  co_await parked.send(true);
  co_await main_timer.async_wait_ready(use_awaitable);
}

awaitable<void> parked_on_a_channel(any_io_executor pool, DestroyedFlag, Sender<bool> parked) {
  Sleep pool_timer(pool, 1h);
  auto [open, idle] = Channel<int>(1);
  co_await parked.send(true);
  co_await idle.receive();
}

awaitable<int> never_ends(Receiver<int> idle, Sender<int>) {
  co_return (co_await idle.receive()).value_or(0);
}

awaitable<void> parked_on_a_pending(any_io_executor pool, DestroyedFlag, Sender<bool> parked) {
  Sleep pool_timer(pool, 1h);
  auto [open, idle] = Channel<int>(1);
  Pending<int> result(pool, never_ends(std::move(idle), open.clone()));
  co_await parked.send(true);
  co_await result.async_wait_ready(use_awaitable);
}

// A pool task awaiting a task on the main context: its frame is held there.
awaitable<void> pool_task_awaiting_main(any_io_executor main, DestroyedFlag guard,
                                        Sender<bool> parked) {
  Sleep pool_timer(co_await boost::asio::this_coro::executor, 1h);
  co_await boost::asio::co_spawn(main,
                                 parked_on_a_channel(co_await boost::asio::this_coro::executor,
                                                     std::move(guard), std::move(parked)),
                                 use_awaitable);
}

using LeftOnMain = awaitable<void> (*)(any_io_executor, DestroyedFlag, Sender<bool>);

TEST(Runtime, DroppingTheRuntimeDestroysTasksLeftOnTheMainContext) {
  const std::pair<const char*, LeftOnMain> shapes[] = {
      {"main timer", parked_on_a_main_timer},
      {"channel", parked_on_a_channel},
      {"pending", parked_on_a_pending},
  };
  for (const bool from_pool : {false, true}) {
    for (const auto& [name, shape] : shapes) {
      if (from_pool && shape != parked_on_a_channel)
        continue;
      SCOPED_TRACE(from_pool ? "pool task awaiting a main task" : name);
      auto gone = std::make_shared<std::atomic<bool>>(false);
      {
        auto runtime = build_runtime();
        runtime.block_on([](Runtime& runtime, LeftOnMain shape, bool from_pool,
                            DestroyedFlag guard) -> awaitable<void> {
          const any_io_executor main = co_await boost::asio::this_coro::executor;
          auto [parked_sender, parked] = Channel<bool>(1);
          if (from_pool) {
            boost::asio::co_spawn(
                runtime.executor(),
                pool_task_awaiting_main(main, std::move(guard), std::move(parked_sender)),
                boost::asio::detached);
          } else {
            boost::asio::co_spawn(
                main, shape(runtime.executor(), std::move(guard), std::move(parked_sender)),
                boost::asio::detached);
          }
          co_await parked.receive();
        }(runtime, shape, from_pool, DestroyedFlag{gone}));
      }
      EXPECT_TRUE(gone->load());
    }
  }
}

// A task that ends late, after a pause and a parked wait on a channel, and one that
// never ends: the first is waited for, the second only up to the limit.
TEST(Runtime, FinishingTasksWaitsForTheLastOneButNoLongerThanTheLimit) {
  auto runtime = build_runtime();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = Channel<int>(1);
  runtime.spawn_detached(
      [](Receiver<int> receiver, std::shared_ptr<std::atomic<bool>> ended) -> awaitable<void> {
        co_await receiver.receive();
        ended->store(true);
      }(std::move(receiver), ended));
  runtime.spawn_detached([](Sender<int> sender) -> awaitable<void> {
    Sleep pause(co_await boost::asio::this_coro::executor, 100ms);
    co_await pause.async_wait_ready(use_awaitable);
    co_await sender.send(1);
  }(std::move(sender)));
  EXPECT_TRUE(runtime.finish_tasks(10s));
  EXPECT_TRUE(ended->load());

  auto stuck = build_runtime();
  auto [never_sent, never_received] = Channel<int>(1);
  stuck.spawn_detached([](Receiver<int> receiver) -> awaitable<void> {
    co_await receiver.receive();
  }(std::move(never_received)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuck.finish_tasks(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A relay client ending on a socket error, as use_awaitable throws it.
TEST(Runtime, ADetachedTaskThatThrowsIsLoggedAndTheRuntimeGoesOn) {
  const std::string path = ::testing::TempDir() + "runtime_detached_failure.log";
  auto file = log::create_log_file(path);
  ASSERT_TRUE(file.has_value());
  // The filter of a start with the default log level.
  auto filter = log::Filter::from_entries("", {});
  filter.add(*log::parse_directive("orvane=info"));
  log::install(std::move(filter), std::move(*file));

  auto runtime = build_runtime();
  runtime.spawn_detached([]() -> awaitable<void> {
    throw std::runtime_error("read_line failed: Connection reset by peer");
    co_return;
  }());
  const std::string line =
      "ERROR orvane::runtime: Detached task failed: read_line failed: "
      "Connection reset by peer\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(path).find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(read_file(path).find(line), std::string::npos) << read_file(path);
  EXPECT_NE(testing::on_pool(runtime, worker_thread()), std::this_thread::get_id());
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
