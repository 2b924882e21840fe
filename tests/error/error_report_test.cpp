/*
 * Tests of error_report's text layout and of Error::kind through wrapping. A lone error is one
 * line; one cause is indented by four spaces; several causes are numbered from 0, outermost first;
 * and a note is printed after the whole report, even when it was attached to an inner error.
 */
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
  // The cause's second line is indented by seven spaces, so it lines up with the text after "
  // 1: ".
  auto e = Error::wrap("outer", Error::wrap("middle", Error("inner\nsecond line")));
  EXPECT_EQ(error_report(e),
            "Error: outer\n\nCaused by:\n"
            "    0: middle\n"
            "    1: inner\n"
            "       second line\n");
}

TEST(ErrorReport, ANoteIsOneMoreLineAfterTheWholeReport) {
  EXPECT_EQ(error_report(Error("refused").with_note("(port 9 is saved in /h/s.json)")),
            "Error: refused\n(port 9 is saved in /h/s.json)\n");
  // A context laid over the error later keeps its note, as it keeps its kind.
  const auto wrapped = Error::wrap(
      "outer",
      Error("inner", ErrorKind::ClientIdInUse).with_note("(port 9 is saved in /h/s.json)"));
  // The inner error's note still comes last, after all the cause lines.
  EXPECT_EQ(error_report(wrapped),
            "Error: outer\n\nCaused by:\n    inner\n(port 9 is saved in /h/s.json)\n");
  EXPECT_EQ(wrapped.kind(), ErrorKind::ClientIdInUse);
}

TEST(ErrorKind, AContextDoesNotChangeWhatTheErrorIs) {
  // An error built without a kind reports Other; wrapping keeps the innermost kind, here two
  // levels down.
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
  const auto refused =
      Error::wrap("outer", Error::wrap("middle", Error("inner", ErrorKind::ClientIdInUse)));
  EXPECT_EQ(refused.kind(), ErrorKind::ClientIdInUse);
  EXPECT_EQ(error_report(refused), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

}  // namespace
}  // namespace orvane
