#include "book/order_book.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "book/depth_rules.hpp"

namespace orvane {

namespace {

// Room for far more rows than a feed usually sends, so each side's table stays sparse: with a few
// dozen rows in a near-full table, a feed's steady deletes and re-inserts made every apply
// several times slower.
constexpr std::size_t ROWS_RESERVED_PER_SIDE = 256;

// The best price of a side by `better`, passing over NaN rows unless nothing else is there.
template <class Better>
std::optional<double> best_price(const BookSideMap& side, Better better) {
  if (side.empty()) {
    return std::nullopt;
  }
  double best = std::nan("");
  for (const auto& [position, entry] : side) {
    if (std::isnan(best) || better(entry.price, best)) {
      best = entry.price;
    }
  }
  return best;
}

}  // namespace

OrderBook::OrderBook(std::string symbol) : symbol_(std::move(symbol)) {
  bids_.reserve(ROWS_RESERVED_PER_SIDE);
  asks_.reserve(ROWS_RESERVED_PER_SIDE);
}

void OrderBook::apply(DepthUpdate update) {
  apply_depth_update(bids_, asks_, update);
  ++update_count_;
}

void OrderBook::clear() {
  // The tables keep their room, so the rows that follow stay as sparse as before.
  bids_.clear();
  asks_.clear();
}

std::optional<double> OrderBook::best_bid() const {
  return best_price(bids_, [](double price, double best) { return price > best; });
}

std::optional<double> OrderBook::best_ask() const {
  return best_price(asks_, [](double price, double best) { return price < best; });
}

std::optional<double> OrderBook::spread() const {
  const auto ask = best_ask();
  const auto bid = best_bid();
  if (!ask || !bid) {
    return std::nullopt;
  }
  return *ask - *bid;
}

}  // namespace orvane
