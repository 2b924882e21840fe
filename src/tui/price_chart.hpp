#pragma once

#include <string>
#include <utility>

#include "state/shared_state.hpp"
#include "tui/toolkit/buffer.hpp"

namespace orvane {

// The axes of the chart of a non-empty price history in `width` columns (labels, y axis and
// plot): x over the sample numbers, y over the charted prices with a margin, labelled with the
// lowest and highest of them. NaN and infinite prices are not charted, nor are the highest or
// lowest prices that cannot be placed: from the extremes inward, a price whose label leaves the
// plot no column, or whose margin takes the y span beyond a double, is left out.
struct PriceChartAxes {
  std::pair<double, double> x_bounds;
  std::pair<double, double> y_bounds;
  std::string bottom_label;           // the lowest charted price
  std::string top_label;              // the highest charted price
  std::pair<double, double> charted;  // the lowest and highest charted price

  bool charts(double price) const { return price >= charted.first && price <= charted.second; }
};

PriceChartAxes price_chart_axes(const PriceHistory& history, int width);

// The recent trade prices as a line, oldest at the left, or a waiting text before the first.
void render_price_chart(tui::Buffer& frame, tui::Rect area, const PriceHistory& history);

}  // namespace orvane
