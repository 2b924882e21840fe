#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <type_traits>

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

// What can go wrong with the bytes themselves. Small and trivial, so that the reader's
// results stay cheap on the common path; decode_errors.hpp gives each its text.
enum class ReadFault : std::uint8_t {
  marker_cut_off,   // no byte left where a value must start
  data_cut_off,     // a length field or fixed-width number cut off
  content_cut_off,  // a str, bin or ext content shorter than its length says
  reserved_marker,  // the byte 0xc1
  depth_limit_exceeded,
};

template <class T>
using ReadResult = std::expected<T, ReadFault>;

// A bounds-checked cursor over MessagePack bytes.
//
// Values are read into a place the caller owns rather than returned: a value written
// field by field and then copied whole makes the processor wait on every read (a
// store-forwarding stall), which on a small envelope costs more than all the parsing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : position_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The elements of an array or map value that has been walked by read_value.
  static Reader elements_of(const Value& container) {
    return Reader({container.data, container.size});
  }

  // The byte where the next value starts, not consumed.
  ReadResult<std::uint8_t> peek_marker() const {
    if (position_ == end_)
      return std::unexpected(ReadFault::marker_cut_off);
    return *position_;
  }

  // One value's marker and fixed part, with the content of a str, bin or ext. Of an
  // array or map only the count is read; the reader is left at its first element.
  // Fixints and fixstrs, most of every envelope, are read here; the rest out of line.
  ReadResult<void> read_header(Value& value) {
    if (position_ != end_) {
      const std::uint8_t marker = *position_;
      if (marker <= 0x7f) {
        ++position_;
        value.kind = Kind::uint8;
        value.unsigned_int = marker;
        return {};
      }
      if ((marker & 0xe0) == 0xa0) {
        ++position_;
        value.kind = Kind::str;
        return content(value, marker & 0x1fu);
      }
    }
    return read_any_header(value, ExtContent::read);
  }

  // As read_header, but of an ext only the length and the type byte are read: for
  // values rejected by their kind, whose content is never looked at.
  ReadResult<void> read_header_without_ext_content(Value& value) {
    return read_any_header(value, ExtContent::leave);
  }

  // One whole value. Every array, map and ext takes one unit of the budget while it is
  // read; an array or map comes back holding the bytes of its elements.
  ReadResult<void> read_value(Value& value, std::size_t depth_budget) {
    const auto header = read_header(value);
    if (!header || (!value.is_container() && value.kind != Kind::ext))
      return header;
    if (!can_enter(depth_budget))
      return std::unexpected(ReadFault::depth_limit_exceeded);
    if (value.kind == Kind::ext)
      return {};
    return walk_elements(value, depth_budget - 1);
  }

 private:
  enum class ExtContent : bool { read, leave };

  ReadResult<void> read_any_header(Value& value, ExtContent ext_content);

  // Reads every element of a container whose header has been read, recording their bytes.
  ReadResult<void> walk_elements(Value& container, std::size_t depth_budget);

  // Big-endian, as every MessagePack number and length is.
  template <class Number>
  ReadResult<Number> number() {
    if (static_cast<std::size_t>(end_ - position_) < sizeof(Number)) {
      return std::unexpected(ReadFault::data_cut_off);
    }
    std::make_unsigned_t<Number> bits = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
      bits = static_cast<decltype(bits)>(bits << 8 | position_[i]);
    }
    position_ += sizeof(Number);
    return static_cast<Number>(bits);
  }

  ReadResult<void> content(Value& value, std::uint64_t size) {
    if (static_cast<std::uint64_t>(end_ - position_) < size) {
      return std::unexpected(ReadFault::content_cut_off);
    }
    value.data = position_;
    value.size = static_cast<std::size_t>(size);
    position_ += size;
    return {};
  }

  template <class Length>
  ReadResult<void> length_and_content(Value& value) {
    const auto length = number<Length>();
    if (!length)
      return std::unexpected(length.error());
    return content(value, *length);
  }

  ReadResult<void> ext_type_and_content(Value& value, std::uint64_t size, ExtContent ext_content) {
    const auto type = number<std::uint8_t>();  // the ext type is not looked at
    if (!type)
      return std::unexpected(type.error());
    if (ext_content == ExtContent::leave)
      return {};
    return content(value, size);
  }

  template <class Length>
  ReadResult<void> ext_length_type_and_content(Value& value, ExtContent ext_content) {
    const auto length = number<Length>();
    if (!length)
      return std::unexpected(length.error());
    return ext_type_and_content(value, *length, ext_content);
  }

  template <class Count>
  ReadResult<void> count(Value& value) {
    const auto count = number<Count>();
    if (!count)
      return std::unexpected(count.error());
    value.count = *count;
    return {};
  }

  template <class Integer>
  ReadResult<void> integer(Value& value) {
    const auto integer = number<Integer>();
    if (!integer)
      return std::unexpected(integer.error());
    if constexpr (std::is_signed_v<Integer>) {
      value.signed_int = *integer;
    } else {
      value.unsigned_int = *integer;
    }
    return {};
  }

  template <class Bits, class Float>
  ReadResult<void> floating(Value& value) {
    const auto bits = number<Bits>();
    if (!bits)
      return std::unexpected(bits.error());
    value.number = std::bit_cast<Float>(*bits);
    return {};
  }

  const std::uint8_t* position_;
  const std::uint8_t* end_;
};

}  // namespace orvane::msgpack
