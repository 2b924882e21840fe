/*
 * Pads text with spaces to a column count measured in display width rather than bytes, and repeats
 * a string a given number of times.
 */
#include "tui/text_columns.hpp"

#include "tui/toolkit/buffer.hpp"

namespace orvane {
namespace {

std::size_t padding(std::string_view text, int columns) {
  const int width = tui::text_width(text);
  // Text as wide as the columns or wider gets no padding: a width of 7 in 5 columns gives 0, not a
  // negative count.
  return width < columns ? static_cast<std::size_t>(columns - width) : 0;
}

}  // namespace

std::string pad_right(std::string_view text, int columns) {
  std::string padded(text);
  padded.append(padding(text, columns), ' ');
  return padded;
}

std::string pad_left(std::string_view text, int columns) {
  std::string padded(padding(text, columns), ' ');
  padded += text;
  return padded;
}

std::string repeat(std::string_view text, std::size_t count) {
  std::string repeated;
  repeated.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    repeated += text;
  }
  return repeated;
}

}  // namespace orvane
