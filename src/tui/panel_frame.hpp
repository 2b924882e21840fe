#pragma once

#include <span>

#include "tui/toolkit/block.hpp"
#include "tui/toolkit/paragraph.hpp"

namespace orvane {

// The look of every panel and pop-up: a bordered block with its titles and, inside, the lines
// left-aligned, cut at the border.
inline void render_panel(tui::Buffer& frame, tui::Rect area, const tui::Block& block,
                         std::span<const tui::Line> lines) {
  tui::render_paragraph(lines, block.render(area, frame), frame);
}

// How many lines fit inside a bordered `area`.
inline std::size_t lines_inside(tui::Rect area) {
  return area.height > 2 ? static_cast<std::size_t>(area.height - 2) : 0;
}

}  // namespace orvane
