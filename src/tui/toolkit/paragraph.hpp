#pragma once

#include <span>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <string>

#include "tui/toolkit/buffer.hpp"

namespace orvane::tui {

// A piece of text in one style. Its text is either its own or, to spare an allocation per frame
// for the fixed labels and bars, a view of text that outlives every frame (a literal or a table).
class Span {
 public:
  Span(std::string text, Style style) : owned_(std::move(text)), style_(style) {}
  // A string literal.
  Span(const char* text, Style style) : fixed_(text), has_fixed_(true), style_(style) {}
  static Span fixed(std::string_view text, Style style) { return Span(text, style); }

  std::string_view text() const { return has_fixed_ ? fixed_ : std::string_view(owned_); }
  Style style() const { return style_; }

 private:
  Span(std::string_view text, Style style) : fixed_(text), has_fixed_(true), style_(style) {}

  std::string owned_;
  std::string_view fixed_;
  bool has_fixed_ = false;
  Style style_;
};

// Most lines have a handful of spans; up to eight need no allocation of their own.
using Line = boost::container::small_vector<Span, 8>;

// Draws one line per row from the top of `area`, left-aligned, never wrapped: a line is cut at the
// right edge, and lines past the bottom are not drawn.
void render_paragraph(std::span<const Line> lines, Rect area, Buffer& buffer);

// Blanks every cell of `area` to the default style, so that what lies beneath does not show
// through a pop-up.
void clear(Rect area, Buffer& buffer);

}  // namespace orvane::tui
