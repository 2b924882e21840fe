#include "messages/msgpack_reader.hpp"

#include <bit>

#include "messages/decode_errors.hpp"

namespace orvane::msgpack {

std::expected<std::uint8_t, DecodeError> Reader::peek_marker() const {
  if (position_ == end_)
    return marker_cut_off();
  return *position_;
}

// Big-endian, as every MessagePack number and length is.
std::expected<std::uint64_t, DecodeError> Reader::read_number(std::size_t width) {
  if (static_cast<std::size_t>(end_ - position_) < width)
    return data_cut_off();
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < width; ++i)
    number = number << 8 | position_[i];
  position_ += width;
  return number;
}

// The content of a str, bin or ext, left in place.
std::expected<Value, DecodeError> Reader::with_content(Value value, std::uint64_t size) {
  if (static_cast<std::uint64_t>(end_ - position_) < size)
    return content_cut_off();
  value.data = position_;
  value.size = static_cast<std::size_t>(size);
  position_ += size;
  return value;
}

std::expected<Value, DecodeError> Reader::read_header() {
  if (position_ == end_)
    return marker_cut_off();
  const std::uint8_t marker = *position_++;
  const auto layout = marker_layout(marker);
  if (!layout)
    return wrong_marker(marker);

  Value value{};
  value.kind = layout->kind;
  if (marker <= 0x7f) {
    value.unsigned_int = marker;
    return value;
  }
  if (marker >= 0xe0) {
    value.signed_int = static_cast<std::int8_t>(marker);
    return value;
  }
  if (marker <= 0x9f) {
    value.count = marker & 0x0fu;
    return value;
  }
  if (marker <= 0xbf)
    return with_content(value, marker & 0x1fu);
  if (value.kind == Kind::boolean) {
    value.boolean = marker == 0xc3;
    return value;
  }

  if (layout->number_width > 0) {
    const auto number = read_number(layout->number_width);
    if (!number)
      return std::unexpected(number.error());
    switch (value.kind) {
      case Kind::array:
      case Kind::map:
        value.count = static_cast<std::uint32_t>(*number);
        break;
      case Kind::float32:
        value.number = std::bit_cast<float>(static_cast<std::uint32_t>(*number));
        break;
      case Kind::float64:
        value.number = std::bit_cast<double>(*number);
        break;
      case Kind::int8:
        value.signed_int = static_cast<std::int8_t>(*number);
        break;
      case Kind::int16:
        value.signed_int = static_cast<std::int16_t>(*number);
        break;
      case Kind::int32:
        value.signed_int = static_cast<std::int32_t>(*number);
        break;
      case Kind::int64:
        value.signed_int = static_cast<std::int64_t>(*number);
        break;
      default:
        value.unsigned_int = *number;
        break;
    }
    return value;
  }

  std::uint64_t content_size = layout->content_size;
  if (layout->length_width > 0) {
    const auto length = read_number(layout->length_width);
    if (!length)
      return std::unexpected(length.error());
    content_size = *length;
  }
  if (value.kind == Kind::ext) {
    const auto type = read_number(1);  // the ext type byte is not looked at
    if (!type)
      return std::unexpected(type.error());
  }
  return with_content(value, content_size);
}

std::expected<Value, DecodeError> Reader::read_value(std::size_t depth_budget) {
  auto value = read_header();
  if (!value)
    return value;
  const bool is_container = value->kind == Kind::array || value->kind == Kind::map;
  if (!is_container && value->kind != Kind::ext)
    return value;
  if (!can_enter(depth_budget))
    return depth_limit_exceeded();
  if (!is_container)
    return value;

  const std::uint8_t* elements = position_;
  const std::uint64_t nested =
      value->kind == Kind::map ? std::uint64_t{value->count} * 2 : value->count;
  for (std::uint64_t i = 0; i < nested; ++i) {
    const auto element = read_value(depth_budget - 1);
    if (!element)
      return element;
  }
  value->data = elements;
  value->size = static_cast<std::size_t>(position_ - elements);
  return value;
}

}  // namespace orvane::msgpack
