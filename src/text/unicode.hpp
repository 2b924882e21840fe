#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Full Unicode upper-case mapping of UTF-8 text, locale-independent
// ("ß" becomes "SS"). Ill-formed input comes back unchanged.
std::string to_upper_unicode(std::string_view utf8);

}  // namespace orvane
