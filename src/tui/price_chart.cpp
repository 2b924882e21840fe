#include "tui/price_chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "tui/format.hpp"
#include "tui/panel_frame.hpp"
#include "tui/toolkit/chart.hpp"

namespace orvane {
namespace {

using tui::Color;
using tui::fg;

}  // namespace

PriceChartAxes price_chart_axes(const PriceHistory& history) {
  // NaN and infinite samples take no part in the bounds, nor in the line.
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const double price : history) {
    if (std::isfinite(price)) {
      low = std::min(low, price);
      high = std::max(high, price);
    }
  }
  const double pad = high - low < 1e-9 ? 0.01 : 0.05 * (high - low);
  const double last_x = std::max(static_cast<double>(history.size()) - 1.0, 1.0);
  return PriceChartAxes{
      {0.0, last_x}, {low - pad, high + pad}, format_price(low), format_price(high)};
}

void render_price_chart(tui::Buffer& frame, tui::Rect area, const PriceHistory& history) {
  const tui::Block block{" Price ", tui::bold_fg(Color::White), {}, {}, fg(Color::Gray)};
  if (history.empty()) {
    const std::array<tui::Line, 1> waiting = {
        tui::Line{tui::Span{" Waiting for trades...", fg(Color::Gray)}}};
    render_panel(frame, area, block, waiting);
    return;
  }
  std::vector<tui::Point> points;
  points.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (std::isfinite(history[i]))
      points.push_back({static_cast<double>(i), history[i]});
  }
  const PriceChartAxes axes = price_chart_axes(history);
  const tui::Chart chart{points,
                         fg(Color::Cyan),
                         axes.x_bounds,
                         axes.y_bounds,
                         {axes.bottom_label, fg(Color::Gray)},
                         {axes.top_label, fg(Color::Gray)},
                         fg(Color::Gray)};
  chart.render(block.render(area, frame), frame);
}

}  // namespace orvane
