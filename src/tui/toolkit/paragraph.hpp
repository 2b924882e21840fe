#pragma once

#include <span>
#include <string>
#include <vector>

#include "tui/toolkit/buffer.hpp"

namespace orvane::tui {

// A piece of text in one style.
struct Span {
  std::string text;
  Style style;
};

using Line = std::vector<Span>;

// Draws one line per row from the top of `area`, left-aligned, never wrapped: a line is cut at the
// right edge, and lines past the bottom are not drawn.
void render_paragraph(std::span<const Line> lines, Rect area, Buffer& buffer);

// Blanks every cell of `area` to the default style, so that what lies beneath does not show
// through a pop-up.
void clear(Rect area, Buffer& buffer);

}  // namespace orvane::tui
