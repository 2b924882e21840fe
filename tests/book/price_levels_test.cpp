/*
 * Tests aggregate_levels, which turns a BookSideMap of rows by position into at most `depth` price
 * levels. Rows whose prices share a price_key fold into one level that sums their sizes and lists
 * their entries largest first. Levels are ordered best first, highest for bids and lowest for
 * asks. The cut to depth comes after that ordering. The cases cover empty and zero-depth input,
 * rounding at key boundaries, out-of-range and NaN prices, ties in size and overflowing totals.
 */
#include "book/price_levels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book/book_fixtures.hpp"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::side_of;

using Entries = std::vector<std::pair<std::string, std::int64_t>>;

// Flattens the levels to their prices in order, so one ElementsAre can check the whole level
// order.
std::vector<double> prices_of(const std::vector<PriceLevel>& levels) {
  std::vector<double> prices;
  for (const PriceLevel& level : levels) {
    prices.push_back(level.price);
  }
  return prices;
}

TEST(AggregateLevels, EmptySideGivesNoLevelsAtAnyDepth) {
  for (std::size_t depth : {0u, 1u, 10u}) {
    EXPECT_THAT(aggregate_levels(BookSideMap{}, depth, true), IsEmpty()) << "depth " << depth;
  }
}

// A depth of zero yields nothing on either side, whatever the side holds.
TEST(AggregateLevels, DepthZeroGivesNoLevelsEvenWithRows) {
  const BookSideMap side = side_of({{0, "NSDQ", 10.00, 100}});
  EXPECT_THAT(aggregate_levels(side, 0, true), IsEmpty());
  EXPECT_THAT(aggregate_levels(side, 0, false), IsEmpty());
}

// Two rows from different exchanges share 10.00 and one stands alone at 10.01, so one level merges
// and one does not.
class ThreeRows : public ::testing::Test {
 protected:
  const BookSideMap side =
      side_of({{0, "NSDQ", 10.00, 100}, {1, "ARCA", 10.00, 300}, {2, "EDGX", 10.01, 50}});
};

// The 10.00 level totals 100 + 300 = 400. ARCA's 300 lists before NSDQ's 100 even though NSDQ has
// the lower position, because entries are ordered by size.
TEST_F(ThreeRows, BidSideSumsEachPriceHighestFirstLargestEntryFirst) {
  const auto levels = aggregate_levels(side, 10, true);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].price, 10.01);
  EXPECT_EQ(levels[0].total_size, 50);
  EXPECT_THAT(levels[0].entries, ElementsAre(Pair("EDGX", 50)));
  EXPECT_EQ(levels[1].price, 10.00);
  EXPECT_EQ(levels[1].total_size, 400);
  EXPECT_THAT(levels[1].entries, ElementsAre(Pair("ARCA", 300), Pair("NSDQ", 100)));
}

TEST_F(ThreeRows, AskSideOrdersLowestFirst) {
  EXPECT_THAT(prices_of(aggregate_levels(side, 10, false)), ElementsAre(10.00, 10.01));
}

// Both prices scale to about 100000.1 and 100000.2, which round to key 100000, so they form one
// level. Its price is that of the first row in map order, not an average.
TEST(AggregateLevels, RowsOfOnePriceKeyShareALevelPricedByTheFirstVisited) {
  const BookSideMap side = side_of({{0, "NSDQ", 10.00001, 100}, {1, "ARCA", 10.00002, 100}});
  const auto levels = aggregate_levels(side, 10, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 200);
  EXPECT_EQ(levels[0].price, side.begin()->second.price);
}

// 10.00005 keys to 100001 and 10.00004 to 100000, so they split into two levels. On bids the
// higher key comes first.
TEST(AggregateLevels, PricesRoundingToDifferentKeysFormDifferentLevels) {
  const BookSideMap side = side_of({{0, "NSDQ", 10.00005, 100}, {1, "ARCA", 10.00004, 100}});
  EXPECT_THAT(prices_of(aggregate_levels(side, 10, true)), ElementsAre(10.00005, 10.00004));
}

// Non-positive sizes are neither dropped nor clamped. They sort below the positive ones (100, 5,
// 0, -20) and count toward the total: 100 + 5 + 0 - 20 = 85.
TEST(AggregateLevels, ZeroAndNegativeSizesCountAndListAfterPositiveOnes) {
  const BookSideMap side = side_of({{0, "NSDQ", 10.00, -20},
                                    {1, "ARCA", 10.00, 0},
                                    {2, "EDGX", 10.00, 100},
                                    {3, "BATS", 10.00, 5}});
  const auto levels = aggregate_levels(side, 10, false);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 85);
  EXPECT_THAT(levels[0].entries,
              ElementsAre(Pair("EDGX", 100), Pair("BATS", 5), Pair("ARCA", 0), Pair("NSDQ", -20)));
}

