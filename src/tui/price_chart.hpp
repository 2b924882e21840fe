#pragma once

#include <string>
#include <utility>

#include "state/shared_state.hpp"
#include "tui/toolkit/buffer.hpp"

namespace orvane {

// The axes of the chart of a non-empty price history: x over the sample numbers, y over the
// prices with a margin, labelled with the lowest and highest price.
struct PriceChartAxes {
  std::pair<double, double> x_bounds;
  std::pair<double, double> y_bounds;
  std::string bottom_label;  // the lowest price
  std::string top_label;     // the highest price
};

PriceChartAxes price_chart_axes(const PriceHistory& history);

// The recent trade prices as a line, oldest at the left, or a waiting text before the first.
void render_price_chart(tui::Buffer& frame, tui::Rect area, const PriceHistory& history);

}  // namespace orvane
