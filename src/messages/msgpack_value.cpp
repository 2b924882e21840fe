/*
 * Names a marker byte for error messages. The fixed forms carry their count or length from the
 * marker's low bits, the longer forms carry their format name, and any other byte is given as its
 * decimal value.
 */
#include "messages/msgpack_value.hpp"

namespace orvane::msgpack {

std::string marker_name(std::uint8_t marker) {
  const auto with_count = [](const char* name, unsigned count) {
    return std::string(name) + "(" + std::to_string(count) + ")";
  };
  // The low bits hold the count or length, e.g. 0x82 gives FixMap(2) and 0xa1 gives FixStr(1).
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
      // e.g. 0xcc, a uint 8 marker, gives byte 204.
      return "byte " + std::to_string(marker);  // scalars are never named in errors
  }
}

}  // namespace orvane::msgpack
