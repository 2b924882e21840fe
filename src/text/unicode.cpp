#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "text/utf8.hpp"

namespace orvane {

std::string to_upper_unicode(std::string_view utf8) {
  if (utf8.empty())
    return {};
  // ICU counts in 32-bit lengths; nothing that long is a symbol.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 3) ||
      !utf8::is_valid(utf8)) {
    return std::string(utf8);
  }

  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16_len = 0;
  u_strFromUTF8(nullptr, 0, &utf16_len, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                &status);
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_len) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_len, utf8.data(),
                static_cast<std::int32_t>(utf8.size()), &status);
  if (U_FAILURE(status))
    return std::string(utf8);

  // Full case mapping can grow the text (ß -> SS, ŉ -> ʼN), at most threefold.
  std::vector<UChar> upper(static_cast<std::size_t>(utf16_len) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t upper_len = u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()),
                                              utf16.data(), utf16_len, "", &status);
  if (U_FAILURE(status))
    return std::string(utf8);

  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, upper.data(), upper_len, &status);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, &out_len, upper.data(), upper_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    return std::string(utf8);
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  // ICU's iteration counts in 32 bits; nothing that long is typed by hand.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      !utf8::is_valid(utf8)) {
    return utf8;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (!u_isUWhiteSpace(c))
      break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (!u_isUWhiteSpace(c))
      break;
    end = previous;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace orvane
