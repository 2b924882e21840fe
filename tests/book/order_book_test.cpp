#include "book/order_book.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "book/book_fixtures.hpp"

namespace orvane {
namespace {

using testing::depth;
using testing::insert_ask;
using testing::insert_bid;

constexpr auto Bid = BookSide::Bid;
constexpr auto Ask = BookSide::Ask;
constexpr auto Insert = BookOperation::Insert;
constexpr auto Update = BookOperation::Update;
constexpr auto Delete = BookOperation::Delete;

using Rows = std::map<std::int32_t, std::tuple<std::string, double, std::int64_t>>;

Rows rows_of(const BookSideMap& side) {
  Rows rows;
  for (const auto& [position, entry] : side) {
    rows.emplace(position, std::tuple{entry.exchange, entry.price, entry.size});
  }
  return rows;
}

OrderBook book_after(const std::vector<DepthUpdate>& updates) {
  OrderBook book("MSFT");
  for (const DepthUpdate& update : updates) {
    book.apply(update);
  }
  return book;
}

TEST(OrderBook, NewBookIsEmptyWithNoPrices) {
  const OrderBook book("AAPL");
  EXPECT_EQ(book.symbol(), "AAPL");
  EXPECT_TRUE(book.bids().empty());
  EXPECT_TRUE(book.asks().empty());
  EXPECT_EQ(book.update_count(), 0u);
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);
  EXPECT_EQ(book.spread(), std::nullopt);
}

struct ApplyCase {
  std::string name;
  std::vector<DepthUpdate> updates;
  Rows bids;
  Rows asks;
};

void PrintTo(const ApplyCase& c, std::ostream* out) {
  *out << c.name;
}

class OrderBookApply : public ::testing::TestWithParam<ApplyCase> {};

// Every update advances the counter by one, whether or not it changed a row.
TEST_P(OrderBookApply, LeavesExactlyTheExpectedRowsAndCountsEveryUpdate) {
  const ApplyCase& c = GetParam();
  const OrderBook book = book_after(c.updates);
  EXPECT_EQ(rows_of(book.bids()), c.bids);
  EXPECT_EQ(rows_of(book.asks()), c.asks);
  EXPECT_EQ(book.update_count(), c.updates.size());
}

const std::int32_t max_position = std::numeric_limits<std::int32_t>::max();
const std::int32_t min_position = std::numeric_limits<std::int32_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Rules, OrderBookApply,
    ::testing::Values(
        ApplyCase{"InsertAtHeldPositionReplacesTheWholeRow",
                  {insert_bid(0, 10.00, 100, "NSDQ"), insert_bid(0, 10.02, 300, "ARCA")},
                  {{0, {"ARCA", 10.02, 300}}},
                  {}},
        ApplyCase{"UpdateOfEmptyPositionCreatesTheRow",
                  {depth(Bid, Update, 3, 10.00, 100)},
                  {{3, {"NSDQ", 10.00, 100}}},
                  {}},
        ApplyCase{"DeleteOfEmptyPositionChangesNoRow",
                  {insert_bid(1, 10.00, 100), depth(Bid, Delete, 4, 10.00, 100)},
                  {{1, {"NSDQ", 10.00, 100}}},
                  {}},
        ApplyCase{"DeleteIgnoresItsPriceAndSize",
                  {insert_bid(1, 10.00, 100), depth(Bid, Delete, 1, 99.0, 7, "EDGX")},
                  {},
                  {}},
        ApplyCase{"UpdateWithSizeZeroRemovesTheRow",
                  {insert_ask(2, 10.05, 100), depth(Ask, Update, 2, 10.05, 0)},
                  {},
                  {}},
        ApplyCase{
            "InsertWithSizeZeroOfEmptyPositionChangesNothing", {insert_ask(2, 10.05, 0)}, {}, {}},
        ApplyCase{
            "OperationByteAboveTwoDeletes",
            {insert_bid(0, 10.00, 100), depth(Bid, static_cast<BookOperation>(9), 0, 10.00, 100)},
            {},
            {}},
        ApplyCase{
            "InsertAndDeleteNeverShiftOtherPositions",
            {insert_bid(5, 10.00, 100), insert_bid(2, 9.99, 200), depth(Bid, Delete, 2, 0, 0)},
            {{5, {"NSDQ", 10.00, 100}}},
            {}},
        ApplyCase{"NegativeSizeIsStoredAsItCame",
                  {insert_bid(0, 10.00, -40)},
                  {{0, {"NSDQ", 10.00, -40}}},
                  {}},
        ApplyCase{"OnlySideByteZeroIsTheBidSide",
                  {insert_bid(0, 10.00, 100), depth(Ask, Insert, 1, 10.01, 200),
                   depth(static_cast<BookSide>(7), Insert, 2, 10.02, 300)},
                  {{0, {"NSDQ", 10.00, 100}}},
                  {{1, {"NSDQ", 10.01, 200}}, {2, {"NSDQ", 10.02, 300}}}},
        ApplyCase{
            "SidesKeepTheirOwnRowsAtOnePosition",
            {insert_bid(0, 10.00, 100), insert_ask(0, 10.01, 200), depth(Ask, Delete, 0, 0, 0)},
            {{0, {"NSDQ", 10.00, 100}}},
            {}},
        ApplyCase{"ExtremeAndNegativePositionsArePlainKeys",
                  {insert_bid(max_position, 10.00, 1), insert_bid(min_position, 9.00, 2),
                   insert_bid(-1, 8.00, 3)},
                  {{min_position, {"NSDQ", 9.00, 2}},
                   {-1, {"NSDQ", 8.00, 3}},
                   {max_position, {"NSDQ", 10.00, 1}}},
                  {}},
        ApplyCase{"RowsOfAnEarlierSnapshotStayUntilTheirPositionIsNamed",
                  {insert_bid(0, 10.00, 100), insert_bid(1, 9.99, 100), insert_bid(2, 9.98, 100),
                   insert_bid(0, 10.01, 50), insert_bid(1, 10.00, 50)},
                  {{0, {"NSDQ", 10.01, 50}}, {1, {"NSDQ", 10.00, 50}}, {2, {"NSDQ", 9.98, 100}}},
                  {}}),
    [](const auto& info) { return info.param.name; });

