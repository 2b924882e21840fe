/*
 * Tests how a ShutdownSignal wakes its receivers. Each receiver, whether subscribed or copied,
 * keeps its own mark of whether it has seen the latest set. changed() completes once per set and
 * clears that mark. Both set(true) and destroying the signal count as a shutdown request. Waiter
 * tasks report what they saw through a channel, and run_until_shutdown shows the race between
 * shutdown and records that a session loop uses; on_pool runs each coroutine on the runtime and
 * blocks the test thread for its result.
 */
#include "runtime/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::on_pool;

// What one waiter read right after its changed() completed: the current value and whether a
// shutdown was requested.
struct Woke {
  bool value;
  bool shutdown_requested;
};

// Starts `count` tasks that wait for a change and report what they saw.
Receiver<Woke> start_waiters(Runtime& runtime, const ShutdownSignal& signal, int count) {
  // The channel is sized to hold one report per waiter.
  auto [sender, receiver] = Channel<Woke>(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each task gets its own subscribed receiver and its own sender clone. The original sender is
    // a local that dies when this function returns, so only the tasks' clones keep the channel
    // open.
    runtime.spawn_detached([](ShutdownReceiver shutdown, Sender<Woke> report) -> awaitable<void> {
      co_await shutdown.changed();
      co_await report.send({shutdown.value(), shutdown.shutdown_requested()});
    }(signal.subscribe(), sender.clone()));
  }
  return std::move(receiver);
}

// Gathers reports in arrival order until receive() gives an empty result, then returns them all at
// once.
awaitable<std::vector<Woke>> collect(Receiver<Woke> reports) {
  std::vector<Woke> woke;
  while (auto report = co_await reports.receive())
    woke.push_back(*report);
  co_return woke;
}

// Setting true and releasing the sender both wake every waiter as a shutdown; only the
// first leaves the value true.
TEST(ShutdownSignal, SettingTrueOrReleasingTheSenderWakesEveryWaitingReceiver) {
  // Each pass builds a fresh runtime and signal. With release true, the signal is destroyed
  // through the optional and set is never called.
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "sender released" : "set true");
    auto runtime = build_runtime();
    std::optional<ShutdownSignal> signal(std::in_place);
    auto reports = start_waiters(runtime, *signal, 8);
    if (release) {
      // Destroying the signal while eight receivers wait must wake all of them. Their value stays
      // false, yet shutdown_requested() reads true.
      signal.reset();
    } else {
      // set reports true because receivers are subscribed; SetWithoutReceiversStoresNothing shows
      // the false case.
      EXPECT_TRUE(signal->set(true));
    }
    auto woke = on_pool(runtime, collect(std::move(reports)));
    ASSERT_EQ(woke.size(), 8u);
    for (const auto& w : woke) {
      // The value mirrors the last set: true after set(true), and still false when the signal was
      // only dropped.
      EXPECT_EQ(w.value, !release);
      EXPECT_TRUE(w.shutdown_requested);
    }
  }
}

TEST(ShutdownSignal, ChangedCompletesOncePerSetAndEachReceiverLooksForItself) {
  auto runtime = build_runtime();
  ShutdownSignal signal;
  // A fresh subscriber has nothing pending and no shutdown requested.
  auto first = signal.subscribe();
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(first.shutdown_requested());
  EXPECT_TRUE(signal.set(false));  // a change even though the value stays
  // The copy takes first's unseen mark as it stands and from here on tracks it apart from first.
  auto copy = first;
  // A change is pending, so changed() completes at once and marks only first as having seen it.
  on_pool(runtime, first.changed());
  EXPECT_FALSE(first.ready());
  EXPECT_TRUE(copy.ready());  // the copy has not looked yet
  EXPECT_FALSE(first.shutdown_requested());
  // Every set marks every receiver unseen again, so first becomes ready without awaiting.
  EXPECT_TRUE(signal.set(true));
  EXPECT_TRUE(first.ready());
  on_pool(runtime, first.changed());
  EXPECT_TRUE(first.value());
}

