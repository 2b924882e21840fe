#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/rect.hpp"
#include "tui/toolkit/style.hpp"

// The cell screen that widgets draw into and the terminal backend copies out:
//
//   tui::Buffer screen(tui::Rect{0, 0, cols, rows});
//   screen.set_string(2, 1, "Bid", tui::fg(tui::Color::Green));
//   std::string line = screen.row_text(1);     // "  Bid   ..." (tests read frames back)
//   const tui::Cell& cell = screen.at(2, 1);   // symbol "B", style Green
//
// Every cell holds one grapheme (a UTF-8 text: a character and its combining marks) or a symbol
// such as a box-drawing or braille character. A wide character (wcwidth 2) sits in its first cell,
// and the cell after it is a continuation cell with an empty symbol, which the backend skips.
// Widths come from wcwidth, so the process locale must be a UTF-8 one (setlocale at start).
namespace orvane::tui {

// The UTF-8 text of one cell, held in place so that a screen of cells is one flat block that
// resets and copies without allocating. Combining marks past its room are dropped.
class Symbol {
 public:
  static constexpr std::size_t CAPACITY = 13;  // a cell is then 16 bytes

  constexpr Symbol() = default;
  constexpr Symbol(std::string_view text) { assign(text); }  // NOLINT: reads like its text

  constexpr void assign(std::string_view text) {
    if (text.size() > CAPACITY) {
      assign_long(text);
      return;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes_[i] = text[i];
    }
    size_ = static_cast<std::uint8_t>(text.size());
  }
  void assign_ascii(char byte) {
    bytes_[0] = byte;
    size_ = 1;
  }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(bytes_.data(), size_); }
  operator std::string_view() const { return view(); }  // NOLINT: reads like the text it holds

  friend bool operator==(const Symbol& a, const Symbol& b) { return a.view() == b.view(); }
  friend bool operator==(const Symbol& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Symbol& symbol) {
    return out << symbol.view();
  }

 private:
  void assign_long(std::string_view text);

  std::array<char, CAPACITY> bytes_{' '};
  std::uint8_t size_ = 1;
};

struct Cell {
  Symbol symbol;  // empty: the right half of the wide character before it
  Style style;

  bool continuation() const { return symbol.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 16);

class Buffer {
 public:
  explicit Buffer(Rect area = {});

  const Rect& area() const { return area_; }
  int width() const { return area_.width; }
  int height() const { return area_.height; }

  // Blank cells of the default style everywhere, at a new size.
  void resize(Rect area);
  void reset();

  // Cells addressed in screen coordinates; they must lie inside area().
  Cell& at(int x, int y) { return cells_[index(x, y)]; }
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
  const Style& style_at(int x, int y) const { return at(x, y).style; }

  // Writes `text` from column x of row y, no further than column x + max_width (and the buffer's
  // right edge), and returns the column after the last cell written. Control characters are
  // skipped, invalid UTF-8 is shown as U+FFFD, a combining mark joins the grapheme before it, and
  // a wide character that does not fit whole is left out, along with the rest of the text.
  int set_string(int x, int y, std::string_view text, Style style, int max_width);
  int set_string(int x, int y, std::string_view text, Style style) {
    return set_string(x, y, text, style, area_.right() - x);
  }
  // Sets one narrow symbol (a box-drawing or braille character) with its style; widgets keep
  // theirs prebuilt, which makes this a plain copy.
  void set_symbol(int x, int y, const Symbol& symbol, Style style);
  void set_symbol(int x, int y, std::string_view symbol, Style style) {
    set_symbol(x, y, Symbol(symbol), style);
  }
  void set_style(const Rect& area, Style style);

  // The row's symbols as one text (continuation cells add nothing), for tests and the
  // reference benchmark.
  std::string row_text(int y) const;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y - area_.y) * static_cast<std::size_t>(area_.width) +
           static_cast<std::size_t>(x - area_.x);
  }
  // Puts a symbol of `width` cells at (x, y), first breaking up any wide character it overlaps.
  void put(int x, int y, std::string_view symbol, int width, Style style);
  // Puts a run of printable ASCII, one cell a byte, likewise.
  void put_ascii(int x, int y, std::string_view run, Style style);

  Rect area_;
  std::vector<Cell> cells_;
};

// The display width of a UTF-8 text in cells, by the rules of Buffer::set_string.
int text_width(std::string_view text);

}  // namespace orvane::tui
