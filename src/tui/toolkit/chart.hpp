#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "tui/toolkit/buffer.hpp"

namespace orvane::tui {

struct Point {
  double x;
  double y;
};

struct AxisLabel {
  std::string_view text;
  Style style;
};

// A line chart of one series, drawn with braille dots (2 x 4 dots per cell) and lines between
// consecutive points. The y labels (bottom, then top) stand left of the y axis; the axes are a
// line along the left and the bottom of the plot. Points outside the bounds are clipped; a point
// that cannot be placed (a NaN or infinite coordinate) breaks the line.
struct Chart {
  std::span<const Point> points;
  Style line_style;
  std::pair<double, double> x_bounds;
  std::pair<double, double> y_bounds;
  AxisLabel y_bottom_label;
  AxisLabel y_top_label;
  Style axis_style;

  void render(Rect area, Buffer& buffer) const;
};

}  // namespace orvane::tui
