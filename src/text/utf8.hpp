#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 by the character, for code that walks text itself:
//
//   const utf8::Decoded first = utf8::decode(text);   // "é..." gives U+00E9 in 2 bytes
//   text.remove_prefix(first.length);                 // an ill-formed sequence goes whole
//   utf8::append(out, U'€');                          // "\xE2\x82\xAC"
//   out.resize(utf8::character_start(out, out.size() - 1));   // drops the last character
//
// Well-formed means the Unicode standard's table of byte ranges: no overlong forms, no
// surrogates, nothing above U+10FFFF. The operations here are inline: the frame draws with them.
namespace orvane::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

constexpr bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The bytes of a character from its first byte, 1 to 4; 0 for a byte that starts none (a
// continuation byte, C0, C1, F5 to FF). What follows may still make it ill-formed.
constexpr std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

struct Decoded {
  char32_t code = REPLACEMENT_CHARACTER;  // U+FFFD when not valid
  // The character's bytes; when not valid, the bytes of the ill-formed sequence that were still
  // acceptable (at least 1), which a reader that replaces each such sequence skips as one.
  std::size_t length = 0;
  bool valid = false;
  bool incomplete = false;  // the bytes ended inside a sequence that could have been valid
};

// The character at the front of non-empty `bytes`.
constexpr Decoded decode(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = sequence_length(lead);
  if (length == 1)
    return {lead, 1, true, false};
  if (length == 0)
    return {REPLACEMENT_CHARACTER, 1, false, false};
  // Only the second byte's range depends on the lead.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (i == bytes.size())
      return {REPLACEMENT_CHARACTER, i, false, true};
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < low || next > high)
      return {REPLACEMENT_CHARACTER, i, false, false};
    code = (code << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {code, length, true, false};
}

// The character at the front of non-empty `bytes` that are known to be well-formed (a screen
// cell's symbol): nothing is checked, `valid` is always set, and no byte past the end is read.
constexpr Decoded decode_trusted(std::string_view bytes) {
  constexpr unsigned char LEAD_BITS[] = {0x7F, 0x1F, 0x0F, 0x07};
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const int continuation = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t code = lead & LEAD_BITS[continuation];
  std::size_t length = 1;
  for (int k = 0; k < continuation && length < bytes.size(); ++k)
    code = (code << 6) | (static_cast<unsigned char>(bytes[length++]) & 0x3F);
  return {code, length, true, false};
}

// Appends the UTF-8 form of `code`, a Unicode scalar value (no surrogate, at most U+10FFFF).
constexpr void append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Where the character that holds byte `at` (< bytes.size()) starts: `at` stepped back over
// continuation bytes, to 0 at most. Cutting there never splits a character.
constexpr std::size_t character_start(std::string_view bytes, std::size_t at) {
  while (at > 0 && is_continuation(static_cast<unsigned char>(bytes[at])))
    --at;
  return at;
}

// The characters of a text, counted by the bytes that are not continuation bytes (on
// ill-formed text, a stray continuation byte counts for nothing and a bad lead for one).
constexpr std::size_t count_characters(std::string_view bytes) {
  std::size_t count = 0;
  for (const char byte : bytes)
    count += is_continuation(static_cast<unsigned char>(byte)) ? 0 : 1;
  return count;
}

// Where a byte sequence stops being well-formed UTF-8.
struct Fault {
  std::size_t index = 0;    // first byte of the ill-formed sequence
  std::size_t length = 0;   // bytes of that sequence that were still acceptable, at least 1
  bool incomplete = false;  // the input ended inside a sequence that could have been valid
};

std::optional<Fault> find_fault(std::string_view bytes);

bool is_valid(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3".
std::string describe(const Fault& fault);

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view bytes);

}  // namespace orvane::utf8
