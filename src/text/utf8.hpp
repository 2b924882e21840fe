#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::utf8 {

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
