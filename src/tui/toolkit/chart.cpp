#include "tui/toolkit/chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "text/utf8.hpp"
#include "tui/toolkit/line_symbols.hpp"

namespace orvane::tui {
namespace {

// The braille dot bits by column (0, 1) and row (0 to 3, top down), from U+2800.
constexpr std::array<std::array<std::uint8_t, 4>, 2> DOT_BITS = {
    {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}}};

// U+2800 + bits, for every pattern of dots; always three bytes in UTF-8.
constexpr std::array<Symbol, 256> braille_symbols() {
  std::array<Symbol, 256> symbols;
  for (std::size_t bits = 0; bits < symbols.size(); ++bits) {
    std::string text;
    utf8::append(text, static_cast<char32_t>(0x2800 + bits));
    symbols[bits] = Symbol(text);
  }
  return symbols;
}
constexpr std::array<Symbol, 256> BRAILLE = braille_symbols();
constexpr Symbol CORNER{"└"};

// The dots of a plot area, one byte of braille bits per cell.
class DotGrid {
 public:
  explicit DotGrid(Rect area)
      : area_(area), cells_(static_cast<std::size_t>(area.width * area.height), 0) {}

  int dot_width() const { return area_.width * 2; }
  int dot_height() const { return area_.height * 4; }

  void set(int dx, int dy) {
    if (dx < 0 || dy < 0 || dx >= dot_width() || dy >= dot_height()) {
      return;
    }
    const auto col = static_cast<unsigned>(dx);
    const auto row = static_cast<unsigned>(dy);
    cells_[(row / 4) * static_cast<unsigned>(area_.width) + col / 2] |= DOT_BITS[col % 2][row % 4];
  }

  // Bresenham's line, both ends included.
  void line(int x0, int y0, int x1, int y1) {
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int step_x = x0 < x1 ? 1 : -1;
    const int step_y = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    while (true) {
      set(x0, y0);
      if (x0 == x1 && y0 == y1) {
        return;
      }
      const int twice = 2 * error;
      if (twice >= dy) {
        error += dy;
        x0 += step_x;
      }
      if (twice <= dx) {
        error += dx;
        y0 += step_y;
      }
    }
  }

  void draw(Buffer& buffer, Style style) const {
    for (int row = 0; row < area_.height; ++row) {
      for (int col = 0; col < area_.width; ++col) {
        const std::uint8_t bits = cells_[static_cast<std::size_t>(row * area_.width + col)];
        if (bits == 0) {
          continue;
        }
        buffer.set_symbol(area_.x + col, area_.y + row, BRAILLE[bits], style);
      }
    }
  }

 private:
  Rect area_;
  std::vector<std::uint8_t> cells_;
};

// The dot coordinate of `value` on an axis of `dots` dots between `low` and `high`, absent when it
// cannot be placed (infinite bounds or values). Values far outside are held a few plot sizes
// out, so they still clip and a line to them stays short to draw.
std::optional<int> to_dot(double value, double low, double high, int dots) {
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  const double span = high - low;
  const double scaled = span > 0.0 ? (value - low) / span * (dots - 1) : 0.0;
  if (!std::isfinite(scaled)) {
    return std::nullopt;
  }
  const double limit = 4.0 * dots;
  const double held = std::clamp(scaled, -limit, limit);
  // Nearest, halves away from zero, without a library call per point.
  return static_cast<int>(held < 0.0 ? held - 0.5 : held + 0.5);
}

}  // namespace

void Chart::render(Rect area, Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.empty()) {
    return;
  }
  const int label_width = std::max(text_width(y_bottom_label.text), text_width(y_top_label.text));
  const int axis_x = area.x + label_width;
  const int axis_y = area.bottom() - 1;
  if (axis_x >= area.right()) {
    return;
  }
  // Labels at the top and bottom rows of the plot, which ends above the x axis.
  const int plot_top = area.y;
  const int plot_bottom = axis_y - 1;
  if (plot_bottom >= plot_top) {
    buffer.set_string(area.x, plot_bottom, y_bottom_label.text, y_bottom_label.style, label_width);
    buffer.set_string(area.x, plot_top, y_top_label.text, y_top_label.style, label_width);
  }
  for (int y = area.y; y < axis_y; ++y) {
    buffer.set_symbol(axis_x, y, VERTICAL, axis_style);
  }
  buffer.set_symbol(axis_x, axis_y, CORNER, axis_style);
  for (int x = axis_x + 1; x < area.right(); ++x) {
    buffer.set_symbol(x, axis_y, HORIZONTAL, axis_style);
  }

  const Rect plot{axis_x + 1, plot_top, area.right() - axis_x - 1, plot_bottom - plot_top + 1};
  if (plot.empty()) {
    return;
  }
  DotGrid grid(plot);
  bool have_previous = false;
  int previous_x = 0;
  int previous_y = 0;
  for (const Point& point : points) {
    const auto col = to_dot(point.x, x_bounds.first, x_bounds.second, grid.dot_width());
    const auto row = to_dot(point.y, y_bounds.first, y_bounds.second, grid.dot_height());
    if (!col || !row) {
      have_previous = false;
      continue;
    }
    const int dx = *col;
    const int dy = grid.dot_height() - 1 - *row;  // dot rows count from the top
    if (have_previous) {
      grid.line(previous_x, previous_y, dx, dy);
    } else {
      grid.set(dx, dy);
    }
    have_previous = true;
    previous_x = dx;
    previous_y = dy;
  }
  grid.draw(buffer, line_style);
}

}  // namespace orvane::tui
