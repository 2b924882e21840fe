#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orvane {

// Any byte may be stored; the book reads 0 as the bid side and every other value as the ask side.
enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

// Any byte may be stored; the book treats Insert and Update alike and every value above 1 as a
// deletion.
enum class BookOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change of one row of one side of the order book.
struct DepthUpdate {
  std::string exchange;
  double price;
  std::int64_t size;  // 0 removes the row; negative sizes are carried unchanged
  std::int32_t position;
  BookSide side;
  BookOperation operation;
};

// Empties both sides of the book: the feed starts over, and rows of what it sent before must
// not outlive it (a relay's new connection, the gateway's reset of its depth).
struct BookReset {};

// What the depth channel carries, in the feed's order: a reset travels in line with the
// updates, so it can neither overtake nor be overtaken by queued ones.
using DepthRecord = std::variant<DepthUpdate, BookReset>;

struct TradeRecord {
  std::string time, exchange;
  double price;
  std::int64_t size;
};

struct VolumeVwap {
  double total_volume, vwap;
};

struct ContractInfo {
  std::string long_name, industry, category;
};

struct LuldBands {
  double limit_up, limit_down;
};

// The operation codes of every feed: 0 inserts, 2 deletes, anything else updates.
constexpr BookOperation book_operation_from_code(std::int64_t code) {
  switch (code) {
    case 0:
      return BookOperation::Insert;
    case 2:
      return BookOperation::Delete;
    default:
      return BookOperation::Update;
  }
}

}  // namespace orvane
