#include "tui/trades_panel.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "tui/format.hpp"
#include "tui/panel_frame.hpp"
#include "tui/text_columns.hpp"

namespace orvane {
namespace {

using tui::Color;
using tui::fg;
using tui::Line;
using tui::Span;

// The colour of the trade at `index` against the one just before it in the queue, shown or not;
// the oldest one has nothing to compare with.
Color tick_color(const Trades& trades, std::size_t index) {
  if (index == 0) {
    return Color::White;
  }
  const double price = trades[index].price;
  const double previous = trades[index - 1].price;
  if (price > previous + TICK_EPSILON) {
    return Color::Green;
  }
  return price < previous - TICK_EPSILON ? Color::Red : Color::White;
}

}  // namespace

void render_trades_panel(tui::Buffer& frame, tui::Rect area, const Trades& trades) {
  // The height counts the border lines: the header, the rule and the borders take five.
  const std::size_t shown =
      area.height >= 5 ? std::min(trades.size(), static_cast<std::size_t>(area.height - 5)) : 0;
  std::vector<Line> lines;
  lines.reserve(shown + 2);
  lines.push_back({Span{" Time     Price     Size    Exch", fg(Color::Gray)}});
  lines.push_back({Span{fmt::format(FMT_COMPILE(" {}"), repeat("─", 33)), fg(Color::Gray)}});
  for (std::size_t n = 0; n < shown; ++n) {
    const std::size_t index = trades.size() - 1 - n;
    const TradeRecord& trade = trades[index];
    const tui::Style tick = fg(tick_color(trades, index));
    lines.push_back(
        {Span{fmt::format(FMT_COMPILE(" {}"), trade.time), tick},
         Span{fmt::format(FMT_COMPILE(" {}"), pad_left(format_price(trade.price), 8)), tick},
         Span{fmt::format(FMT_COMPILE(" {:>7}"), trade.size), tick},
         Span{fmt::format(FMT_COMPILE("  {}"), trade.exchange), fg(Color::Gray)}});
  }
  const tui::Block block{" T&S ", tui::bold_fg(Color::White), {}, {}, fg(Color::Gray)};
  render_panel(frame, area, block, lines);
}

}  // namespace orvane
