#pragma once

#include <string_view>

#include "tui/toolkit/buffer.hpp"

namespace orvane::tui {

// A border on all four sides in the plain single-line set, a title in the top border at the left
// and an optional second title in the bottom border at the right. Titles are cut to fit between
// the corners.
struct Block {
  std::string_view title;
  Style title_style;
  std::string_view bottom_title;  // right-aligned in the bottom border; empty for none
  Style bottom_title_style;
  Style border_style;

  // Draws the border and titles over `area`; returns the area inside the border.
  Rect render(Rect area, Buffer& buffer) const;
};

}  // namespace orvane::tui
