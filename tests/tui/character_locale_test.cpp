/*
 * Tests use_utf8_character_locale. It keeps a UTF-8 character locale from the environment,
 * otherwise switches LC_CTYPE to the first available UTF-8 fallback, and otherwise fails with a
 * message naming the environment's locale and the fallbacks. The CharacterLocale fixture sets
 * LANG, LC_CTYPE and LC_ALL per case and records each prior value. Its destructor writes the
 * recorded values back and sets the whole locale to C.UTF-8. Each test resets the process locale
 * to C first, so only the call under test changes LC_CTYPE.
 */
#include "tui/terminal/character_locale.hpp"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <stdlib.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

namespace orvane::tui {
namespace {

// The locale variables of one case; the process's locale and variables are put back after.
class CharacterLocale : public ::testing::Test {
 protected:
  ~CharacterLocale() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Sets every category, whatever the test left behind.
    std::setlocale(LC_ALL, "C.UTF-8");
  }

  // An absent value unsets the variable, so by default LC_CTYPE and LC_ALL cannot override LANG.
  void environment(std::optional<std::string> lang, std::optional<std::string> lc_ctype = {},
                   std::optional<std::string> lc_all = {}) {
    set("LANG", lang);
    set("LC_CTYPE", lc_ctype);
    set("LC_ALL", lc_all);
  }

  // Passing nullptr queries the current LC_CTYPE name without changing it.
  static std::string ctype() { return std::setlocale(LC_CTYPE, nullptr); }
  // The codeset of whichever locale LC_CTYPE currently uses.
  static std::string codeset() { return nl_langinfo(CODESET); }

 private:
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Records the value from before the change, or none when the variable was unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CharacterLocale, ANonUtf8EnvironmentGetsCUtf8ForTheCharacterTypeOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> lang, lc_ctype, lc_all;
  };
  // In each case the environment's character locale either is not UTF-8 or does not exist. LC_ALL
  // overrides LANG and LC_CTYPE, and LC_CTYPE overrides LANG.
  const std::vector<Case> cases = {
      {"LANG=C", "C", {}, {}},
      {"LANG=POSIX", "POSIX", {}, {}},
      {"nothing set", {}, {}, {}},
      {"LC_ALL=C over a UTF-8 LANG", "C.UTF-8", {}, "C"},
      {"LC_CTYPE=C", "C.UTF-8", "C", {}},
      {"a locale this system lacks", "xx_NOPE.ISO-8859-1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::setlocale(LC_ALL, "C");
    environment(c.lang, c.lc_ctype, c.lc_all);
    // With no argument the built-in fallback list applies.
    ASSERT_TRUE(use_utf8_character_locale());
    EXPECT_EQ(codeset(), "UTF-8");
    EXPECT_EQ(ctype(), "C.UTF-8");
    // Only LC_CTYPE moves; number formatting stays in the C locale.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  }
}

TEST_F(CharacterLocale, TheEnvironmentsUtf8LocaleIsKept) {
  std::setlocale(LC_ALL, "C");
  environment("C.utf8");
  // The only fallback does not exist, so C.utf8 can only come from the environment, kept with its
  // own spelling.
  const char* const none[] = {"xx_NOPE.UTF-8"};
  ASSERT_TRUE(use_utf8_character_locale(none));
  EXPECT_EQ(ctype(), "C.utf8");
}

TEST_F(CharacterLocale, TheFallbacksAreTriedInTurn) {
  std::setlocale(LC_ALL, "C");
  environment("C");
  // The first does not exist and POSIX exists but is not UTF-8, so the third is chosen.
  const char* const fallbacks[] = {"xx_NOPE.UTF-8", "POSIX", "C.UTF-8"};
  ASSERT_TRUE(use_utf8_character_locale(fallbacks));
  EXPECT_EQ(ctype(), "C.UTF-8");
}

TEST_F(CharacterLocale, WithoutAnyUtf8LocaleItSaysOneIsNeeded) {
  std::setlocale(LC_ALL, "C");
  environment("POSIX");
  const char* const fallbacks[] = {"xx_NOPE.UTF-8", "C"};
  auto set = use_utf8_character_locale(fallbacks);
  ASSERT_FALSE(set);
  // The fallbacks are listed in order, joined by a comma and a space.
  EXPECT_EQ(set.error().message(),
            "A UTF-8 locale is needed: the environment's locale \"C\" does not use UTF-8 and "
            "none of xx_NOPE.UTF-8, C is available");
  // A failed call leaves LC_CTYPE as it was.
  EXPECT_EQ(ctype(), "C");
}

}  // namespace
}  // namespace orvane::tui