// With the only receiver destroyed, set reports false and keeps nothing, so a later subscriber
// still reads false.
TEST(ShutdownSignal, SetWithoutReceiversStoresNothing) {
  ShutdownSignal signal;
  { auto gone = signal.subscribe(); }
  EXPECT_FALSE(signal.set(true));
  EXPECT_FALSE(signal.subscribe().value());
}

// A session task's loop: records until shutdown, then it reports its end.
awaitable<void> run_until_shutdown(ShutdownReceiver shutdown, Receiver<int> records,
                                   Sender<bool> ended) {
  // Each turn races shutdown (index 0) against records. A shutdown win consumes the change through
  // changed(). A false value only marks the change seen and the loop goes round again. A shutdown
  // request, or an empty receive from a closed records channel, ends the loop and reports on
  // ended.
  for (;;) {
    const auto winner = co_await first_ready(shutdown, records);
    if (winner == 0) {
      co_await shutdown.changed();
      if (shutdown.shutdown_requested())
        break;
      continue;
    }
    const auto record = co_await records.receive();
    if (!record)
      break;
  }
  co_await ended.send(true);
}

// A receiver made after a shutdown was set and already consumed must still be ready, so a loop
// started with it ends without waiting.
TEST(ShutdownSignal, ATaskStartedAfterTheShutdownWasSetEndsAtOnce) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "subscribed");
    auto runtime = build_runtime();
    ShutdownSignal signal;  // still held, as while a session tears down
    auto first = signal.subscribe();
    EXPECT_TRUE(signal.set(true));
    on_pool(runtime, first.changed());
    EXPECT_FALSE(first.ready());  // it has looked
    // late is ready even when copied from first, which reads not ready, so a late task cannot miss
    // a shutdown that came before it existed.
    auto late = copied ? first : signal.subscribe();
    EXPECT_TRUE(late.ready());
    auto [record_sender, records] = Channel<int>(1);
    auto [ended_sender, ended] = Channel<bool>(1);
    runtime.spawn_detached(
        run_until_shutdown(std::move(late), std::move(records), std::move(ended_sender)));
    // record_sender stays alive, so only the shutdown can end the loop. first_ready returning 0
    // means ended beat the 2-second timeout.
    const bool ended_at_once = on_pool(runtime, [](Receiver<bool> ended) -> awaitable<bool> {
      Sleep timeout(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
      co_return co_await first_ready(ended, timeout) == 0;
    }(std::move(ended)));
    EXPECT_TRUE(ended_at_once);
  }
}

// Copying the moved-from receiver and then assigning from the live one leaves copy tracking the
// signal like moved.
TEST(ShutdownSignal, CopyingAMovedFromReceiverGivesAnotherOne) {
  ShutdownSignal signal;
  auto receiver = signal.subscribe();
  auto moved = std::move(receiver);
  ShutdownReceiver copy(receiver);  // NOLINT(bugprone-use-after-move)
  copy = moved;
  EXPECT_FALSE(copy.ready());
  EXPECT_TRUE(signal.set(true));
  EXPECT_TRUE(copy.ready());
}

// The copy reads what the receiver's own task writes in changed().
TEST(ShutdownSignal, ReceiverCopiedWhileItsTaskWaitsForChanges) {
  auto runtime = build_runtime();
  ShutdownSignal signal;
  auto shutdown = signal.subscribe();
  auto [done_sender, done] = Channel<bool>(1);
  // The task holds a reference to shutdown, so the copies made on the test thread read the
  // receiver while changed() updates it on a pool thread.
  runtime.spawn_detached([](ShutdownReceiver& shutdown, Sender<bool> done) -> awaitable<void> {
    while (!shutdown.value())
      co_await shutdown.changed();
    co_await done.send(true);
  }(shutdown, std::move(done_sender)));
  // Each of the 2000 set(false) calls is a change the task must consume without ending. Occasional
  // yields let the two threads interleave.
  for (int i = 0; i < 2000; ++i) {
    signal.set(false);
    ShutdownReceiver copy(shutdown);
    if (i % 100 == 0)
      std::this_thread::yield();
  }
  signal.set(true);
  // value_or(false) turns a closed channel into a failed expectation.
  EXPECT_TRUE(on_pool(runtime, done.receive()).value_or(false));
}

}  // namespace
}  // namespace orvane::runtime
