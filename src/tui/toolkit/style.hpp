#pragma once

#include <cstdint>

namespace orvane::tui {

// The terminal's named colours. Default is the terminal's own foreground (ncurses
// use_default_colors); Gray is normal white, DarkGray bright black, White bright white.
enum class Color : std::uint8_t {
  Default,
  Red,
  Green,
  Yellow,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  White
};

struct Style {
  Color fg = Color::Default;
  bool bold = false;

  friend bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(Color color) {
  return Style{color, false};
}
constexpr Style bold_fg(Color color) {
  return Style{color, true};
}

}  // namespace orvane::tui
