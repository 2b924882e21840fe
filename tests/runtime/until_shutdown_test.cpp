/*
 * Tests the helpers that race work against a ShutdownReceiver: race_with_shutdown,
 * pause_unless_shutdown, unless_shutdown for a single operation, reconnect_until_shutdown for a
 * loop of passes with a delay before each reconnect, and receive_until_shutdown for a loop over a
 * link's arrival sides with a read time-out. A shutdown here is set(true) or a dropped signal,
 * whether or not its change was already seen. A set(false) is consumed without ending anything.
 * later() drives the signal from a separate thread after a delay. ScriptedPasses and ChannelLink
 * record what each loop did so the tests can check counts and order.
 */
#include "runtime/until_shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/receive_loop.hpp"
#include "runtime/reconnect.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::build_runtime;
using testing::on_pool;

// Sets the signal's value, or drops the signal, after a moment on a thread of its own.
std::jthread later(std::optional<ShutdownSignal>& signal, std::optional<bool> value,
                   Clock::duration after = 20ms) {
  // The thread captures the optional by reference, so the caller must keep the optional alive
  // until the returned jthread joins. Each test declares its setter after its signal, so the
  // setter joins first.
  return std::jthread([&signal, value, after] {
    std::this_thread::sleep_for(after);
    // A value calls set. No value destroys the signal, which receivers see as a shutdown.
    if (value)
      signal->set(*value);
    else
      signal.reset();
  });
}

// SetTrueAndSeen consumes the change through changed() before racing. It checks that shutdown is
// read from the signal's state, not only from an unseen change.
enum class Shutdown { SetTrue, SenderGone, SetTrueAndSeen };

TEST(RaceWithShutdown, TheValueTrueOrAGoneSenderWinsOverAReadySideAndTakesNothing) {
  auto runtime = build_runtime();
  for (const auto how : {Shutdown::SetTrue, Shutdown::SenderGone, Shutdown::SetTrueAndSeen}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::optional<ShutdownSignal> signal(std::in_place);
    auto shutdown = signal->subscribe();
    if (how == Shutdown::SenderGone)
      signal.reset();
    else
      signal->set(true);
    // A record is already queued when the race starts, yet the shutdown side must win. queued()
    // staying at 1 shows the receiving side took nothing.
    on_pool(runtime, [](ShutdownReceiver& shutdown, Shutdown how) -> awaitable<void> {
      if (how == Shutdown::SetTrueAndSeen)
        co_await shutdown.changed();  // nothing new is left to see, yet it is shutdown
      auto [sender, receiver] = Channel<int>(1);
      co_await sender.send(7);
      const auto raced = co_await race_with_shutdown(shutdown, receiver);
      EXPECT_TRUE(raced.shutdown);
      EXPECT_EQ(receiver.queued(), 1u);
    }(shutdown, how));
  }
}

// The setter writes false after 20ms. The 200ms pause consumes that change, keeps waiting to its
// end without reporting a shutdown, and leaves the receiver not ready.
TEST(RaceWithShutdown, AChangeBackToFalseIsMarkedSeenAndTheWaitGoesOn) {
  auto runtime = build_runtime();
  std::optional<ShutdownSignal> signal(std::in_place);
  auto shutdown = signal->subscribe();
  const auto setter = later(signal, false);
  on_pool(runtime, [](ShutdownReceiver& shutdown) -> awaitable<void> {
    const auto raced = co_await pause_unless_shutdown(shutdown, 200ms);
    EXPECT_FALSE(raced.shutdown);
    EXPECT_FALSE(shutdown.ready());
  }(shutdown));
}

TEST(RaceWithShutdown, AnOperationRacedAgainstShutdownGivesItsResultOrNothing) {
  auto runtime = build_runtime();
  std::optional<ShutdownSignal> signal(std::in_place);
  auto shutdown = signal->subscribe();
  // slow takes 30ms. The first call sees no shutdown and gives 5. For the second call, true is set
  // at 5ms, well inside the 30ms, so unless_shutdown gives nullopt.
  auto slow = []() -> awaitable<int> {
    Sleep pause(co_await boost::asio::this_coro::executor, 30ms);
    co_await pause.async_wait_ready(boost::asio::use_awaitable);
    co_return 5;
  };
  EXPECT_EQ(on_pool(runtime, unless_shutdown(shutdown, slow())), 5);
  const auto setter = later(signal, true, 5ms);
  EXPECT_EQ(on_pool(runtime, unless_shutdown(shutdown, slow())), std::nullopt);
}

