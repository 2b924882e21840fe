#include "book/pressure.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book/allocation_counter.hpp"

namespace orvane {
namespace {

// One level holding the whole total of a side; only totals are read.
std::vector<PriceLevel> side_total(std::int64_t total) {
  return {PriceLevel{10.00, total, {}}};
}

// An update whose bid and ask totals give the ratio `bids` / `asks`.
PressureMetrics sample(PressureTracker& tracker, std::int64_t bids, std::int64_t asks,
                       std::optional<double> best_bid = std::nullopt) {
  return tracker.update(side_total(bids), side_total(asks), best_bid);
}

// The metrics of the last of `count` equal samples.
PressureMetrics repeat(int count, PressureTracker& tracker, std::int64_t bids, std::int64_t asks) {
  PressureMetrics metrics{};
  for (int i = 0; i < count; ++i) {
    metrics = sample(tracker, bids, asks);
  }
  return metrics;
}

TEST(PressureTracker, ZScoreAppearsWithTheFifthRatio) {
  PressureTracker tracker;
  const std::int64_t bids[] = {100, 200, 100, 200, 100};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sample(tracker, bids[i], 100).z_score, std::nullopt) << "update " << i + 1;
  }
  // Ratios 1, 2, 1, 2, 1: mean 1.4, population sd 0.4899.
  const auto fifth = sample(tracker, bids[4], 100).z_score;
  ASSERT_TRUE(fifth.has_value());
  EXPECT_NEAR(*fifth, -0.8165, 1e-4);
}

TEST(PressureTracker, EqualRatiosGiveAZScoreOfZero) {
  PressureTracker tracker;
  EXPECT_EQ(repeat(5, tracker, 300, 100).z_score, 0.0);
}

TEST(PressureTracker, SpreadOfRatiosBelowTheFloorGivesAZScoreOfZero) {
  PressureTracker tracker;
  // Ratios 1 and 1 + 1e-12 alternating: sd about 4.9e-13, above zero but under the floor.
  constexpr std::int64_t asks = 1'000'000'000'000;
  PressureMetrics metrics{};
  for (int i = 0; i < 5; ++i) {
    metrics = sample(tracker, asks + i % 2, asks);
  }
  EXPECT_EQ(metrics.z_score, 0.0);
}

TEST(PressureTracker, RatioOfOneForNoAsksEntersTheHistory) {
  PressureTracker tracker;
  repeat(4, tracker, 200, 100);
  // History 2, 2, 2, 2, 1: mean 1.8, sd 0.4.
  const auto metrics = tracker.update(side_total(500), {}, std::nullopt);
  EXPECT_EQ(metrics.ratio, 1.0);
  ASSERT_TRUE(metrics.z_score.has_value());
  EXPECT_NEAR(*metrics.z_score, -2.0, 1e-12);
}

TEST(PressureTracker, ZScoreMeasuresAgainstTheLastTwentyRatiosOnly) {
  PressureTracker tracker;
  sample(tracker, 900, 100);
  // Ratios 9 and nineteen times 1: mean 1.4, variance 3.04; the outlier is still held.
  const auto last_with_outlier = repeat(19, tracker, 100, 100).z_score;
  ASSERT_TRUE(last_with_outlier.has_value());
  EXPECT_NEAR(*last_with_outlier, -0.4 / std::sqrt(3.04), 1e-12);
  // The twentieth equal ratio pushes the outlier out.
  EXPECT_EQ(sample(tracker, 100, 100).z_score, 0.0);
}

struct TotalsCase {
  std::string name;
  std::int64_t bids, asks;
  double ratio;
  double imbalance;  // cum_5 after this one sample; 0 when no sample is taken
};

void PrintTo(const TotalsCase& c, std::ostream* out) {
  *out << c.name;
}

class PressureTotals : public ::testing::TestWithParam<TotalsCase> {};

TEST_P(PressureTotals, GiveTheRatioAndImbalanceOfOneSample) {
  const TotalsCase& c = GetParam();
  PressureTracker tracker;
  const auto metrics = sample(tracker, c.bids, c.asks);
  EXPECT_EQ(metrics.ratio, c.ratio);
  EXPECT_EQ(metrics.cum_5, c.imbalance);
  EXPECT_EQ(metrics.cum_20, c.imbalance);
  EXPECT_EQ(metrics.cum_100, c.imbalance);
}

constexpr std::int64_t max_size = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, PressureTotals,
    ::testing::Values(TotalsCase{"ThreeToOneLeansHalfToTheBid", 300, 100, 3.0, 0.5},
                      TotalsCase{"NoAsksGiveRatioOneAndFullBidImbalance", 100, 0, 1.0, 1.0},
                      TotalsCase{"BothZeroTakeNoImbalanceSample", 0, 0, 1.0, 0.0},
                      TotalsCase{"NegativeAskTotalGivesRatioOne", 100, -50, 1.0, 3.0},
                      TotalsCase{"NegativeCombinedTotalTakesNoSample", -100, -50, 1.0, 0.0},
                      TotalsCase{"CombinedTotalThatWrapsNegativeTakesNoSample", max_size, 1,
                                 static_cast<double>(max_size), 0.0}),
    [](const auto& info) { return info.param.name; });

TEST(PressureTracker, SideTotalsSumEveryLevelWithWrapping) {
  PressureTracker tracker;
  const std::vector<PriceLevel> bids = {{10.00, 100, {}}, {9.99, 200, {}}};
  const std::vector<PriceLevel> asks = {{10.01, max_size, {}}, {10.02, 2, {}}};
  // The ask total wraps to the smallest value plus one: not positive, so the ratio is 1.0.
  EXPECT_EQ(tracker.update(bids, asks, std::nullopt).ratio, 1.0);
  EXPECT_EQ(tracker.update(bids, {}, std::nullopt).cum_5, 1.0);
}

