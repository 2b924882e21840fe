/*
 * Checks bytes for well-formed UTF-8 and repairs them, using the header's inline decode.
 * find_fault walks the text one character at a time and stops at the first ill-formed sequence;
 * is_valid and describe build on it. to_text_lossy walks the same way but replaces each ill-formed
 * sequence instead of stopping.
 */
#include "text/utf8.hpp"

namespace orvane::utf8 {

std::optional<Fault> find_fault(std::string_view bytes) {
  std::size_t at = 0;
  // An ASCII prefix is skipped without decoding, since decode would give a valid one-byte result
  // for each of those bytes anyway.
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
    ++at;
  while (at < bytes.size()) {
    const Decoded character = decode(bytes.substr(at));
    if (!character.valid)
      return Fault{at, character.length, character.incomplete};
    at += character.length;
  }
  return std::nullopt;
}

bool is_valid(std::string_view bytes) {
  return !find_fault(bytes).has_value();
}

std::string describe(const Fault& fault) {
  if (fault.incomplete) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

std::string to_text_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Decoded character = decode(bytes.substr(at));
    if (character.valid) {
      text.append(bytes.substr(at, character.length));
    } else {
      append(text, REPLACEMENT_CHARACTER);
    }
    // length is at least 1 even for an invalid sequence, so the loop always advances. For example,
    // the truncated "a\xE2\x82" becomes "a" followed by a single U+FFFD.
    at += character.length;
  }
  return text;
}

}  // namespace orvane::utf8
