#pragma once

#include <utility>

namespace orvane::tui {

// A screen area in cells; x grows to the right, y downwards. Sizes are never negative.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }    // one past the last column
  int bottom() const { return y + height; }  // one past the last row
  bool empty() const { return width <= 0 || height <= 0; }
  // The area less `margin` cells on every side (empty when nothing is left).
  Rect inner(int margin = 1) const;
  // The overlap of the two areas (empty when they do not meet).
  Rect intersection(const Rect& other) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Splits `area` into a left and a right part, the left one `left_percent` percent of the width.
std::pair<Rect, Rect> split_columns(const Rect& area, int left_percent);
// Splits `area` into a top and a bottom part, the top one `top_percent` percent of the height.
std::pair<Rect, Rect> split_rows(const Rect& area, int top_percent);

}  // namespace orvane::tui