TEST(PressureTracker, ImbalanceSumsKeepTheirOwnWindows) {
  PressureTracker tracker;
  auto metrics = repeat(6, tracker, 100, 0);
  EXPECT_EQ(metrics.cum_5, 5.0);
  EXPECT_EQ(metrics.cum_20, 6.0);
  EXPECT_EQ(metrics.cum_100, 6.0);

  metrics = repeat(5, tracker, 0, 100);
  EXPECT_EQ(metrics.cum_5, -5.0);
  EXPECT_EQ(metrics.cum_20, 1.0);

  metrics = repeat(100, tracker, 100, 0);
  EXPECT_EQ(metrics.cum_20, 20.0);
  EXPECT_EQ(metrics.cum_100, 100.0);
}

TEST(PressureTracker, RunningSumsKeepTheRoundingOfSamplesThatLeft) {
  // Negative sizes can make one sample 2^53, which swallows the 1.0 samples added after it.
  constexpr std::int64_t two_to_53 = std::int64_t{1} << 53;
  PressureTracker tracker;
  EXPECT_EQ(sample(tracker, two_to_53 + 1, 1 - two_to_53).cum_5, 0x1p53);
  const auto metrics = repeat(5, tracker, 100, 0);
  // The window now holds five 1.0 samples, but its sum is what the running arithmetic left.
  EXPECT_EQ(metrics.cum_5, 0.0);
  EXPECT_EQ(metrics.cum_20, 0x1p53);
}

TEST(PressureTracker, ZeroTotalsRepeatThePreviousSums) {
  PressureTracker tracker;
  sample(tracker, 300, 100);
  const auto metrics = sample(tracker, 0, 0);
  EXPECT_EQ(metrics.cum_5, 0.5);
  EXPECT_EQ(metrics.cum_20, 0.5);
  EXPECT_EQ(metrics.cum_100, 0.5);
}

struct TickCase {
  std::string name;
  std::vector<std::optional<double>> best_bids;
  std::uint32_t up, down;
};

void PrintTo(const TickCase& c, std::ostream* out) {
  *out << c.name;
}

class PressureTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(PressureTicks, CountBestBidMovesBeyondTheThreshold) {
  const TickCase& c = GetParam();
  PressureTracker tracker;
  PressureMetrics metrics{};
  for (const auto& best_bid : c.best_bids) {
    metrics = sample(tracker, 100, 100, best_bid);
  }
  EXPECT_EQ(metrics.up_ticks, c.up);
  EXPECT_EQ(metrics.down_ticks, c.down);
}

const double nan_price = std::numeric_limits<double>::quiet_NaN();

std::vector<std::optional<double>> down_then_rises(int rises) {
  std::vector<std::optional<double>> bids = {10.0, 9.0};
  for (int i = 1; i <= rises; ++i) {
    bids.push_back(9.0 + 0.01 * i);
  }
  return bids;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PressureTicks,
    ::testing::Values(
        TickCase{"FirstBestBidCountsNoTick", {10.0}, 0, 0},
        TickCase{"RiseEqualToTheThresholdCountsNoTick", {10.0, 10.00001}, 0, 0},
        TickCase{"FallEqualToTheThresholdCountsNoTick", {10.0, 9.99999}, 0, 0},
        TickCase{"MoveBeyondTheThresholdCountsUp", {10.0, 10.00002}, 1, 0},
        TickCase{"FallBeyondTheThresholdCountsDown", {10.0, 9.99998}, 0, 1},
        TickCase{"SlowDriftWithinTheThresholdIsNeverCounted",
                 {10.0, 10.000009, 10.000018, 10.000027, 10.000036},
                 0,
                 0},
        TickCase{"AbsentBestBidKeepsTheReference", {10.0, std::nullopt, 10.00002}, 1, 0},
        TickCase{"AbsentBestBidKeepsTheCounts", {10.0, 10.00002, std::nullopt}, 1, 0},
        TickCase{"NanCountsNoTickAndBecomesTheReference", {10.0, nan_price, 10.5}, 0, 0},
        TickCase{"NumberAfterANanReferenceCountsAgain", {10.0, nan_price, 10.5, 10.6}, 1, 0},
        TickCase{"OnlyTheLastTwentyTicksCount", down_then_rises(20), 20, 0},
        TickCase{"TicksWithinTheWindowAllCount", down_then_rises(19), 19, 1}),
    [](const auto& info) { return info.param.name; });

TEST(PressureTracker, UpdateAllocatesNothingOnceBuilt) {
  std::vector<PriceLevel> bids, asks;
  for (int i = 0; i < 20; ++i) {
    bids.push_back({10.00 - 0.01 * i, 100 + i, {}});
    asks.push_back({10.01 + 0.01 * i, 150 - i, {}});
  }
  PressureTracker tracker;
  const std::size_t before = testing::allocation_count();
  // Past the longest window, so every queue also trims.
  for (int i = 0; i < 150; ++i) {
    tracker.update(bids, asks, 10.00 + 0.01 * (i % 3));
  }
  EXPECT_EQ(testing::allocation_count() - before, 0u);
}

TEST(AllocationCounter, CountsAllocationsOfTheStandardContainers) {
  const std::size_t before = testing::allocation_count();
  std::vector<int> values(100);
  EXPECT_GT(testing::allocation_count(), before);
}

}  // namespace
}  // namespace orvane