// Even positions get 200 and odd ones get 100. Any reordering inside either group of twenty
// changes the list.
TEST(AggregateLevels, EntriesOfEqualSizeKeepTheirVisitingOrder) {
  // Enough rows that an unstable sort would not fall back to insertion sort.
  BookSideMap side;
  for (std::int32_t position = 0; position < 40; ++position) {
    side.insert_or_assign(position,
                          BookEntry{std::to_string(position), 10.00, position % 2 ? 100 : 200});
  }
  // Expected order is every 200 in map order, then every 100 in map order.
  Entries expected;
  for (std::int64_t size : {200, 100}) {
    for (const auto& [position, entry] : side) {
      if (entry.size == size) {
        expected.emplace_back(entry.exchange, entry.size);
      }
    }
  }
  const auto levels = aggregate_levels(side, 10, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].entries, expected);
}

TEST(AggregateLevels, CutKeepsTheBestLevelsOfTheWholeSide) {
  BookSideMap side;
  for (std::int32_t position = 0; position < 25; ++position) {
    // Prices shuffled over the positions: 7 steps through all 25 residues.
    side.insert_or_assign(position, BookEntry{"NSDQ", 10.00 + 0.01 * ((position * 7) % 25), 100});
  }
  const auto bids = aggregate_levels(side, 10, true);
  const auto asks = aggregate_levels(side, 10, false);
  ASSERT_EQ(bids.size(), 10u);
  ASSERT_EQ(asks.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_DOUBLE_EQ(bids[i].price, 10.00 + 0.01 * static_cast<double>(24 - i));
    EXPECT_DOUBLE_EQ(asks[i].price, 10.00 + 0.01 * static_cast<double>(i));
  }
}

// 1e300, 1e299 and infinity all clamp to the largest key and form one level of 1 + 2 + 4 = 7. The
// two negative prices clamp to the smallest key, giving 8 + 16 = 24.
TEST(AggregateLevels, PricesBeyondTheKeyRangeShareOneLevelAtEachEnd) {
  const BookSideMap side = side_of({{0, "NSDQ", 1e300, 1},
                                    {1, "ARCA", 1e299, 2},
                                    {2, "EDGX", std::numeric_limits<double>::infinity(), 4},
                                    {3, "BATS", -1e300, 8},
                                    {4, "IEX", -1e299, 16}});
  const auto levels = aggregate_levels(side, 10, true);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].total_size, 7);
  EXPECT_EQ(levels[1].total_size, 24);
}

// The level total is expected to wrap: int64 max plus 1 gives int64 min.
TEST(AggregateLevels, TotalSizeWrapsOnOverflow) {
  const BookSideMap side = side_of(
      {{0, "NSDQ", 10.00, std::numeric_limits<std::int64_t>::max()}, {1, "ARCA", 10.00, 1}});
  const auto levels = aggregate_levels(side, 10, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, std::numeric_limits<std::int64_t>::min());
}

// NaN maps to key 0, which is below both other keys. The NaN level is still expected last on both
// sides, so its place does not follow key order.
TEST(AggregateLevels, NanPricedLevelSortsLastOnBothSides) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const BookSideMap side =
      side_of({{0, "NSDQ", 10.00, 100}, {1, "ARCA", nan, 50}, {2, "EDGX", 9.00, 10}});
  for (bool is_bid : {true, false}) {
    const auto levels = aggregate_levels(side, 10, is_bid);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_TRUE(std::isnan(levels[2].price));
    EXPECT_EQ(levels[2].total_size, 50);
    EXPECT_THAT(prices_of({levels.begin(), levels.end() - 1}),
                is_bid ? ElementsAre(10.00, 9.00) : ElementsAre(9.00, 10.00));
  }
}

// 0.00004 scales to 0.4 and rounds to key 0, which it shares with NaN, giving one level of 50 + 10
// = 60. Level order is left unchecked here.
TEST(AggregateLevels, NanSharesKeyZeroWithPricesNearZero) {
  const BookSideMap side = side_of({{0, "NSDQ", std::numeric_limits<double>::quiet_NaN(), 50},
                                    {1, "ARCA", 0.00004, 10},
                                    {2, "EDGX", 1.00, 1}});
  std::vector<std::int64_t> totals;
  for (const PriceLevel& level : aggregate_levels(side, 10, false)) {
    totals.push_back(level.total_size);
  }
  EXPECT_THAT(totals, ::testing::UnorderedElementsAre(60, 1));
}

}  // namespace
}  // namespace orvane
