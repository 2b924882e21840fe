#include "tui/toolkit/buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cwchar>

namespace orvane::tui {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code;
  std::size_t length;  // bytes taken from the text
  bool valid;
};

// One UTF-8 sequence from the front of `text`; an invalid or cut-off one takes one byte.
Decoded decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (text.size() < length) {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      return {0xFFFD, 1, false};
    }
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {code, length, true};
}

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

// Walks the graphemes of a text: `visit(symbol, width)` for each one that takes cells.
// Combining marks are glued to the character before them.
template <class Visit>
void for_each_grapheme(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded first = decode(text.substr(pos));
    const int width = first.valid ? code_width(first.code) : 1;
    std::size_t end = pos + first.length;
    if (width <= 0) {  // a control character, or a combining mark with nothing before it
      pos = end;
      continue;
    }
    while (end < text.size()) {
      const Decoded next = decode(text.substr(end));
      if (!next.valid || code_width(next.code) != 0) {
        break;
      }
      end += next.length;
    }
    const std::string_view symbol = first.valid ? text.substr(pos, end - pos) : REPLACEMENT;
    if (!visit(symbol, width)) {
      return;
    }
    pos = end;
  }
}

}  // namespace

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
  for (Cell& cell : cells_) {
    cell.symbol.assign(1, ' ');
    cell.style = Style{};
  }
}

void Buffer::put(int x, int y, std::string_view symbol, int width, Style style) {
  Cell& cell = at(x, y);
  // Overwriting half of a wide character blanks its other half, so no column ever shifts.
  if (cell.continuation() && x > area_.x) {
    at(x - 1, y).symbol.assign(1, ' ');
  }
  const int last = x + width - 1;
  if (last + 1 < area_.right() && at(last + 1, y).continuation()) {
    at(last + 1, y).symbol.assign(1, ' ');
  }
  cell.symbol.assign(symbol);
  cell.style = style;
  for (int i = x + 1; i <= last; ++i) {
    Cell& rest = at(i, y);
    rest.symbol.clear();
    rest.style = style;
  }
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) {
    return x;
  }
  const int limit = std::min(area_.right(), x + std::max(max_width, 0));
  for_each_grapheme(text, [&](std::string_view symbol, int width) {
    if (x + width > limit) {
      return false;
    }
    put(x, y, symbol, width, style);
    x += width;
    return true;
  });
  return x;
}

void Buffer::set_symbol(int x, int y, std::string_view symbol, Style style) {
  if (x < area_.x || x >= area_.right() || y < area_.y || y >= area_.bottom()) {
    return;
  }
  put(x, y, symbol, 1, style);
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
  for_each_grapheme(text, [&](std::string_view, int width) {
    total += width;
    return true;
  });
  return total;
}

}  // namespace orvane::tui
