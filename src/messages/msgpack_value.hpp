#pragma once

#include <array>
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
// bytes of its elements. Nothing is copied: the bytes stay in the payload. Only the
// members that its kind uses are set. Trivial on purpose, so that arrays of values cost
// nothing until filled.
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
  bool is_container() const { return kind == Kind::array || kind == Kind::map; }
};

namespace detail {

constexpr std::uint8_t RESERVED = 0xff;

constexpr std::array<std::uint8_t, 256> marker_kinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  const auto set = [&kinds](unsigned first, unsigned last, Kind kind) {
    for (unsigned marker = first; marker <= last; ++marker) {
      kinds[marker] = static_cast<std::uint8_t>(kind);
    }
  };
  set(0x00, 0x7f, Kind::uint8);
  set(0x80, 0x8f, Kind::map);
  set(0x90, 0x9f, Kind::array);
  set(0xa0, 0xbf, Kind::str);
  set(0xc0, 0xc0, Kind::nil);
  kinds[0xc1] = RESERVED;
  set(0xc2, 0xc3, Kind::boolean);
  set(0xc4, 0xc6, Kind::bin);
  set(0xc7, 0xc9, Kind::ext);
  set(0xca, 0xca, Kind::float32);
  set(0xcb, 0xcb, Kind::float64);
  set(0xcc, 0xcc, Kind::uint8);
  set(0xcd, 0xcd, Kind::uint16);
  set(0xce, 0xce, Kind::uint32);
  set(0xcf, 0xcf, Kind::uint64);
  set(0xd0, 0xd0, Kind::int8);
  set(0xd1, 0xd1, Kind::int16);
  set(0xd2, 0xd2, Kind::int32);
  set(0xd3, 0xd3, Kind::int64);
  set(0xd4, 0xd8, Kind::ext);
  set(0xd9, 0xdb, Kind::str);
  set(0xdc, 0xdd, Kind::array);
  set(0xde, 0xdf, Kind::map);
  set(0xe0, 0xff, Kind::int8);
  return kinds;
}();

}  // namespace detail

// The kind of the value that starts with this byte; none for 0xc1, which the format
// never uses.
inline std::optional<Kind> kind_of_marker(std::uint8_t marker) {
  const std::uint8_t kind = detail::marker_kinds[marker];
  if (kind == detail::RESERVED)
    return std::nullopt;
  return static_cast<Kind>(kind);
}

// The name of the first byte of a str, bin, array, map or ext value, or of the reserved
// byte, as "wrong msgpack marker" errors show it: "FixStr(1)", "Map16", "Reserved".
std::string marker_name(std::uint8_t marker);

}  // namespace orvane::msgpack
