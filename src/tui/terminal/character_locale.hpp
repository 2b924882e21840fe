#pragma once

#include <expected>
#include <span>

#include "error/error.hpp"

// The frame is UTF-8 text, and ncursesw and wcwidth take the character set from LC_CTYPE,
// so the program makes sure LC_CTYPE is a UTF-8 locale, before any thread starts:
//
//   if (auto set = tui::use_utf8_character_locale(); !set)
//     return report(set.error());   // "A UTF-8 locale is needed: ..."
//
// The environment's LC_CTYPE is kept when it uses UTF-8; otherwise (LANG=C, say) the
// first of the fallbacks that the system has is taken. The other categories stay "C".
namespace orvane::tui {

// C.UTF-8 is on every Debian system and built into glibc since 2.35.
inline constexpr const char* UTF8_FALLBACK_LOCALES[] = {"C.UTF-8", "en_US.UTF-8"};

std::expected<void, Error> use_utf8_character_locale(
    std::span<const char* const> fallbacks = UTF8_FALLBACK_LOCALES);

}  // namespace orvane::tui
