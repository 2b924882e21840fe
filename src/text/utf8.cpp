#include "text/utf8.hpp"

#include <cstdint>

namespace orvane::utf8 {
namespace {

struct Sequence {
  std::size_t length = 0;  // a whole character, or the ill-formed bytes to skip
  bool valid = false;
  bool incomplete = false;
};

// Well-formed sequences after the Unicode standard's table of byte ranges: no overlong
// forms, no surrogates, nothing above U+10FFFF.
Sequence next_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80)
    return {1, true, false};
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 2;
  } else if (lead == 0xe0) {
    need = 3;
    low = 0xa0;
  } else if (lead == 0xed) {
    need = 3;
    high = 0x9f;
  } else if (lead >= 0xe1 && lead <= 0xef) {
    need = 3;
  } else if (lead == 0xf0) {
    need = 4;
    low = 0x90;
  } else if (lead == 0xf4) {
    need = 4;
    high = 0x8f;
  } else if (lead >= 0xf1 && lead <= 0xf3) {
    need = 4;
  } else {
    return {1, false, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (at + i == bytes.size())
      return {i, false, true};
    const auto next = static_cast<std::uint8_t>(bytes[at + i]);
    if (next < low || next > high)
      return {i, false, false};
    low = 0x80;
    high = 0xbf;
  }
  return {need, true, false};
}

}  // namespace

std::optional<Fault> find_fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && static_cast<std::uint8_t>(bytes[at]) < 0x80)
    ++at;
  while (at < bytes.size()) {
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.valid)
      return Fault{at, sequence.length, sequence.incomplete};
    at += sequence.length;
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
    const Sequence sequence = next_sequence(bytes, at);
    if (sequence.valid) {
      text.append(bytes.substr(at, sequence.length));
    } else {
      text.append("\xef\xbf\xbd");
    }
    at += sequence.length;
  }
  return text;
}

}  // namespace orvane::utf8
