/*
 * Benchmarks drawing one terminal frame of a busy session against a formatting-only reference of
 * the same text. BusySession fills the shared state once per benchmark. BM_DrawFrame changes one
 * book size and then redraws the whole 200x60 buffer on each iteration. The reference folds the
 * price levels once before timing, so each of its iterations only formats rows with snprintf.
 */
#include <algorithm>
#include <array>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "book/price_levels.hpp"
#include "state/shared_state.hpp"
#include "tui/frame.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/ui_context.hpp"

namespace {

using namespace orvane;

constexpr int FRAME_WIDTH = 200;
constexpr int FRAME_HEIGHT = 60;
// Positions 0 to 499 cycle over 150 prices, so rows share prices: at=0 and at=150 both bid 100.00,
// which gives the aggregation real folding to do.
constexpr std::int32_t ROWS_PER_SIDE = 500;
constexpr std::size_t DISPLAY_DEPTH = 40;
constexpr std::array<const char*, 6> SESSION_EXCHANGES = {"NSDQ", "ARCA", "EDGX",
                                                          "BATS", "IEX",  "MEMX"};

// A busy session: 2 x 500 book rows over 150 prices a side, a full tape and a full chart.
struct BusySession {
  SharedState state = new_shared_state("AAPL", DisplayDefaults{});
  UiContext context;

  BusySession() {
    std::setlocale(LC_ALL, "C.UTF-8");
    state.connected = make_flag(true);
    state.display_depth->store(DISPLAY_DEPTH);
    state.show_chart->store(true);
    state.luld_enabled->store(true);
    state.luld_connected->store(true);
    // The fixed seed gives every run the same sizes and exchanges, so timings compare across runs.
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<std::int64_t> lots(1, 50);
    std::uniform_int_distribution<std::size_t> exchange(0, SESSION_EXCHANGES.size() - 1);
    OrderBook& book = state.book->value;
    for (std::int32_t at = 0; at < ROWS_PER_SIDE; ++at) {
      // For example, at=151 gives a step of 0.01, a bid at 99.99 and an ask at 100.02, which keeps
      // a one-cent spread between 100.00 and 100.01.
      const double step = 0.01 * (at % 150);
      book.apply(DepthUpdate{SESSION_EXCHANGES[exchange(rng)], 100.00 - step, 100 * lots(rng), at,
                             BookSide::Bid, BookOperation::Insert});
      book.apply(DepthUpdate{SESSION_EXCHANGES[exchange(rng)], 100.01 + step, 100 * lots(rng), at,
                             BookSide::Ask, BookOperation::Insert});
    }
    // Fills the history to capacity with prices that cycle through 17 values from 100.00 to
    // 100.80.
    for (std::size_t i = 0; i < PRICE_HISTORY_CAPACITY; ++i) {
      state.price_history->value.push_back(100.0 + 0.05 * static_cast<double>(i % 17));
    }
    for (std::size_t i = 0; i < TRADES_CAPACITY; ++i) {
      state.trades->value.push_back(TradeRecord{
          "09:30:15", SESSION_EXCHANGES[i % SESSION_EXCHANGES.size()],
          100.0 + 0.01 * static_cast<double>(i % 7), static_cast<std::int64_t>(100 + i)});
    }
    state.volume->value = 12'345'678.0;
    state.vwap->value = 100.02;
    state.contract->value = ContractInfo{"Apple Inc", "Technology", "Computers"};
    state.limit_up->value = 110.0;
    state.limit_down->value = 90.0;
    // Assigned after every cell is filled, so the context's state holds the filled cells.
    context.state = state;
    context.max_depth = DISPLAY_DEPTH;
  }