// Passes that follow a script and count what the loop did around them.
struct ScriptedPasses {
  // One AfterPass per pass, in order. at() throws if the loop runs more passes than scripted,
  // which fails the test.
  std::vector<AfterPass> script;
  // Number of passes run so far, which is also the index of the next script entry.
  std::size_t passes = 0;
  // Counts calls to the line callback given to the loop.
  std::size_t lines = 0;

  awaitable<AfterPass> pass() { co_return script.at(passes++); }
};

TEST(ReconnectUntilShutdown, PausesAndWritesItsLineOnlyWhenAPassAsksToReconnect) {
  auto runtime = build_runtime();
  ShutdownSignal signal;
  auto shutdown = signal.subscribe();
  // Three passes run. Only the first asks to reconnect, so the 50ms pause and the line callback
  // happen once, and End finishes the task ByPass.
  ScriptedPasses passes{.script = {AfterPass::Reconnect, AfterPass::NextPass, AfterPass::End}};
  const auto started = Clock::now();
  const auto ended =
      on_pool(runtime, reconnect_until_shutdown(
                           shutdown, 50ms, [&] { return passes.pass(); }, [&] { ++passes.lines; }));
  EXPECT_EQ(ended, TaskEnd::ByPass);
  EXPECT_EQ(passes.passes, 3u);
  EXPECT_EQ(passes.lines, 1u);
  // The single reconnect delay must have been waited out in full.
  EXPECT_GE(Clock::now() - started, 50ms);
}

TEST(ReconnectUntilShutdown, ShutdownEndsItBeforeAPassOrDuringTheDelayButAFalseOneDoesNot) {
  struct Case {
    const char* name;
    bool before;                 // shutdown requested before the first pass
    std::optional<bool> during;  // set during the delay (nothing: the sender goes)
    TaskEnd ended;
    std::size_t passes;
  };
  // With before set, during is never used. A shutdown before any pass runs no pass and writes no
  // line.
  const Case cases[] = {
      {"requested before", true, true, TaskEnd::ShutdownBeforePass, 0},
      {"set true during the delay", false, true, TaskEnd::ShutdownDuringDelay, 1},
      {"sender gone during the delay", false, std::nullopt, TaskEnd::ShutdownDuringDelay, 1},
      {"set false during the delay", false, false, TaskEnd::ByPass, 2},
  };
  auto runtime = build_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ShutdownSignal> signal(std::in_place);
    auto shutdown = signal->subscribe();
    std::jthread setter;
    if (c.before)
      signal->set(true);
    else
      setter = later(signal, c.during);
    ScriptedPasses passes{.script = {AfterPass::Reconnect, AfterPass::End}};
    // When false is written, a 200ms delay lets the loop consume the change, wait out the delay
    // and run the second pass. In the shutdown cases the one-hour delay ends only if the shutdown
    // interrupts it.
    const auto delay = c.during == false ? 200ms : 1h;
    const auto ended = on_pool(
        runtime, reconnect_until_shutdown(
                     shutdown, delay, [&] { return passes.pass(); }, [&] { ++passes.lines; }));
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(passes.passes, c.passes);
    // The line is written once per reconnect, before the delay, so a shutdown during the delay
    // still leaves one line.
    EXPECT_EQ(passes.lines, c.passes == 0 ? 0u : 1u);
  }
}

// A link over two channels that records what it took, stops at a given record, and
// raises `shutdown_after` once two time-outs have passed with nothing taken.
struct ChannelLink {
  Receiver<int>& first;
  Receiver<int>& second;
  int stop_at = -1;
  ShutdownSignal* shutdown_after = nullptr;
  std::size_t waits = 0;
  std::vector<int> taken{};

