/*
 * Renders values and texts for error messages: describe names a found value by its kind, showing
 * numbers and valid UTF-8 strings themselves, and relies on format_float and escape_text so that
 * the result stays one readable log line.
 */
#include "messages/found_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "text/utf8.hpp"

namespace orvane::msgpack {
namespace {

void append_code_escape(std::string& out, unsigned code) {
  constexpr std::string_view digits = "0123456789abcdef";
  out += "\\u{";
  if (code >= 0x10)
    out += digits[code >> 4];
  out += digits[code & 0x0f];
  out += '}';
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  // The longest fixed form of a double (the smallest subnormal) has about 330 characters.
  char buffer[400];
  // Fixed format without a precision gives the shortest digits that read back the same, e.g. 3.0
  // becomes "3" and then "3.0" below.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos)
    text += ".0";
  return text;
}

std::string escape_text(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls U+0080 to U+009F are encoded as 0xc2 0x80 to 0xc2 0x9f.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        append_code_escape(out, next);
        ++i;
        continue;
      }
    }
    switch (byte) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
      // Quotes and backslashes are escaped only when the text will be shown inside quotes, as
      // describe does.
      case '\\':
        if (quoted)
          out += '\\';
        out += static_cast<char>(byte);
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_code_escape(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string describe(const Value& found) {
  switch (found.kind) {
    case Kind::nil:
      return "unit value";
    case Kind::boolean:
      return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::uint8:
    case Kind::uint16:
    case Kind::uint32:
    case Kind::uint64:
      return "integer `" + std::to_string(found.unsigned_int) + "`";
    case Kind::int8:
    case Kind::int16:
    case Kind::int32:
    case Kind::int64:
      return "integer `" + std::to_string(found.signed_int) + "`";
    case Kind::float32:
    case Kind::float64:
      return "floating point `" + format_float(found.number) + "`";
    case Kind::str:
      if (utf8::is_valid(found.bytes()))
        return "string \"" + escape_text(found.bytes(), true) + "\"";
      // A str that is not UTF-8 is described just like a bin.
      return "byte array";
    case Kind::bin:
      return "byte array";
    case Kind::array:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::ext:
      return "newtype struct";
  }
  return {};
}

}  // namespace orvane::msgpack
