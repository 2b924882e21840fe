/*
 * Benchmarks the order book's depth-update path and the level and pressure computations that read
 * it. depth_stream builds one fixed pseudo-random update sequence. apply_stream fills every
 * position of both sides, then feeds that sequence, cycling it, to either OrderBook or a
 * std::unordered_map pair driven by the same apply_depth_update rule, so the two timings see
 * identical input. bid_side builds a single side for aggregate_levels at 50 and 1000 rows.
 * PressureTracker::update runs over eight prebuilt snapshots in turn.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "book/depth_rules.hpp"
#include "book/order_book.hpp"
#include "book/pressure.hpp"
#include "book/price_levels.hpp"

namespace {

using namespace orvane;

constexpr std::array<const char*, 10> EXCHANGES = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX",
                                                   "MEMX", "NYSE", "BYX",  "EDGA", "AMEX"};
constexpr std::int32_t POSITIONS_PER_SIDE = 40;
constexpr std::size_t STREAM_LENGTH = 4096;  // a power of two, cycled by mask

// About what a busy feed sends: 70% updates, 20% inserts, 10% deletes over 2 x 40 positions.
std::vector<DepthUpdate> depth_stream() {
  // The fixed seed makes every call return the same 4096 updates, so both book benchmarks replay
  // identical input.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::int32_t> position(0, POSITIONS_PER_SIDE - 1);
  std::uniform_int_distribution<std::size_t> exchange(0, EXCHANGES.size() - 1);
  std::uniform_int_distribution<std::int64_t> lots(1, 50);
  std::vector<DepthUpdate> stream;
  stream.reserve(STREAM_LENGTH);
  for (std::size_t i = 0; i < STREAM_LENGTH; ++i) {
    const int kind = percent(rng);
    // kind is 0..99: values 0..69 give Update, 70..89 Insert and 90..99 Delete.
    const auto operation = kind < 70   ? BookOperation::Update
                           : kind < 90 ? BookOperation::Insert
                                       : BookOperation::Delete;
    const auto side = percent(rng) < 50 ? BookSide::Bid : BookSide::Ask;
    const std::int32_t at = position(rng);
    // Integer division groups three positions per price: at = 7 gives 7 / 3 = 2, an offset of
    // 0.02, so a bid of 99.98 or an ask of 100.03.
    const double offset = 0.01 * (at / 3);
    stream.push_back(DepthUpdate{EXCHANGES[exchange(rng)],
                                 side == BookSide::Bid ? 100.00 - offset : 100.01 + offset,
                                 100 * lots(rng), at, side, operation});
  }
  return stream;
}

// The same rows under std::unordered_map, for the reference figure.
struct StdUnorderedMapBook {
  // Both maps are keyed by position. update_count stands in for OrderBook::update_count so
  // DoNotOptimize has something to hold on to.
  std::unordered_map<std::int32_t, BookEntry> bids, asks;
  std::uint64_t update_count = 0;

  void apply(DepthUpdate update) {
    apply_depth_update(bids, asks, update);
    ++update_count;
  }
};

// Book can be any type with an apply(DepthUpdate) member.
template <class Book>
void apply_stream(benchmark::State& state, Book& book) {
  const std::vector<DepthUpdate> stream = depth_stream();
  // Start from a full book so the updates meet the rows they name.
  for (std::int32_t at = 0; at < POSITIONS_PER_SIDE; ++at) {
    // Each position gets one bid and one ask row, so the updates and deletes in the stream meet
    // existing rows.
    book.apply(DepthUpdate{"NSDQ", 100.00, 100, at, BookSide::Bid, BookOperation::Insert});
    book.apply(DepthUpdate{"NSDQ", 100.01, 100, at, BookSide::Ask, BookOperation::Insert});
  }
  std::size_t next = 0;
  for (auto _ : state) {
    book.apply(stream[next]);
    // The mask wraps 4095 back to 0 and visits every entry only because STREAM_LENGTH is a power
    // of two.
    next = (next + 1) & (STREAM_LENGTH - 1);
  }
  // Each iteration applies exactly one update.
  state.SetItemsProcessed(state.iterations());
}

void BM_OrderBookApply(benchmark::State& state) {
  OrderBook book("BENCH");
  apply_stream(state, book);
  benchmark::DoNotOptimize(book.update_count());
}
BENCHMARK(BM_OrderBookApply);

void BM_OrderBookApply_StdUnorderedMap(benchmark::State& state) {
  StdUnorderedMapBook book;
  apply_stream(state, book);
  benchmark::DoNotOptimize(book.update_count);
}
BENCHMARK(BM_OrderBookApply_StdUnorderedMap);

// One side of `rows` rows spread evenly over rows x 15 / 50 prices (15 for 50 rows).
BookSideMap bid_side(std::int32_t rows) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> exchange(0, EXCHANGES.size() - 1);
  std::uniform_int_distribution<std::int64_t> lots(1, 50);
  // 50 rows give 15 prices and 1000 rows give 300. For 3 rows the product is 0, and max lifts it
  // to 1 so the modulo at the insert never divides by zero.
  const std::int32_t prices = std::max(1, rows * 15 / 50);
  BookSideMap side;
  for (std::int32_t at = 0; at < rows; ++at) {
    side.insert_or_assign(
        at, BookEntry{EXCHANGES[exchange(rng)], 100.00 - 0.01 * (at % prices), 100 * lots(rng)});
  }
  return side;
}

void BM_AggregateLevels(benchmark::State& state) {
  const BookSideMap side = bid_side(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) {
    // true is the flag the frame thread in the runtime benchmark passes for the bid side.
    benchmark::DoNotOptimize(aggregate_levels(side, 10, true));
  }
}
BENCHMARK(BM_AggregateLevels)->Arg(50)->Arg(1000);

void BM_PressureUpdate(benchmark::State& state) {
  constexpr std::size_t samples = 8;
  std::mt19937_64 rng(13);
  std::uniform_int_distribution<std::int64_t> size(100, 5000);
  std::array<std::vector<PriceLevel>, samples> bids, asks;
  std::array<std::optional<double>, samples> best_bids;
  for (std::size_t s = 0; s < samples; ++s) {
    for (int i = 0; i < 20; ++i) {
      bids[s].push_back({100.00 - 0.01 * i, size(rng), {}});
      asks[s].push_back({100.01 + 0.01 * i, size(rng), {}});
    }
    // s % 3 cycles the best bid through 100.00, 100.01 and 100.02, so consecutive updates see a
    // changing best bid.
    best_bids[s] = 100.00 + 0.01 * static_cast<double>(s % 3);
  }
  PressureTracker tracker;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.update(bids[next], asks[next], best_bids[next]));
    // The eight snapshots are used in turn, repeating.
    next = (next + 1) % samples;
  }
}
BENCHMARK(BM_PressureUpdate);

}  // namespace
