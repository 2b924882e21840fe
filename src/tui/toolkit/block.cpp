#include "tui/toolkit/block.hpp"

#include <algorithm>

#include "tui/toolkit/line_symbols.hpp"

namespace orvane::tui {
namespace {

constexpr Symbol TOP_LEFT{"┌"};
constexpr Symbol TOP_RIGHT{"┐"};
constexpr Symbol BOTTOM_LEFT{"└"};
constexpr Symbol BOTTOM_RIGHT{"┘"};

}  // namespace

Rect Block::render(Rect area, Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.empty()) {
    return Rect{area.x, area.y, 0, 0};
  }
  const int last_x = area.right() - 1;
  const int last_y = area.bottom() - 1;
  for (int x = area.x; x <= last_x; ++x) {
    buffer.set_symbol(x, area.y, HORIZONTAL, border_style);
    buffer.set_symbol(x, last_y, HORIZONTAL, border_style);
  }
  for (int y = area.y; y <= last_y; ++y) {
    buffer.set_symbol(area.x, y, VERTICAL, border_style);
    buffer.set_symbol(last_x, y, VERTICAL, border_style);
  }
  buffer.set_symbol(area.x, area.y, TOP_LEFT, border_style);
  buffer.set_symbol(last_x, area.y, TOP_RIGHT, border_style);
  buffer.set_symbol(area.x, last_y, BOTTOM_LEFT, border_style);
  buffer.set_symbol(last_x, last_y, BOTTOM_RIGHT, border_style);

  const int room = std::max(area.width - 2, 0);
  buffer.set_string(area.x + 1, area.y, title, title_style, room);
  if (!bottom_title.empty() && area.height > 1) {
    const int width = std::min(text_width(bottom_title), room);
    buffer.set_string(last_x - width, last_y, bottom_title, bottom_title_style, width);
  }
  return area.inner(1);
}

}  // namespace orvane::tui
