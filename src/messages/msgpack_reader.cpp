/*
 * Implements the out-of-line parts of Reader: decoding any header from its marker byte, and
 * walking a container's elements to record the bytes they span, which elements_of later reads
 * again.
 */
#include "messages/msgpack_reader.hpp"

namespace orvane::msgpack {

ReadResult<void> Reader::read_any_header(Value& value, ExtContent ext_content) {
  if (position_ == end_)
    return std::unexpected(ReadFault::marker_cut_off);
  const std::uint8_t marker = *position_++;
  const auto kind = kind_of_marker(marker);
  if (!kind)
    return std::unexpected(ReadFault::reserved_marker);
  value.kind = *kind;

  // Fixints, fixmaps, fixarrays and fixstrs carry their value, count or length in the
  // marker itself.
  if (marker <= 0x7f) {
    value.unsigned_int = marker;
    return {};
  }
  // Negative fixints 0xe0 to 0xff read as one signed byte, e.g. 0xff is -1.
  if (marker >= 0xe0) {
    value.signed_int = static_cast<std::int8_t>(marker);
    return {};
  }
  // Reached only for 0x80 to 0x9f, fixmap or fixarray, whose count is the low four bits, e.g. 0x92
  // is an array of 2.
  if (marker <= 0x9f) {
    value.count = marker & 0x0fu;
    return {};
  }
  if (marker <= 0xbf)
    return content(value, marker & 0x1fu);

  // 0xc1 was refused by the kind lookup, so only 0xc0 reaches the default case.
  switch (marker) {
    case 0xc2:
    case 0xc3:
      value.boolean = marker == 0xc3;
      return {};
    case 0xc4:
    case 0xd9:
      return length_and_content<std::uint8_t>(value);
    case 0xc5:
    case 0xda:
      return length_and_content<std::uint16_t>(value);
    case 0xc6:
    case 0xdb:
      return length_and_content<std::uint32_t>(value);
    case 0xc7:
      return ext_length_type_and_content<std::uint8_t>(value, ext_content);
    case 0xc8:
      return ext_length_type_and_content<std::uint16_t>(value, ext_content);
    case 0xc9:
      return ext_length_type_and_content<std::uint32_t>(value, ext_content);
    case 0xca:
      return floating<std::uint32_t, float>(value);
    case 0xcb:
      return floating<std::uint64_t, double>(value);
    case 0xcc:
      return integer<std::uint8_t>(value);
    case 0xcd:
      return integer<std::uint16_t>(value);
    case 0xce:
      return integer<std::uint32_t>(value);
    case 0xcf:
      return integer<std::uint64_t>(value);
    case 0xd0:
      return integer<std::int8_t>(value);
    case 0xd1:
      return integer<std::int16_t>(value);
    case 0xd2:
      return integer<std::int32_t>(value);
    case 0xd3:
      return integer<std::int64_t>(value);
    case 0xd4:  // fixext: the length is in the marker
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // The fixext length is a power of two, from 1 for 0xd4 up to 16 for 0xd8.
      return ext_type_and_content(value, std::uint64_t{1} << (marker - 0xd4), ext_content);
    case 0xdc:
    case 0xde:
      return count<std::uint16_t>(value);
    case 0xdd:
    case 0xdf:
      return count<std::uint32_t>(value);
    default:
      return {};  // nil
  }
}

ReadResult<void> Reader::walk_elements(Value& container, std::size_t depth_budget) {
  const std::uint8_t* elements = position_;
  // A map holds two values per entry; 64 bits keep twice a 32-bit count from overflowing.
  const std::uint64_t nested =
      container.kind == Kind::map ? std::uint64_t{container.count} * 2 : container.count;
  for (std::uint64_t i = 0; i < nested; ++i) {
    Value element;
    const auto read = read_value(element, depth_budget);
    if (!read)
      return read;
  }
  // Set only after every element was read, so a failed walk leaves data and size as they were.
  container.data = elements;
  container.size = static_cast<std::size_t>(position_ - elements);
  return {};
}

}  // namespace orvane::msgpack
