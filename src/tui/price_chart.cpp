#include "tui/price_chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tui/format.hpp"
#include "tui/panel_frame.hpp"
#include "tui/toolkit/chart.hpp"

namespace orvane {
namespace {

using tui::Color;
using tui::fg;

}  // namespace

PriceChartAxes price_chart_axes(const PriceHistory& history, int width) {
  const auto fits = [&](const std::string& label) {
    return static_cast<int>(label.size()) + 2 <= width;  // the label, the axis, one plot column
  };
  // Prices are charted strictly between these; at first that leaves out NaN and infinities.
  double below = -std::numeric_limits<double>::infinity();
  double above = std::numeric_limits<double>::infinity();
  for (;;) {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const double price : history) {
      if (price > below && price < above) {
        low = std::min(low, price);
        high = std::max(high, price);
      }
    }
    const double pad = high - low < 1e-9 ? 0.01 : 0.05 * (high - low);
    std::string bottom = format_price(low);
    std::string top = format_price(high);
    const bool low_fits = fits(bottom);
    const bool high_fits = fits(top);
    const bool finite_span = std::isfinite((high + pad) - (low - pad));
    // With nothing left to chart the bounds stay those of no price.
    if ((low_fits && high_fits && finite_span) || low > high) {
      const double last_x = std::max(static_cast<double>(history.size()) - 1.0, 1.0);
      return PriceChartAxes{
          {0.0, last_x}, {low - pad, high + pad}, std::move(bottom), std::move(top), {low, high}};
    }
    // An overflowing span gives up the extreme farther from zero.
    const bool high_farther = std::abs(high) >= std::abs(low);
    if (!high_fits || (low_fits && !finite_span && high_farther))
      above = high;
    if (!low_fits || (high_fits && !finite_span && !high_farther))
      below = low;
  }
}

void render_price_chart(tui::Buffer& frame, tui::Rect area, const PriceHistory& history) {
  const tui::Block block{" Price ", tui::bold_fg(Color::White), {}, {}, fg(Color::Gray)};
  if (history.empty()) {
    const std::array<tui::Line, 1> waiting = {
        tui::Line{tui::Span{" Waiting for trades...", fg(Color::Gray)}}};
    render_panel(frame, area, block, waiting);
    return;
  }
  const tui::Rect inside = block.render(area, frame);
  const PriceChartAxes axes = price_chart_axes(history, inside.width);
  std::vector<tui::Point> points;
  points.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (axes.charts(history[i]))
      points.push_back({static_cast<double>(i), history[i]});
  }
  const tui::Chart chart{points,
                         fg(Color::Cyan),
                         axes.x_bounds,
                         axes.y_bounds,
                         {axes.bottom_label, fg(Color::Gray)},
                         {axes.top_label, fg(Color::Gray)},
                         fg(Color::Gray)};
  chart.render(inside, frame);
}

}  // namespace orvane
