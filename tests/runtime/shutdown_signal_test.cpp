#include "runtime/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::on_pool;

struct Woke {
  bool value;
  bool shutdown_requested;
};

// Starts `count` tasks that wait for a change and report what they saw.
Receiver<Woke> start_waiters(Runtime& runtime, const ShutdownSignal& signal, int count) {
  auto [sender, receiver] = Channel<Woke>(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    runtime.spawn_detached([](ShutdownReceiver shutdown, Sender<Woke> report) -> awaitable<void> {
      co_await shutdown.changed();
      co_await report.send({shutdown.value(), shutdown.shutdown_requested()});
    }(signal.subscribe(), sender.clone()));
  }
  return std::move(receiver);
}

awaitable<std::vector<Woke>> collect(Receiver<Woke> reports) {
  std::vector<Woke> woke;
  while (auto report = co_await reports.receive())
    woke.push_back(*report);
  co_return woke;
}

// Setting true and releasing the sender both wake every waiter as a shutdown; only the
// first leaves the value true.
TEST(ShutdownSignal, SettingTrueOrReleasingTheSenderWakesEveryWaitingReceiver) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "sender released" : "set true");
    auto runtime = build_runtime();
    std::optional<ShutdownSignal> signal(std::in_place);
    auto reports = start_waiters(runtime, *signal, 8);
    if (release) {
      signal.reset();
    } else {
      EXPECT_TRUE(signal->set(true));
    }
    auto woke = on_pool(runtime, collect(std::move(reports)));
    ASSERT_EQ(woke.size(), 8u);
    for (const auto& w : woke) {
      EXPECT_EQ(w.value, !release);
      EXPECT_TRUE(w.shutdown_requested);
    }
  }
}

TEST(ShutdownSignal, ChangedCompletesOncePerSetAndEachReceiverLooksForItself) {
  auto runtime = build_runtime();
  ShutdownSignal signal;
  auto first = signal.subscribe();
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(first.shutdown_requested());
  EXPECT_TRUE(signal.set(false));  // a change even though the value stays
  auto copy = first;
  on_pool(runtime, first.changed());
  EXPECT_FALSE(first.ready());
  EXPECT_TRUE(copy.ready());  // the copy has not looked yet
  EXPECT_FALSE(first.shutdown_requested());
  EXPECT_TRUE(signal.set(true));
  EXPECT_TRUE(first.ready());
  on_pool(runtime, first.changed());
  EXPECT_TRUE(first.value());
}

TEST(ShutdownSignal, SetWithoutReceiversStoresNothing) {
  ShutdownSignal signal;
  { auto gone = signal.subscribe(); }
  EXPECT_FALSE(signal.set(true));
  EXPECT_FALSE(signal.subscribe().value());
}

}  // namespace
}  // namespace orvane::runtime
