#include "tui/toolkit/buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cwchar>

#include "text/utf8.hpp"

namespace orvane::tui {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// -1 for a control character, 0 for a combining mark, else 1 or 2. A printable character the
// locale does not know counts as one cell rather than vanishing.
int code_width(char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
    return -1;
  }
  if (code < 0x7F) {
    return 1;
  }
  const int width = ::wcwidth(static_cast<wchar_t>(code));
  return width < 0 ? 1 : width;
}

bool is_printable_ascii(char byte) {
  return byte >= 0x20 && byte < 0x7F;
}

struct Grapheme {
  std::string_view symbol;
  int width;           // 0 or less: nothing to draw (a control, or a mark with nothing before it)
  std::size_t length;  // bytes taken from the text
};

// The grapheme at the front of a non-empty text: a character and the combining marks after it.
Grapheme next_grapheme(std::string_view text) {
  // A bad byte is one U+FFFD each, however many form the ill-formed sequence.
  const utf8::Decoded first = utf8::decode(text);
  const int width = first.valid ? code_width(first.code) : 1;
  std::size_t end = first.valid ? first.length : 1;
  if (width <= 0) {
    return {{}, width, end};
  }
  while (end < text.size()) {
    const utf8::Decoded next = utf8::decode(text.substr(end));
    if (!next.valid || code_width(next.code) != 0) {
      break;
    }
    end += next.length;
  }
  return {first.valid ? text.substr(0, end) : REPLACEMENT, width, end};
}

}  // namespace

void Symbol::assign_long(std::string_view text) {
  // Keep whole characters only: cut before the first continuation byte past the room.
  assign(text.substr(0, utf8::character_start(text, CAPACITY)));
}

Buffer::Buffer(Rect area) {
  resize(area);
}

void Buffer::resize(Rect area) {
  area.width = std::max(area.width, 0);
  area.height = std::max(area.height, 0);
  area_ = area;
  cells_.assign(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height),
                Cell{});
}

void Buffer::reset() {
  static const Cell blank{};  // built once: a fresh temporary per cell stalls every store
  std::fill(cells_.begin(), cells_.end(), blank);
}

void Buffer::put(int x, int y, std::string_view symbol, int width, Style style) {
  Cell* const cell = &at(x, y);
  // Overwriting half of a wide character blanks its other half, so no column ever shifts.
  if (cell->continuation() && x > area_.x) {
    cell[-1].symbol = Symbol{};
  }
  if (x + width < area_.right() && cell[width].continuation()) {
    cell[width].symbol = Symbol{};
  }
  cell->symbol.assign(symbol);
  cell->style = style;
  for (int i = 1; i < width; ++i) {
    cell[i].symbol.clear();
    cell[i].style = style;
  }
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) {
    return x;
  }
  const int limit = std::min(area_.right(), x + std::max(max_width, 0));
  while (!text.empty() && x < limit) {
    // Most text is printable ASCII, one cell a byte: written as a run. The run leaves out a last
    // character that a combining mark may follow.
    std::size_t run = 0;
    const auto room = static_cast<std::size_t>(limit - x);
    while (run < text.size() && run < room && is_printable_ascii(text[run])) {
      ++run;
    }
    if (run < text.size() && run > 0 && !is_printable_ascii(text[run])) {
      --run;
    }
    if (run > 0) {
      put_ascii(x, y, text.substr(0, run), style);
      x += static_cast<int>(run);
      text.remove_prefix(run);
      continue;
    }
    const Grapheme grapheme = next_grapheme(text);
    if (grapheme.width > 0) {
      if (x + grapheme.width > limit) {
        break;
      }
      put(x, y, grapheme.symbol, grapheme.width, style);
      x += grapheme.width;
    }
    text.remove_prefix(grapheme.length);
  }
  return x;
}

void Buffer::put_ascii(int x, int y, std::string_view run, Style style) {
  const int end = x + static_cast<int>(run.size());
  if (at(x, y).continuation() && x > area_.x) {
    at(x - 1, y).symbol = Symbol{};
  }
  if (end < area_.right() && at(end, y).continuation()) {
    at(end, y).symbol = Symbol{};
  }
  Cell* cell = &at(x, y);
  for (const char byte : run) {
    cell->symbol.assign_ascii(byte);
    cell->style = style;
    ++cell;
  }
}

void Buffer::set_symbol(int x, int y, const Symbol& symbol, Style style) {
  if (x < area_.x || x >= area_.right() || y < area_.y || y >= area_.bottom()) {
    return;
  }
  Cell* const cell = &at(x, y);
  if (cell->continuation() && x > area_.x) {
    cell[-1].symbol = Symbol{};
  }
  if (x + 1 < area_.right() && cell[1].continuation()) {
    cell[1].symbol = Symbol{};
  }
  cell->symbol = symbol;
  cell->style = style;
}

void Buffer::set_style(const Rect& area, Style style) {
  const Rect clipped = area.intersection(area_);
  for (int y = clipped.y; y < clipped.bottom(); ++y) {
    for (int x = clipped.x; x < clipped.right(); ++x) {
      at(x, y).style = style;
    }
  }
}

std::string Buffer::row_text(int y) const {
  std::string text;
  for (int x = area_.x; x < area_.right(); ++x) {
    text += at(x, y).symbol;
  }
  return text;
}

int text_width(std::string_view text) {
  int total = 0;
  while (!text.empty()) {
    if (is_printable_ascii(text[0])) {
      ++total;
      text.remove_prefix(1);
      continue;
    }
    const Grapheme grapheme = next_grapheme(text);
    total += std::max(grapheme.width, 0);
    text.remove_prefix(grapheme.length);
  }
  return total;
}

}  // namespace orvane::tui