  // One size change, so every frame refreshes the pressure metrics as in a busy feed.
  void change_book(std::int64_t size) {
    // The book's mutex is held around the apply.
    const std::lock_guard lock(state.book->mutex);
    // An Update at bid position 0 overwrites that row in place, so the book changes without
    // growing.
    state.book->value.apply(
        DepthUpdate{"NSDQ", 100.00, size, 0, BookSide::Bid, BookOperation::Update});
  }
};

void BM_DrawFrame(benchmark::State& bench) {
  BusySession session;
  // The buffer and FrameState are made once and reused, so each iteration measures a redraw into
  // an existing buffer.
  tui::Buffer screen(tui::Rect{0, 0, FRAME_WIDTH, FRAME_HEIGHT});
  FrameState frame_state;
  const UiMode mode;
  std::int64_t size = 100;
  for (auto _ : bench) {
    // A new size on each iteration, counting up from 100, so no frame sees the same book as the
    // one before.
    session.change_book(size++);
    draw_frame(screen, session.context, frame_state, mode);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DrawFrame);

// The same frame's text written with snprintf, one string per screen row, from levels folded
// beforehand: the cost of formatting alone, with no widget, lock or aggregation.
void BM_DrawFrame_Reference(benchmark::State& bench) {
  BusySession session;
  const OrderBook& book = session.state.book->value;
  // Folded before the timed loop, so the aggregation cost is left out of this benchmark.
  const std::vector<PriceLevel> bids = aggregate_levels(book.bids(), DISPLAY_DEPTH, true);
  const std::vector<PriceLevel> asks = aggregate_levels(book.asks(), DISPLAY_DEPTH, false);
  const Trades& trades = session.state.trades->value;
  std::vector<std::string> rows(FRAME_HEIGHT);
  std::array<char, 256> cell{};
  for (auto _ : bench) {
    std::vector<std::string> left;
    left.reserve(FRAME_HEIGHT);
    // Only the symbol and the update count come from the book; the other header numbers are
    // constants.
    std::snprintf(cell.data(), cell.size(), " %s L2 | Depth: %zu | Spread: $%.2f | Updates: %llu",
                  book.symbol().c_str(), DISPLAY_DEPTH, 0.01,
                  static_cast<unsigned long long>(book.update_count()));
    left.emplace_back(cell.data());
    std::snprintf(cell.data(), cell.size(), " %s | %s / %s", "Apple Inc", "Technology",
                  "Computers");
    left.emplace_back(cell.data());
    std::snprintf(cell.data(), cell.size(),
                  " Pressure: %.2f  Z: %+.2f  Cum100/20/5: %+.1f/%+.1f/%+.1f  Ticks: %u/%u", 1.2,
                  0.3, 1.5, -0.5, 0.2, 3u, 1u);
    left.emplace_back(cell.data());
    std::snprintf(cell.data(), cell.size(), " Vol: %.1fM  VWAP: %.2f", 12.3, 100.02);
    left.emplace_back(cell.data());
    std::snprintf(cell.data(), cell.size(), " LULD: ▲%.2f / ▼%.2f", 110.0, 90.0);
    left.emplace_back(cell.data());
    // Depth and entry rows together stop at 58 rows (FRAME_HEIGHT - 2). Each level row is followed
    // by its bid entries until that limit.
    for (std::size_t i = 0; i < DISPLAY_DEPTH && left.size() < FRAME_HEIGHT - 2; ++i) {
      std::snprintf(cell.data(), cell.size(), " %8lld %10s %8.2f │ %-8.2f %10s %-8lld",
                    static_cast<long long>(bids[i].total_size), "██████", bids[i].price,
                    asks[i].price, "████", static_cast<long long>(asks[i].total_size));
      left.emplace_back(cell.data());
      for (std::size_t k = 0; k < bids[i].entries.size() && left.size() < FRAME_HEIGHT - 2; ++k) {
        std::snprintf(cell.data(), cell.size(), "%9lld [%-4s]%13s │",
                      static_cast<long long>(bids[i].entries[k].second),
                      bids[i].entries[k].first.c_str(), "");
        left.emplace_back(cell.data());
      }
    }
    for (int y = 0; y < FRAME_HEIGHT; ++y) {
      const std::size_t n = static_cast<std::size_t>(y);
      std::string& row = rows[n];
      row.assign(n < left.size() ? left[n] : std::string());
      // The tape fills rows from 33 (60 / 2 + 3), newest first. For example, row 33 takes
      // trades[size - 1]. The y check comes first, so the unsigned subtraction never wraps.
      if (y >= FRAME_HEIGHT / 2 + 3 && n - FRAME_HEIGHT / 2 - 3 < trades.size()) {
        const TradeRecord& trade = trades[trades.size() - 1 - (n - FRAME_HEIGHT / 2 - 3)];
        std::snprintf(cell.data(), cell.size(), " %s %8.2f %7lld  %s", trade.time.c_str(),
                      trade.price, static_cast<long long>(trade.size), trade.exchange.c_str());
        row += cell.data();
      }
    }
    // Marks the rows as used, so the compiler keeps the formatting work.
    benchmark::DoNotOptimize(rows.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DrawFrame_Reference);

}  // namespace