struct PriceCase {
  std::string name;
  std::vector<DepthUpdate> rows;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::optional<double> spread;
};

void PrintTo(const PriceCase& c, std::ostream* out) {
  *out << c.name;
}

// Equal when both are absent, both NaN or both the same number.
bool same_price(std::optional<double> actual, std::optional<double> expected) {
  if (!actual || !expected) {
    return actual.has_value() == expected.has_value();
  }
  return std::isnan(*expected) ? std::isnan(*actual) : *actual == *expected;
}

class OrderBookPrices : public ::testing::TestWithParam<PriceCase> {};

TEST_P(OrderBookPrices, BestBidBestAskAndSpreadScanEveryRow) {
  const PriceCase& c = GetParam();
  const OrderBook book = book_after(c.rows);
  EXPECT_TRUE(same_price(book.best_bid(), c.best_bid));
  EXPECT_TRUE(same_price(book.best_ask(), c.best_ask));
  EXPECT_TRUE(same_price(book.spread(), c.spread));
}

const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rows, OrderBookPrices,
    ::testing::Values(
        PriceCase{"BestBidIsTheHighestWhateverItsPosition",
                  {insert_bid(0, 10.00, 100), insert_bid(7, 10.05, 100), insert_bid(40, 9.50, 100)},
                  10.05,
                  std::nullopt,
                  std::nullopt},
        PriceCase{"BestAskIsTheLowestWhateverItsPosition",
                  {insert_ask(0, 10.10, 100), insert_ask(90, 10.06, 100), insert_ask(3, 10.20, 1)},
                  std::nullopt,
                  10.06,
                  std::nullopt},
        PriceCase{"SpreadIsBestAskMinusBestBid",
                  {insert_bid(0, 10.00, 100), insert_ask(0, 10.05, 100), insert_ask(1, 10.07, 100)},
                  10.00,
                  10.05,
                  10.05 - 10.00},
        PriceCase{"CrossedBookGivesANegativeSpreadUncorrected",
                  {insert_ask(0, 10.00, 100), insert_bid(0, 10.01, 100)},
                  10.01,
                  10.00,
                  10.00 - 10.01},
        PriceCase{"NanRowsArePassedOverWhileANumericPriceIsThere",
                  {insert_bid(0, nan, 100), insert_bid(1, 10.00, 100), insert_bid(2, nan, 100),
                   insert_ask(0, nan, 100), insert_ask(1, 10.02, 100)},
                  10.00,
                  10.02,
                  10.02 - 10.00},
        PriceCase{"SideOfOnlyNanRowsGivesNan",
                  {insert_bid(0, nan, 100), insert_ask(0, 10.02, 100)},
                  nan,
                  10.02,
                  nan}),
    [](const auto& info) { return info.param.name; });

TEST(OrderBook, DeletingTheLastRowMakesTheBestPriceAbsentAgain) {
  const OrderBook book = book_after(
      {insert_bid(0, 10.00, 100), insert_ask(0, 10.01, 100), depth(Bid, Delete, 0, 0, 0)});
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.spread(), std::nullopt);
  EXPECT_EQ(book.best_ask(), 10.01);
}

}  // namespace
}  // namespace orvane
