#include "book/pressure.hpp"

#include <cmath>

#include "book/wrapping.hpp"

namespace orvane {

namespace {

std::int64_t total_size(std::span<const PriceLevel> levels) {
  std::int64_t total = 0;
  for (const PriceLevel& level : levels) {
    total = wrapping_add(total, level.total_size);
  }
  return total;
}

// Appends to a window that has room for one more than `length`; on overflow drops the oldest and
// hands it back.
template <class Sample>
std::optional<Sample> push_trimmed(boost::circular_buffer<Sample>& window, std::size_t length,
                                   Sample value) {
  window.push_back(value);
  if (window.size() <= length) {
    return std::nullopt;
  }
  const Sample oldest = window.front();
  window.pop_front();
  return oldest;
}

void add_imbalance(boost::circular_buffer<double>& window, std::size_t length, double& sum,
                   double sample) {
  sum = sum + sample;
  if (const auto oldest = push_trimmed(window, length, sample)) {
    sum = sum - *oldest;
  }
}

std::span<const double> as_span(boost::circular_buffer<double>::const_array_range run) {
  return {run.first, run.second};
}

}  // namespace

PressureTracker::PressureTracker()
    : ratio_history_(RATIO_WINDOW + 1),
      imbalance_5_(IMBALANCE_WINDOWS[0] + 1),
      imbalance_20_(IMBALANCE_WINDOWS[1] + 1),
      imbalance_100_(IMBALANCE_WINDOWS[2] + 1),
      tick_history_(TICK_WINDOW + 1) {}

PressureMetrics PressureTracker::update(std::span<const PriceLevel> bid_levels,
                                        std::span<const PriceLevel> ask_levels,
                                        std::optional<double> best_bid) {
  const std::int64_t bids = total_size(bid_levels);
  const std::int64_t asks = total_size(ask_levels);

  const double ratio = asks > 0 ? static_cast<double>(bids) / static_cast<double>(asks) : 1.0;
  push_trimmed(ratio_history_, RATIO_WINDOW, ratio);

  const std::int64_t both = wrapping_add(bids, asks);
  if (both > 0) {
    const double imbalance =
        static_cast<double>(wrapping_sub(bids, asks)) / static_cast<double>(both);
    add_imbalance(imbalance_5_, IMBALANCE_WINDOWS[0], sum_5_, imbalance);
    add_imbalance(imbalance_20_, IMBALANCE_WINDOWS[1], sum_20_, imbalance);
    add_imbalance(imbalance_100_, IMBALANCE_WINDOWS[2], sum_100_, imbalance);
  }

  if (best_bid) {
    count_tick(*best_bid);
  }

  return PressureMetrics{
      .z_score = z_score_of_newest(),
      .ratio = ratio,
      .cum_100 = sum_100_,
      .cum_20 = sum_20_,
      .cum_5 = sum_5_,
      .up_ticks = up_ticks_,
      .down_ticks = down_ticks_,
  };
}

// Population z-score of the newest ratio against the history that includes it, summed oldest
// first. The two contiguous runs of the ring are walked directly: the sums are one long chain of
// dependent additions, and the ring's own iterator would add a wrap check to every step.
std::optional<double> PressureTracker::z_score_of_newest() const {
  const std::size_t n = ratio_history_.size();
  if (n < Z_MIN_SAMPLES) {
    return std::nullopt;
  }
  const std::span<const double> runs[] = {as_span(ratio_history_.array_one()),
                                          as_span(ratio_history_.array_two())};
  double sum = 0.0;
  for (std::span<const double> run : runs) {
    for (double ratio : run) {
      sum += ratio;
    }
  }
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (std::span<const double> run : runs) {
    for (double ratio : run) {
      squares += (ratio - mean) * (ratio - mean);
    }
  }
  const double sd = std::sqrt(squares / static_cast<double>(n));
  return sd > Z_SD_FLOOR ? (ratio_history_.back() - mean) / sd : 0.0;
}

// A move within TICK_THRESHOLD counts nothing but still becomes the reference, so slow drifts are
// never counted. NaN fails both comparisons and so counts nothing either.
void PressureTracker::count_tick(double best_bid) {
  if (prev_best_bid_) {
    const double prev = *prev_best_bid_;
    if (best_bid > prev + TICK_THRESHOLD) {
      record_tick(1);
    } else if (best_bid < prev + -TICK_THRESHOLD) {
      record_tick(-1);
    }
  }
  prev_best_bid_ = best_bid;
}

// The counts follow the history as it gains and drops ticks, so an update need not recount it.
void PressureTracker::record_tick(std::int8_t tick) {
  ++(tick > 0 ? up_ticks_ : down_ticks_);
  if (const auto oldest = push_trimmed(tick_history_, TICK_WINDOW, tick)) {
    --(*oldest > 0 ? up_ticks_ : down_ticks_);
  }
}

}  // namespace orvane
