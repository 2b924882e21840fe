#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "messages/decode.hpp"
#include "messages/msgpack_value.hpp"

namespace orvane::msgpack {

// For walking bytes whose nesting has already been checked against the budget.
constexpr std::size_t NO_DEPTH_LIMIT = std::numeric_limits<std::size_t>::max();

// A count announced by a header is trusted for reserving memory up to this much per
// container; beyond it, space grows as elements are actually read.
constexpr std::size_t CONTAINER_RESERVE_LIMIT = std::size_t{1} << 20;

template <class Element>
constexpr std::size_t reservable(std::uint64_t announced) {
  constexpr std::uint64_t most = CONTAINER_RESERVE_LIMIT / sizeof(Element);
  return static_cast<std::size_t>(announced < most ? announced : most);
}

// Whether a container may be entered with this much budget left: entering must not
// use up the last unit.
constexpr bool can_enter(std::size_t depth_budget) {
  return depth_budget > 1;
}

// A bounds-checked cursor over MessagePack bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : position_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The elements of an array or map value that has been walked by read_value.
  static Reader elements_of(const Value& container) {
    return Reader({container.data, container.size});
  }

  // The byte where the next value starts, not consumed.
  std::expected<std::uint8_t, DecodeError> peek_marker() const;

  // One value's marker and fixed part, with the content of a str, bin or ext. Of an
  // array or map only the count is read; the reader is left at its first element.
  std::expected<Value, DecodeError> read_header();

  // One whole value. Every array, map and ext takes one unit of the budget while it is
  // read; an array or map comes back holding the bytes of its elements.
  std::expected<Value, DecodeError> read_value(std::size_t depth_budget);

 private:
  std::expected<std::uint64_t, DecodeError> read_number(std::size_t width);
  std::expected<Value, DecodeError> with_content(Value value, std::uint64_t size);

  const std::uint8_t* position_;
  const std::uint8_t* end_;
};

}  // namespace orvane::msgpack
