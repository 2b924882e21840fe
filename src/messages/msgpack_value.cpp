#include "messages/msgpack_value.hpp"

namespace orvane::msgpack {

namespace {

// Markers 0xc0 to 0xdf, each with a kind of its own.
constexpr MarkerLayout single_byte_markers[32] = {
    {Kind::nil, 0, 0, 0},     {Kind::nil, 0, 0, 0},      // 0xc1 is reserved
    {Kind::boolean, 0, 0, 0}, {Kind::boolean, 0, 0, 0},  //
    {Kind::bin, 0, 1, 0},     {Kind::bin, 0, 2, 0},     {Kind::bin, 0, 4, 0},
    {Kind::ext, 0, 1, 0},     {Kind::ext, 0, 2, 0},     {Kind::ext, 0, 4, 0},
    {Kind::float32, 4, 0, 0}, {Kind::float64, 8, 0, 0},  //
    {Kind::uint8, 1, 0, 0},   {Kind::uint16, 2, 0, 0},  {Kind::uint32, 4, 0, 0},
    {Kind::uint64, 8, 0, 0},  {Kind::int8, 1, 0, 0},    {Kind::int16, 2, 0, 0},
    {Kind::int32, 4, 0, 0},   {Kind::int64, 8, 0, 0},  //
    {Kind::ext, 0, 0, 1},     {Kind::ext, 0, 0, 2},     {Kind::ext, 0, 0, 4},
    {Kind::ext, 0, 0, 8},     {Kind::ext, 0, 0, 16},  //
    {Kind::str, 0, 1, 0},     {Kind::str, 0, 2, 0},     {Kind::str, 0, 4, 0},
    {Kind::array, 2, 0, 0},   {Kind::array, 4, 0, 0},  //
    {Kind::map, 2, 0, 0},     {Kind::map, 4, 0, 0},
};

}  // namespace

std::optional<MarkerLayout> marker_layout(std::uint8_t marker) {
  if (marker <= 0x7f)
    return MarkerLayout{Kind::uint8, 0, 0, 0};
  if (marker <= 0x8f)
    return MarkerLayout{Kind::map, 0, 0, 0};
  if (marker <= 0x9f)
    return MarkerLayout{Kind::array, 0, 0, 0};
  if (marker <= 0xbf)
    return MarkerLayout{Kind::str, 0, 0, 0};
  if (marker >= 0xe0)
    return MarkerLayout{Kind::int8, 0, 0, 0};
  if (marker == 0xc1)
    return std::nullopt;
  return single_byte_markers[marker - 0xc0];
}

std::string marker_name(std::uint8_t marker) {
  const auto with_count = [](const char* name, unsigned count) {
    return std::string(name) + "(" + std::to_string(count) + ")";
  };
  if (marker >= 0x80 && marker <= 0x8f)
    return with_count("FixMap", marker & 0x0fu);
  if (marker >= 0x90 && marker <= 0x9f)
    return with_count("FixArray", marker & 0x0fu);
  if (marker >= 0xa0 && marker <= 0xbf)
    return with_count("FixStr", marker & 0x1fu);
  switch (marker) {
    case 0xc1:
      return "Reserved";
    case 0xc4:
      return "Bin8";
    case 0xc5:
      return "Bin16";
    case 0xc6:
      return "Bin32";
    case 0xc7:
      return "Ext8";
    case 0xc8:
      return "Ext16";
    case 0xc9:
      return "Ext32";
    case 0xd4:
      return "FixExt1";
    case 0xd5:
      return "FixExt2";
    case 0xd6:
      return "FixExt4";
    case 0xd7:
      return "FixExt8";
    case 0xd8:
      return "FixExt16";
    case 0xd9:
      return "Str8";
    case 0xda:
      return "Str16";
    case 0xdb:
      return "Str32";
    case 0xdc:
      return "Array16";
    case 0xdd:
      return "Array32";
    case 0xde:
      return "Map16";
    case 0xdf:
      return "Map32";
    default:
      return "byte " + std::to_string(marker);  // scalars are never named in errors
  }
}

}  // namespace orvane::msgpack
