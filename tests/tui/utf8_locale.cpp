#include <gtest/gtest.h>

#include <clocale>

namespace {

// Widths come from wcwidth, which knows wide characters only under a UTF-8 locale.
class Utf8Locale : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
};

const auto* const utf8_locale = ::testing::AddGlobalTestEnvironment(new Utf8Locale);

}  // namespace
