#include "error/error.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ErrorReport, PlainErrorIsOneLine) {
  EXPECT_EQ(error_report(Error("Symbol is required. Usage: orvane-tui ABAT")),
            "Error: Symbol is required. Usage: orvane-tui ABAT\n");
}

TEST(ErrorReport, OneCauseIsIndentedByFour) {
  auto e = Error::wrap("Failed to bind tunnel listener", Error("Address in use"));
  EXPECT_EQ(error_report(e),
            "Error: Failed to bind tunnel listener\n\nCaused by:\n    Address in use\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedOutermostFirst) {
  auto e = Error::wrap("outer", Error::wrap("middle", Error("inner\nsecond line")));
  EXPECT_EQ(error_report(e),
            "Error: outer\n\nCaused by:\n"
            "    0: middle\n"
            "    1: inner\n"
            "       second line\n");
}

}  // namespace
}  // namespace orvane
