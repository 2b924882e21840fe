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

TEST(ErrorKind, AContextDoesNotChangeWhatTheErrorIs) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
  const auto refused =
      Error::wrap("outer", Error::wrap("middle", Error("inner", ErrorKind::ClientIdInUse)));
  EXPECT_EQ(refused.kind(), ErrorKind::ClientIdInUse);
  EXPECT_EQ(error_report(refused), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

}  // namespace
}  // namespace orvane
