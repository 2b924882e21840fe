#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::tws::testing {

// Bytes written as the protocol notes write them: "\xNN" is one byte and "\0" one NUL,
// even when digits follow. Lets a test hold the notes' frames verbatim.
inline std::string sheet_bytes(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      bytes += text[i];
    } else if (text[i + 1] == '0') {
      bytes += '\0';
      ++i;
    } else if (text[i + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

}  // namespace orvane::tws::testing