  Flow before_wait() {
    ++waits;
    // Each record taken is preceded by one wait. After the records run out, waits taken+1 and
    // taken+2 end by time-out. Wait taken+3 sets true before waiting, so the loop ends by
    // shutdown. With four records, waits five and six time out and wait seven raises it.
    if (shutdown_after && waits == taken.size() + 3)
      shutdown_after->set(true);
    return Flow::Continue;
  }
  // Index 0 is first and index 1 is second, the same numbering take() receives as side.
  auto arrivals() { return std::tie(first, second); }
  awaitable<Flow> take(std::size_t side) {
    // An empty receive is recorded as 0.
    const auto record = co_await (side == 0 ? first : second).receive();
    taken.push_back(record.value_or(0));
    // Stop only when the record equals stop_at; the default -1 matches none of the records sent.
    co_return record == stop_at ? Flow::Stop : Flow::Continue;
  }
};

TEST(ReceiveUntilShutdown, TakesSidesInOrderLooksAgainAfterATimeOutAndEndsByStopOrShutdown) {
  auto runtime = build_runtime();
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped by the link" : "ended by shutdown");
    std::optional<ShutdownSignal> signal(std::in_place);
    auto shutdown = signal->subscribe();
    auto [first_tx, first_rx] = Channel<int>(4);
    auto [second_tx, second_rx] = Channel<int>(4);
    ChannelLink link{.first = first_rx,
                     .second = second_rx,
                     .stop_at = stop ? 3 : -1,
                     .shutdown_after = stop ? nullptr : &*signal};
    const auto end = on_pool(runtime,
                             [](ShutdownReceiver& shutdown, ChannelLink& link, Sender<int>& first,
                                Sender<int>& second) -> awaitable<ReceiveEnd> {
                               // 2 goes to second before anything reaches first, yet first is
                               // taken first: side order, not arrival order, picks the winner.
                               co_await second.send(2);
                               co_await first.send(1);
                               co_await first.send(3);
                               co_await first.send(4);
                               co_return co_await receive_until_shutdown(shutdown, link, 10ms);
                             }(shutdown, link, first_tx, second_tx));
    EXPECT_EQ(end, stop ? ReceiveEnd::Stopped : ReceiveEnd::Shutdown);
    if (stop) {
      // The first side wins while it has records; what the stop left stays queued.
      EXPECT_EQ(link.taken, (std::vector<int>{1, 3}));
      EXPECT_EQ(first_rx.queued() + second_rx.queued(), 2u);
    } else {
      EXPECT_EQ(link.taken, (std::vector<int>{1, 3, 4, 2}));
      EXPECT_EQ(link.waits, link.taken.size() + 3);  // two time-outs only looked again
    }
  }
}

// The read time-out is one deadline raced on every pass: losing races to records that
// arrive while the loop waits must not keep it from coming once they stop.
TEST(ReceiveUntilShutdown, ATimeOutThatLostRacesToArrivalsStillComes) {
  auto runtime = build_runtime();
  ShutdownSignal signal;
  auto shutdown = signal.subscribe();
  auto [first_tx, first_rx] = Channel<int>(4);
  auto [second_tx, second_rx] = Channel<int>(4);
  ChannelLink link{.first = first_rx, .second = second_rx, .shutdown_after = &signal};
  const auto end = on_pool(runtime,
                           [](ShutdownReceiver& shutdown, ChannelLink& link,
                              Sender<int>& first) -> awaitable<ReceiveEnd> {
                             const auto executor = co_await boost::asio::this_coro::executor;
                             // Records come while the loop waits, each one well inside the
                             // time-out.
                             boost::asio::co_spawn(
                                 executor,
                                 [](Sender<int>& first) -> awaitable<void> {
                                   // Records come every 5ms, far inside the 100ms time-out, on a
                                   // task of their own.
                                   for (int record = 1; record <= 5; ++record) {
                                     Sleep gap(co_await boost::asio::this_coro::executor, 5ms);
                                     co_await gap.async_wait_ready(boost::asio::use_awaitable);
                                     co_await first.send(record);
                                   }
                                 }(first),
                                 boost::asio::detached);
                             co_return co_await receive_until_shutdown(shutdown, link, 100ms);
                           }(shutdown, link, first_tx));
  EXPECT_EQ(end, ReceiveEnd::Shutdown);
  EXPECT_EQ(link.taken, (std::vector<int>{1, 2, 3, 4, 5}));
  // Eight waits: five that each took a record, two time-outs, and the one that raised shutdown. No
  // extra time-out was counted while records kept arriving.
  EXPECT_EQ(link.waits, link.taken.size() + 3);
}

}  // namespace
}  // namespace orvane::runtime
