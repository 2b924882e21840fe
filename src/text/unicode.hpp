#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Full Unicode upper-case mapping of UTF-8 text, locale-independent
// ("ß" becomes "SS"). Ill-formed input comes back unchanged.
std::string to_upper_unicode(std::string_view utf8);

// The text without the Unicode white space (ICU's White_Space property) at either end.
// Ill-formed input comes back unchanged.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace orvane
