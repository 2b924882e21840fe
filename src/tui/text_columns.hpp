#pragma once

#include <string>
#include <string_view>

namespace orvane {

// `text` padded with blanks to `columns` display cells, on the right or on the left; a text
// already as wide or wider is returned whole.
std::string pad_right(std::string_view text, int columns);
std::string pad_left(std::string_view text, int columns);
// `text` repeated `count` times.
std::string repeat(std::string_view text, std::size_t count);

}  // namespace orvane
