#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "book/feed_records.hpp"
#include "book/order_book.hpp"

namespace orvane::testing {

inline DepthUpdate depth(BookSide side, BookOperation operation, std::int32_t position,
                         double price, std::int64_t size, std::string exchange = "NSDQ") {
  return DepthUpdate{std::move(exchange), price, size, position, side, operation};
}

inline DepthUpdate insert_bid(std::int32_t position, double price, std::int64_t size,
                              std::string exchange = "NSDQ") {
  return depth(BookSide::Bid, BookOperation::Insert, position, price, size, std::move(exchange));
}

inline DepthUpdate insert_ask(std::int32_t position, double price, std::int64_t size,
                              std::string exchange = "NSDQ") {
  return depth(BookSide::Ask, BookOperation::Insert, position, price, size, std::move(exchange));
}

// One side built directly, for rows the feed cannot produce through apply (size 0).
struct Row {
  std::int32_t position;
  std::string exchange;
  double price;
  std::int64_t size;
};

inline BookSideMap side_of(std::initializer_list<Row> rows) {
  BookSideMap side;
  for (const Row& row : rows) {
    side.insert_or_assign(row.position, BookEntry{row.exchange, row.price, row.size});
  }
  return side;
}

}  // namespace orvane::testing
