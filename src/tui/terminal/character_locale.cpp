/*
 * Makes LC_CTYPE a UTF-8 locale, trying the environment's own first and then each fallback in
 * order; if none works, the environment's locale is put back and an error names it and the
 * fallbacks tried.
 */
#include "tui/terminal/character_locale.hpp"

#include <langinfo.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <clocale>
#include <string>
#include <string_view>

namespace orvane::tui {

namespace {

bool uses_utf8() {
  return std::string_view(nl_langinfo(CODESET)) == "UTF-8";
}

}  // namespace

std::expected<void, Error> use_utf8_character_locale(std::span<const char* const> fallbacks) {
  std::setlocale(LC_CTYPE, "");
  if (uses_utf8())
    return {};
  // Copied into a string, since a later setlocale call may overwrite the text it returns.
  const std::string environment = std::setlocale(LC_CTYPE, nullptr);
  for (const char* name : fallbacks) {
    if (std::setlocale(LC_CTYPE, name) && uses_utf8())
      return {};
  }
  std::setlocale(LC_CTYPE, environment.c_str());
  return std::unexpected(Error(fmt::format(
      "A UTF-8 locale is needed: the environment's locale \"{}\" does not use UTF-8 and none "
      "of {} is available",
      environment, fmt::join(fallbacks, ", "))));
}

}  // namespace orvane::tui
