#pragma once

#include <csignal>

// Signals that end the program (SIGTERM, SIGHUP, SIGINT) are held back while the
// interface owns the terminal, so that the terminal is given back first:
//
//   tui::EndingSignals signals;          // catches them from here on
//   while (!signals.caught()) { ... }    // the loop notices within one turn
//   restore_the_terminal();
//   signals.end_program_if_caught();     // the signal's own effect, now
//
// A signal that was ignored when the guard was made stays ignored. One guard at a time.
namespace orvane::tui {

class EndingSignals {
 public:
  EndingSignals();
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // The signal number caught since the guard was made, or 0.
  int caught() const;

  // Puts the earlier handlers back and, if a signal was caught, raises it again so that
  // it has the effect it would have had (by default the program ends with it).
  void end_program_if_caught();

 private:
  void restore_handlers();

  static constexpr int SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};
  struct sigaction previous_[3] = {};
  bool installed_[3] = {};
};

}  // namespace orvane::tui
