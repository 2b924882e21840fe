#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "bin/orvane-tui/async_main.hpp"
#include "runtime/runtime.hpp"
#include "text/escape.hpp"
#include "tui/terminal/character_locale.hpp"
#include "tui/terminal/ending_signals.hpp"

namespace {

using namespace std::chrono_literals;

// How long the last session's tasks get to say goodbye to their peers (a QUIC close, a
// close frame, the broker's cancels) once the terminal is given back.
constexpr auto TASK_END_LIMIT = 1s;

// A report carries a peer's words (a close reason, a reply): escaped as in the log, so none of
// its control characters reaches the terminal; the report's own line feeds stay.
void write_stderr(const std::string& report) {
  const std::string text = orvane::escaped(report, orvane::LineFeeds::Keep);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone fails with EPIPE and takes the
  // writer's own error path (the log file, the sockets) instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Character classes and widths of a UTF-8 locale, before any thread starts; numbers keep
  // the C locale's form.
  if (auto locale = orvane::tui::use_utf8_character_locale(); !locale) {
    write_stderr(orvane::error_report(locale.error()));
    return 1;
  }
  auto runtime = [] {
    const orvane::tui::InterfaceSignalsOnThisThread held_off_the_workers;
    return orvane::runtime::Runtime::build();
  }();
  if (!runtime) {
    write_stderr(orvane::error_report(runtime.error()));
    return 1;
  }
  auto result = runtime->block_on(orvane::async_main(*runtime, argc, argv));
  runtime->finish_tasks(TASK_END_LIMIT);
  if (!result) {
    write_stderr(orvane::error_report(result.error()));
    return 1;
  }
  if (result->signal != 0)
    orvane::tui::end_with_signal(result->signal);
  return 0;
}
