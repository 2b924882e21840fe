#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::msgpack {

// MessagePack value kinds, as finely as the decoding rules tell them apart: a positive
// fixint reads as uint8 and a negative fixint as int8.
enum class Kind : std::uint8_t {
  nil,
  boolean,
  uint8,
  uint16,
  uint32,
  uint64,
  int8,
  int16,
  int32,
  int64,
  float32,
  float64,
  str,
  bin,
  array,
  map,
  ext,
};

// One value as read from a payload. Scalars are held by value; str, bin and ext by
// their content bytes; an array or map by its count and, once it has been walked, the
// bytes of its elements. Nothing is copied: the bytes stay in the payload.
// Trivial on purpose, so that arrays of values cost nothing until filled.
struct Value {
  Kind kind;
  std::uint32_t count;  // elements of an array, entries of a map
  union {
    bool boolean;
    std::uint64_t unsigned_int;  // uint8 to uint64
    std::int64_t signed_int;     // int8 to int64
    double number;               // float64, and float32 widened
  };
  const std::uint8_t* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
  bool is_str_or_bin() const { return kind == Kind::str || kind == Kind::bin; }
  bool is_unsigned() const { return kind >= Kind::uint8 && kind <= Kind::uint64; }
  bool is_signed() const { return kind >= Kind::int8 && kind <= Kind::int64; }
  bool is_float() const { return kind == Kind::float32 || kind == Kind::float64; }
};

// How a value is laid out after its marker byte. A fixint, fixmap, fixarray or
// fixstr carries its value, count or length in the marker itself.
struct MarkerLayout {
  Kind kind;
  std::uint8_t number_width;  // bytes of the number, or of an array's or map's count
  std::uint8_t length_width;  // bytes of the length field before a str, bin or ext content
  std::uint8_t content_size;  // content bytes of a fixext
};

// The layout of the value that starts with this byte; none for 0xc1, which the format
// never uses.
std::optional<MarkerLayout> marker_layout(std::uint8_t marker);

// The name of the first byte of a str, bin, array, map or ext value, or of the reserved
// byte, as "wrong msgpack marker" errors show it: "FixStr(1)", "Map16", "Reserved".
std::string marker_name(std::uint8_t marker);

}  // namespace orvane::msgpack
