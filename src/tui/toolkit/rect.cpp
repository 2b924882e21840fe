#include "tui/toolkit/rect.hpp"

#include <algorithm>

namespace orvane::tui {
namespace {

// The share of `total` cells that `percent` percent gives, rounded to the nearest cell (halves
// round up) and never more than `total`; the other part takes the rest, so none is lost.
int share(int total, int percent) {
  const int clamped = std::clamp(percent, 0, 100);
  return std::min(total, (total * clamped + 50) / 100);
}

}  // namespace

Rect Rect::inner(int margin) const {
  if (width <= 2 * margin || height <= 2 * margin) {
    return Rect{x + std::min(margin, width), y + std::min(margin, height), 0, 0};
  }
  return Rect{x + margin, y + margin, width - 2 * margin, height - 2 * margin};
}

Rect Rect::intersection(const Rect& other) const {
  const int left = std::max(x, other.x);
  const int top = std::max(y, other.y);
  const int right_edge = std::min(right(), other.right());
  const int bottom_edge = std::min(bottom(), other.bottom());
  return Rect{left, top, std::max(0, right_edge - left), std::max(0, bottom_edge - top)};
}

std::pair<Rect, Rect> split_columns(const Rect& area, int left_percent) {
  const int left = share(area.width, left_percent);
  return {Rect{area.x, area.y, left, area.height},
          Rect{area.x + left, area.y, area.width - left, area.height}};
}

std::pair<Rect, Rect> split_rows(const Rect& area, int top_percent) {
  const int top = share(area.height, top_percent);
  return {Rect{area.x, area.y, area.width, top},
          Rect{area.x, area.y + top, area.width, area.height - top}};
}

}  // namespace orvane::tui
