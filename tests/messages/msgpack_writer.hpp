/*
 * Pack builds MessagePack bytes through chained calls, each appending one value or header in the
 * exact encoding the method names, so tests can choose unusual encodings on purpose. Nothing is
 * checked: map and array write only a count, and the caller must append the matching entries, or
 * write truncated or invalid bytes deliberately through raw. A Pack converts implicitly to a span
 * of its bytes, which is how the decode functions receive it.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::testing {

// A test-only MessagePack writer that says exactly which encoding each value gets, so
// that fixtures can hold the exotic ones (bin keys, float 32, uint 16 holding 4, cut-off
// payloads) as well as the ordinary ones.
class Pack {
 public:
  // Appends bytes verbatim; the fixed markers go through here, and so do ext values and invalid
  // bytes that have no dedicated method.
  Pack& raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }

  Pack& nil() { return raw({0xc0}); }
  Pack& boolean(bool value) { return raw({static_cast<std::uint8_t>(value ? 0xc3 : 0xc2)}); }

  // Positive fixint 0 to 127, negative fixint -32 to -1.
  Pack& fixint(int value) { return raw({static_cast<std::uint8_t>(value)}); }
  Pack& u8(std::uint8_t value) { return number(0xcc, value, 1); }
  Pack& u16(std::uint16_t value) { return number(0xcd, value, 2); }
  Pack& u32(std::uint32_t value) { return number(0xce, value, 4); }
  Pack& u64(std::uint64_t value) { return number(0xcf, value, 8); }
  // Signed values are cast to the unsigned type of the same width, so number writes their
  // two's-complement bytes: i8(-1) writes d0 ff.
  Pack& i8(std::int8_t value) { return number(0xd0, static_cast<std::uint8_t>(value), 1); }
  Pack& i16(std::int16_t value) { return number(0xd1, static_cast<std::uint16_t>(value), 2); }
  Pack& i32(std::int32_t value) { return number(0xd2, static_cast<std::uint32_t>(value), 4); }
  Pack& i64(std::int64_t value) { return number(0xd3, static_cast<std::uint64_t>(value), 8); }
  // bit_cast keeps the IEEE bits unchanged, so a NaN keeps its sign when written.
  Pack& f32(float value) { return number(0xca, std::bit_cast<std::uint32_t>(value), 4); }
  Pack& f64(double value) { return number(0xcb, std::bit_cast<std::uint64_t>(value), 8); }

  // The smallest encoding of a non-negative integer.
  Pack& uint(std::uint64_t value) {
    // Picks the shortest form: 300 skips fixint and u8 and becomes u16, writing cd 01 2c.
    if (value <= 0x7f)
      return fixint(static_cast<int>(value));
    if (value <= 0xff)
      return u8(static_cast<std::uint8_t>(value));
    if (value <= 0xffff)
      return u16(static_cast<std::uint16_t>(value));
    if (value <= 0xffffffff)
      return u32(static_cast<std::uint32_t>(value));
    return u64(value);
  }

  Pack& str(std::string_view text) {
    // Texts under 32 bytes fit their length in the fixstr marker's low five bits; longer ones get
    // a str 8 header with a one-byte length.
    if (text.size() < 32) {
      raw({static_cast<std::uint8_t>(0xa0 | text.size())});
    } else {
      sized(0xd9, text.size());
    }
    return content(text);
  }
  Pack& bin(std::string_view bytes) { return sized(0xc4, bytes.size()).content(bytes); }

  Pack& map(std::uint32_t entries) {
    // Fewer than 16 entries fit in a fixmap marker; larger counts use map 16 or map 32. array
    // below follows the same rule.
    if (entries < 16)
      return raw({static_cast<std::uint8_t>(0x80 | entries)});
    return entries <= 0xffff ? number(0xde, entries, 2) : number(0xdf, entries, 4);
  }
  Pack& array(std::uint32_t elements) {
    if (elements < 16)
      return raw({static_cast<std::uint8_t>(0x90 | elements)});
    return elements <= 0xffff ? number(0xdc, elements, 2) : number(0xdd, elements, 4);
  }

  // Splices a value built separately, such as the seq encodings and the innermost value of a deep
  // entry.
  Pack& append(const Pack& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The span views bytes_ directly, so it is valid only while the Pack lives and until the next
  // append.
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  // Writes the marker and then width bytes, most significant first, as MessagePack requires:
  // u16(812) writes cd 03 2c.
  Pack& number(std::uint8_t marker, std::uint64_t value, int width) {
    bytes_.push_back(marker);
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
  }
  // str 8 or bin 8 header
  Pack& sized(std::uint8_t marker, std::size_t size) {
    return raw({marker, static_cast<std::uint8_t>(size)});
  }
  Pack& content(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace orvane::testing
