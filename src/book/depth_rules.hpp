#pragma once

#include <cstdint>
#include <utility>

#include "book/feed_records.hpp"

namespace orvane {

// Only the byte 0 is the bid side; every other byte, valid or not, lands on the ask side.
constexpr bool is_bid_side(BookSide side) {
  return static_cast<std::uint8_t>(side) == 0;
}

// A delete (any operation byte above 1) or a zero size removes the row at the position.
constexpr bool removes_row(const DepthUpdate& update) {
  return static_cast<std::uint8_t>(update.operation) > 1 || update.size == 0;
}

// The row change of one depth update, over any map from position to BookEntry-like rows.
// Positions are plain keys: nothing else on the side is shifted or renumbered. A held row is
// overwritten field by field, so the exchange text moves once and no temporary row is built.
template <class SideMap>
void apply_depth_update(SideMap& bids, SideMap& asks, DepthUpdate& update) {
  SideMap& side = is_bid_side(update.side) ? bids : asks;
  if (removes_row(update)) {
    side.erase(update.position);
    return;
  }
  auto& row = side.try_emplace(update.position).first->second;
  row.exchange = std::move(update.exchange);
  row.price = update.price;
  row.size = update.size;
}

}  // namespace orvane
