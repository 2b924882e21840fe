#pragma once

#include <chrono>
#include <expected>

#include "error/error.hpp"
#include "tui/terminal/terminal.hpp"
#include "tui/ui_context.hpp"

// The interactive side of one session, on the caller's thread until the user quits,
// switches the symbol or saves the settings, or a signal ends the program:
//
//   auto outcome = run_tui(std::move(context));   // takes over the terminal
//   if (!outcome) return outcome.error();         // the terminal failed; it is given back
//   std::visit(act_on, outcome->value);
//
// The terminal is given back on every way out, also when set-up fails part-way and when
// SIGTERM, SIGHUP, SIGINT or SIGQUIT arrives (the outcome EndedBySignal: the signal is the
// caller's to raise again; a terminal that has gone ends it as SIGHUP). On SIGTSTP it is given
// back while the program is stopped and taken again once it is continued, unless an ending
// signal came in the meantime.
namespace orvane {

// A frame at least this often; also the longest wait for a key.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{100};

// On the process's terminal (standard input and output), by ncurses.
std::expected<UiOutcome, Error> run_tui(UiContext context);

// On any terminal; the tests' stand-in records what the loop does to it.
std::expected<UiOutcome, Error> run_tui(UiContext context, tui::Terminal& terminal);

}  // namespace orvane
