#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/circular_buffer.hpp>

#include "book/price_levels.hpp"

namespace orvane {

// How many bid/ask ratios the z-score is measured against.
inline constexpr std::size_t RATIO_WINDOW = 20;
// The windows, in samples, of the running imbalance sums: one sum for each window.
inline constexpr std::array<std::size_t, 3> IMBALANCE_WINDOWS = {5, 20, 100};
// How many best-bid ticks are counted.
inline constexpr std::size_t TICK_WINDOW = 20;
// Fewer ratios than this give no z-score.
inline constexpr std::size_t Z_MIN_SAMPLES = 5;
// A standard deviation at or below this gives a z-score of 0.0.
inline constexpr double Z_SD_FLOOR = 1e-9;
// The best bid must move by more than this to count as a tick.
inline constexpr double TICK_THRESHOLD = 0.00001;

struct PressureMetrics {
  std::optional<double> z_score;  // absent while fewer than Z_MIN_SAMPLES ratios are held
  double ratio;                   // bid size over ask size of this sample
  double cum_100, cum_20, cum_5;  // the running imbalance sums, not averages
  std::uint32_t up_ticks, down_ticks;
};

// The rolling order-flow state of one session. An update allocates nothing: every window holds
// room for one sample more than its length, so append-then-trim never grows it.
class PressureTracker {
 public:
  PressureTracker();

  // One sample from the levels of the current frame (only their total sizes are read) and the
  // book's best bid over all bid rows.
  PressureMetrics update(std::span<const PriceLevel> bid_levels,
                         std::span<const PriceLevel> ask_levels, std::optional<double> best_bid);

 private:
  std::optional<double> z_score_of_newest() const;
  void count_tick(double best_bid);
  void record_tick(std::int8_t tick);

  std::optional<double> prev_best_bid_;
  boost::circular_buffer<double> ratio_history_;
  boost::circular_buffer<double> imbalance_5_;
  boost::circular_buffer<double> imbalance_20_;
  boost::circular_buffer<double> imbalance_100_;
  boost::circular_buffer<std::int8_t> tick_history_;
  // Kept incrementally and never recomputed from their windows, so they carry the rounding of the
  // whole session.
  double sum_5_ = 0.0;
  double sum_20_ = 0.0;
  double sum_100_ = 0.0;
  std::uint32_t up_ticks_ = 0;  // the +1 entries of tick_history_
  std::uint32_t down_ticks_ = 0;
};

}  // namespace orvane
