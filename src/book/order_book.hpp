#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "book/feed_records.hpp"

namespace orvane {

struct BookEntry {
  std::string exchange;
  double price;
  std::int64_t size;  // never 0; may be negative
};

// One side of the book: depth position (as the feed numbers it) to row.
using BookSideMap = boost::unordered_flat_map<std::int32_t, BookEntry>;

// The live Level II book of one symbol. No locking of its own: the session keeps it under a mutex.
//
// NaN prices are stored like any other. The best bid and best ask pass over NaN rows as long as
// the side holds a numeric price; a side whose rows are all NaN-priced gives NaN, so the result is
// absent exactly when the side is empty.
class OrderBook {
 public:
  explicit OrderBook(std::string symbol);

  // Takes the update by value so its exchange text moves into the book.
  void apply(DepthUpdate update);
  // Removes every row of both sides. Not an update: the counter neither restarts nor advances.
  void clear();

  // Highest price over every bid row, not only the displayed levels.
  std::optional<double> best_bid() const;
  // Lowest price over every ask row.
  std::optional<double> best_ask() const;
  // Best ask minus best bid; zero or negative for a locked or crossed book, left as it is.
  std::optional<double> spread() const;

  const std::string& symbol() const { return symbol_; }
  const BookSideMap& bids() const { return bids_; }
  const BookSideMap& asks() const { return asks_; }
  // Wraps to 0 after the largest value; the interface only looks for a change.
  std::uint64_t update_count() const { return update_count_; }

 private:
  std::string symbol_;
  BookSideMap bids_;
  BookSideMap asks_;
  std::uint64_t update_count_ = 0;
};

}  // namespace orvane
