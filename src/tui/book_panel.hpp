#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "book/feed_records.hpp"
#include "book/order_book.hpp"
#include "book/pressure.hpp"
#include "book/price_levels.hpp"
#include "tui/toolkit/buffer.hpp"

namespace orvane {

inline constexpr std::size_t BAR_CELLS = 10;  // the width of a size bar

// What one frame shows in the book panel, all taken under the frame's locks.
struct BookPanelView {
  const OrderBook& book;
  std::size_t depth;
  bool connected;
  std::span<const PriceLevel> bids;  // cut to the display depth, best first
  std::span<const PriceLevel> asks;
  const PressureMetrics& metrics;
  double volume;
  double vwap;
  const std::optional<ContractInfo>& contract;
  double limit_up;
  double limit_down;
  bool luld_connected;
  bool luld_enabled;
  std::string_view depth_status;
};

// The status and statistics lines, then the ladder: bids on the left and asks on the right, best
// prices at the top, a size bar per level and a line per exchange below a level of several.
void render_book_panel(tui::Buffer& frame, tui::Rect area, const BookPanelView& view);

}  // namespace orvane
