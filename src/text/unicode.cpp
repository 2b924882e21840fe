#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace orvane {

std::string to_upper_unicode(std::string_view utf8) {
  if (utf8.empty())
    return {};
  if (!is_valid_utf8(utf8))
    return std::string(utf8);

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

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

}  // namespace orvane
