#include "tui/toolkit/paragraph.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane::tui {

void render_paragraph(std::span<const Line> lines, Rect area, Buffer& buffer) {
  area = area.intersection(buffer.area());
  const std::size_t rows = std::min(lines.size(), static_cast<std::size_t>(area.height));
  for (std::size_t row = 0; row < rows; ++row) {
    const int y = area.y + static_cast<int>(row);
    int x = area.x;
    for (const Span& span : lines[row]) {
      if (x >= area.right()) {
        break;
      }
      const int end = buffer.set_string(x, y, span.text(), span.style(), area.right() - x);
      // A wide character that did not fit in the last column cuts the line there too.
      if (end == area.right() - 1 && end - x < text_width(span.text())) {
        break;
      }
      x = end;
    }
  }
}

void clear(Rect area, Buffer& buffer) {
  area = area.intersection(buffer.area());
  for (int y = area.y; y < area.bottom(); ++y) {
    for (int x = area.x; x < area.right(); ++x) {
      buffer.at(x, y) = Cell{};
    }
  }
}

}  // namespace orvane::tui
