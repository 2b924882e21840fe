// Asio's per-operation cancellation of runtime waits, raced against their own wake-up:
// a task parked in a send or a receive is woken by its peer while the other side of its
// `||` or parallel_group completes and cancels it. Run under the sanitizers with
// ORVANE_STRESS_ROUNDS=20000 by scripts/test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using testing::build_runtime;
using testing::on_pool;

int stress_rounds() {
  const char* rounds = std::getenv("ORVANE_STRESS_ROUNDS");
  return rounds ? std::stoi(rounds) : 2000;
}

awaitable<void> pause(std::chrono::milliseconds duration) {
  Sleep timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait_ready(use_awaitable);
}

TEST(Cancellation, AParkedSendThatTimesOutHandsItsRecordBack) {
  auto runtime = build_runtime();
  on_pool(runtime, []() -> awaitable<void> {
    namespace experimental = boost::asio::experimental;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = Channel<std::string>(1);
    co_await sender.send("queued");
    auto [order, send_failure, sent, timeout_failure] =
        co_await experimental::make_parallel_group(
            boost::asio::co_spawn(executor, sender.send("parked"), boost::asio::deferred),
            boost::asio::co_spawn(executor, pause(std::chrono::milliseconds(5)),
                                  boost::asio::deferred))
            .async_wait(experimental::wait_for_one(), use_awaitable);
    EXPECT_EQ(order[0], 1u);
    EXPECT_FALSE(send_failure);
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      EXPECT_EQ(sent.error(), "parked");
    }
    EXPECT_EQ(receiver.queued(), 1u);
  }());
}

// Each round's cancelling side is a signal, handed to the peer, which wakes the
// cancelled wait and sets the signal, in either order.
using Signals = Channel<ShutdownSignal>;

awaitable<ShutdownReceiver> hand_over_signal(Sender<ShutdownSignal>& signals) {
  ShutdownSignal signal;
  auto cancel = signal.subscribe();
  co_await signals.send(std::move(signal));
  co_return cancel;
}

// Sends one record a round on a full channel, through a parallel_group with the round's
// signal. A record handed back is sent again, so every round's record arrives in order.
awaitable<void> send_against_cancellation(Sender<int> records, Sender<ShutdownSignal> signals,
                                          int rounds) {
  namespace experimental = boost::asio::experimental;
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await records.send(-1);  // fills the channel
  for (int round = 0; round < rounds; ++round) {
    auto cancel = co_await hand_over_signal(signals);
    auto [order, send_failure, sent, cancel_failure] =
        co_await experimental::make_parallel_group(
            boost::asio::co_spawn(executor, records.send(round), boost::asio::deferred),
            boost::asio::co_spawn(executor, cancel.changed(), boost::asio::deferred))
            .async_wait(experimental::wait_for_one(), use_awaitable);
    EXPECT_FALSE(send_failure);
    if (!sent) {
      EXPECT_EQ(sent.error(), round);
      const auto again = co_await records.send(round);
      EXPECT_TRUE(again.has_value());
    }
  }
}

// The peer of the sends: takes one record and sets the round's signal. Counts the
// records that came in order, the filler included.
awaitable<int> take_and_cancel(Receiver<int> records, Receiver<ShutdownSignal> signals) {
  int next = -1;
  int in_order = 0;
  while (auto signal = co_await signals.receive()) {
    if (next % 2 == 0)
      signal->set(true);
    const auto record = co_await records.receive();
    in_order += record == next ? 1 : 0;
    ++next;
    signal->set(true);
  }
  const auto last = co_await records.receive();
  in_order += last == next ? 1 : 0;
  co_return in_order;
}

TEST(Cancellation, SendsCancelledAsTheyAreWokenLoseNoRecord) {
  auto runtime = build_runtime();
  const int rounds = stress_rounds();
  auto [record_sender, records] = Channel<int>(1);
  auto [signal_sender, signals] = Signals(1);
  auto [report_sender, report] = Channel<int>(1);
  runtime.spawn_detached([](Receiver<int> records, Receiver<ShutdownSignal> signals,
                            Sender<int> report) -> awaitable<void> {
    co_await report.send(co_await take_and_cancel(std::move(records), std::move(signals)));
  }(std::move(records), std::move(signals), std::move(report_sender)));
  on_pool(runtime,
          send_against_cancellation(std::move(record_sender), std::move(signal_sender), rounds));
  EXPECT_EQ(on_pool(runtime, report.receive()), rounds + 1);
}

// Receives one record a round through `||` with the round's signal; a receive that lost
// took nothing, so the record is still there.
awaitable<int> receive_against_cancellation(Receiver<int> records, Sender<ShutdownSignal> signals,
                                            int rounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  int in_order = 0;
  for (int round = 0; round < rounds; ++round) {
    auto cancel = co_await hand_over_signal(signals);
    auto winner = co_await (records.receive() || cancel.changed());
    std::optional<int> record;
    if (winner.index() == 0) {
      record = std::get<0>(winner);
    } else {
      // A record lost with the cancelled receive would leave nothing to wait for.
      Sleep lost(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
      if (co_await first_ready(records, lost) == 1)
        break;
      record = co_await records.receive();
    }
    in_order += record == round ? 1 : 0;
  }
  co_return in_order;
}

awaitable<void> send_and_cancel(Sender<int> records, Receiver<ShutdownSignal> signals) {
  for (int round = 0;; ++round) {
    auto signal = co_await signals.receive();
    if (!signal)
      break;
    if (round % 2 == 0)
      signal->set(true);
    co_await records.send(round);
    signal->set(true);
  }
}

TEST(Cancellation, ReceivesCancelledAsTheyAreWokenTakeNothing) {
  auto runtime = build_runtime();
  const int rounds = stress_rounds();
  auto [record_sender, records] = Channel<int>(1);
  auto [signal_sender, signals] = Signals(1);
  runtime.spawn_detached(send_and_cancel(std::move(record_sender), std::move(signals)));
  EXPECT_EQ(on_pool(runtime, receive_against_cancellation(std::move(records),
                                                          std::move(signal_sender), rounds)),
            rounds);
}

}  // namespace
}  // namespace orvane::runtime
