#include "text/escape.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "text/utf8.hpp"

namespace orvane {

namespace {

bool is_plain(unsigned char byte, LineFeeds line_feeds) {
  return (byte >= 0x20 && byte < 0x7F) || (byte == '\n' && line_feeds == LineFeeds::Keep);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, LineFeeds line_feeds) {
  auto to = std::back_inserter(out);
  while (!text.empty()) {
    std::size_t plain = 0;
    while (plain < text.size() && is_plain(static_cast<unsigned char>(text[plain]), line_feeds))
      ++plain;
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty())
      break;
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          fmt::format_to(to, "\\x{:02x}", byte);
      }
      text.remove_prefix(1);
      continue;
    }
    const utf8::Decoded character = utf8::decode(text);
    if (!character.valid) {
      // Each byte of the ill-formed sequence as itself, so the text stays UTF-8 and loses nothing.
      for (const char bad : text.substr(0, character.length))
        fmt::format_to(to, "\\x{:02x}", static_cast<unsigned char>(bad));
    } else if (character.code <= 0x9F) {
      fmt::format_to(to, "\\u{{{:x}}}", static_cast<std::uint32_t>(character.code));  // C1
    } else {
      out.append(text.substr(0, character.length));
    }
    text.remove_prefix(character.length);
  }
}

std::string escaped(std::string_view text, LineFeeds line_feeds) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, line_feeds);
  return out;
}

}  // namespace orvane
