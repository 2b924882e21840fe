/*
 * Benchmarks the runtime's Channel between coroutines on a two-thread io_context, with Asio's
 * concurrent_channel as a reference under the same capacity and threads. It also checks
 * backpressure with a consumer that stalls, and times a session's depth path: a feed sends into a
 * channel, forward_depth_updates applies each record to a locked OrderBook cell, and a separate
 * thread takes the same lock every frame. In each benchmark the consumer side fulfils a
 * std::promise, and the benchmark thread blocks on its future until all records have gone through.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "book/channel_capacities.hpp"
#include "book/order_book.hpp"
#include "book/pressure.hpp"
#include "book/price_levels.hpp"
#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"
#include "state/forwarding.hpp"
#include "state/shared_state.hpp"

namespace {

using boost::asio::awaitable;
using orvane::runtime::Channel;
using orvane::runtime::Receiver;
using orvane::runtime::Sender;

// The depth channel's, the busiest of a session.
constexpr std::size_t CAPACITY = orvane::DEPTH_CHANNEL_CAPACITY;
// Each iteration sends 200,000 records, and items processed is scaled by this count.
constexpr std::int64_t RECORDS_PER_RUN = 200'000;

// An io_context run by exactly two worker threads.
class TwoWorkers {
 public:
  // The threads start in the constructor. Declaration order puts context_ and work_ before
  // threads_, and the guard keeps run() from returning while the queue is empty.
  TwoWorkers() {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { context_.run(); });
  }
  // Resetting the guard lets run() return once the queued work is done; without it the joins would
  // wait forever.
  ~TwoWorkers() {
    work_.reset();
    for (auto& thread : threads_)
      thread.join();
  }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      context_.get_executor()};
  std::vector<std::thread> threads_;
};

awaitable<void> produce(Sender<std::int64_t> sender, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    co_await sender.send(i);
}

struct Consumed {
  std::int64_t records = 0;
  // max_queued is sampled only around stalls, so it stays 0 when stall_every is 0.
  std::size_t max_queued = 0;
};

// Takes everything; with `stall_every` set it pauses 1 ms after that many records.
awaitable<void> consume(Receiver<std::int64_t> receiver, std::int64_t stall_every,
                        std::promise<Consumed> done) {
  Consumed consumed;
  while (auto record = co_await receiver.receive()) {
    benchmark::DoNotOptimize(*record);
    ++consumed.records;
    // With stall_every 500 and 50,000 records, a run makes 100 stalls of 1 ms, so it takes at
    // least about 100 ms.
    if (stall_every > 0 && consumed.records % stall_every == 0) {
      consumed.max_queued = std::max(consumed.max_queued, receiver.queued());
      orvane::runtime::Sleep stall(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(1));
      co_await stall.async_wait_ready(boost::asio::use_awaitable);
      // Sampling again after the sleep shows how far the producer refilled the queue during the
      // stall.
      consumed.max_queued = std::max(consumed.max_queued, receiver.queued());
    }
  }
  // The promise is fulfilled only after receive() has yielded no value, so run_through's get()
  // returns after the last record.
  done.set_value(consumed);
}

Consumed run_through(boost::asio::io_context& context, std::int64_t records,
                     std::int64_t stall_every) {
  // The channel is bounded at the depth channel's capacity, so send() waits once the queue is
  // full.
  auto [sender, receiver] = Channel<std::int64_t>(CAPACITY);
  std::promise<Consumed> done;
  auto consumed = done.get_future();
  boost::asio::co_spawn(context, consume(std::move(receiver), stall_every, std::move(done)),
                        boost::asio::detached);
  boost::asio::co_spawn(context, produce(std::move(sender), records), boost::asio::detached);
  // Only the benchmark thread blocks here; the two workers keep running both coroutines.
  return consumed.get();
}

// ru_maxrss is the peak resident size, in kB on Linux. A peak never falls, so differences show
// only new peaks.
long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One producer, one consumer, two worker threads, the depth channel's capacity.
void BM_ChannelSendReceive(benchmark::State& state) {
  TwoWorkers workers;
  for (auto _ : state) {
    auto consumed = run_through(workers.context(), RECORDS_PER_RUN, 0);
    benchmark::DoNotOptimize(consumed.records);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS_PER_RUN);
}
// Real time is used because the work runs on the worker threads, while the benchmark thread mostly
// waits.
BENCHMARK(BM_ChannelSendReceive)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference in the same run: Asio's own thread-safe channel, same capacity and threads.
using AsioChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::int64_t)>;

awaitable<void> produce_asio(std::shared_ptr<AsioChannel> channel, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    co_await channel->async_send(boost::system::error_code{}, i, boost::asio::use_awaitable);
  }
  // close() is what ends consume_asio's loop, through the error checked after each receive.
  channel->close();
}

awaitable<void> consume_asio(std::shared_ptr<AsioChannel> channel, std::promise<void> done) {
  for (;;) {
    auto [error, record] =
        co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error)
      break;
    benchmark::DoNotOptimize(record);
  }
  done.set_value();
}

void BM_ChannelSendReceive_AsioConcurrentChannel(benchmark::State& state) {
  TwoWorkers workers;
  for (auto _ : state) {
    // Each iteration gets a new channel because the previous one was closed. The shared_ptr keeps
    // it alive for both coroutines.
    auto channel = std::make_shared<AsioChannel>(workers.context(), CAPACITY);
    std::promise<void> done;
    auto consumed = done.get_future();
    boost::asio::co_spawn(workers.context(), consume_asio(channel, std::move(done)),
                          boost::asio::detached);
    boost::asio::co_spawn(workers.context(), produce_asio(channel, RECORDS_PER_RUN),
                          boost::asio::detached);
    consumed.wait();
  }
  state.SetItemsProcessed(state.iterations() * RECORDS_PER_RUN);
}
BENCHMARK(BM_ChannelSendReceive_AsioConcurrentChannel)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A consumer that stalls 1 ms every 500 records: the producer waits, the queue stays at
// its capacity and memory stays flat however far the producer could run ahead.
void BM_ChannelStalledConsumer(benchmark::State& state) {
  TwoWorkers workers;
  constexpr std::int64_t records = 50'000;
  const long rss_before = max_rss_kb();
  std::size_t max_queued = 0;
  for (auto _ : state) {
    // The reported figure is the largest queue depth seen across all iterations.
    max_queued = std::max(max_queued, run_through(workers.context(), records, 500).max_queued);
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["max_queued"] = static_cast<double>(max_queued);
  // This is the growth of peak RSS over the whole benchmark, not per iteration.
  state.counters["rss_growth_kb"] = static_cast<double>(max_rss_kb() - rss_before);
}
BENCHMARK(BM_ChannelStalledConsumer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The depth path of a session: a feed sends updates into the depth channel, the depth
// task applies each under the book lock, and a frame takes the lock every 100 ms,
// aggregating both sides and holding the book for FRAME_HOLD as drawing does.
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(100);
constexpr auto FRAME_HOLD = std::chrono::milliseconds(5);
constexpr std::int64_t UPDATES_PER_RUN = 3'000'000;

std::vector<orvane::DepthRecord> contended_depth_stream() {
  std::vector<orvane::DepthRecord> stream;
  // A linear congruential generator with a fixed seed makes the 4096 records the same on every
  // run.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  const char* exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  for (int i = 0; i < 4096; ++i) {
    // A roll of 0..6 gives Update, 7..8 Insert and 9 Delete, the same 70/20/10 mix as book_bench.
    const auto roll = next() % 10;
    const auto op = roll < 7   ? orvane::BookOperation::Update
                    : roll < 9 ? orvane::BookOperation::Insert
                               : orvane::BookOperation::Delete;
    const auto side = next() % 2 == 0 ? orvane::BookSide::Bid : orvane::BookSide::Ask;
    // Braced initializers evaluate left to right, so the five next() calls always fill the fields
    // in this order. Prices run 100.00..103.99, sizes 1..1000 and positions 0..39.
    stream.push_back(orvane::DepthUpdate{exchanges[next() % 5],
                                         100.0 + static_cast<double>(next() % 400) / 100.0,
                                         static_cast<std::int64_t>(next() % 1000 + 1),
                                         static_cast<std::int32_t>(next() % 40), side, op});
  }
  return stream;
}

awaitable<void> feed_depth(Sender<orvane::DepthRecord> sender,
                           const std::vector<orvane::DepthRecord>& stream, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    // The 4096-record stream repeats until count records have been sent.
    co_await sender.send(stream[static_cast<std::size_t>(i) % stream.size()]);
  }
}

void BM_DepthForwarding(benchmark::State& state) {
  TwoWorkers workers;
  const auto stream = contended_depth_stream();
  for (auto _ : state) {
    auto book = orvane::make_cell<orvane::OrderBook>("ABAT");
    auto [sender, receiver] = Channel<orvane::DepthRecord>(CAPACITY);
    std::promise<void> done;
    auto applied = done.get_future();
    // The completion handler fulfils the promise whether the forwarder ends normally or by
    // exception; the exception itself is dropped.
    boost::asio::co_spawn(workers.context(),
                          orvane::forward_depth_updates(std::move(receiver), book),
                          [&done](std::exception_ptr) { done.set_value(); });
    std::atomic<bool> running{true};
    std::thread frames([&] {
      orvane::PressureTracker pressure;
      while (running.load()) {
        std::this_thread::sleep_for(FRAME_INTERVAL);
        // The lock is held through both aggregations, the pressure update and the FRAME_HOLD
        // sleep, so the depth task is shut out for at least 5 ms in every 100 ms.
        std::lock_guard lock(book->mutex);
        auto bids = orvane::aggregate_levels(book->value.bids(), 10, true);
        auto asks = orvane::aggregate_levels(book->value.asks(), 10, false);
        benchmark::DoNotOptimize(pressure.update(bids, asks, book->value.best_bid()));
        std::this_thread::sleep_for(FRAME_HOLD);
      }
    });
    boost::asio::co_spawn(workers.context(), feed_depth(std::move(sender), stream, UPDATES_PER_RUN),
                          boost::asio::detached);
    // The frame thread is stopped only after the forwarder finishes, and may take up to one
    // interval plus one hold to notice.
    applied.wait();
    running.store(false);
    frames.join();
    // Every sent update must be counted by the book; otherwise the run is flagged as an error.
    if (book->value.update_count() != static_cast<std::uint64_t>(UPDATES_PER_RUN)) {
      state.SkipWithError("updates were lost");
    }
  }
  state.SetItemsProcessed(state.iterations() * UPDATES_PER_RUN);
}
BENCHMARK(BM_DepthForwarding)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
