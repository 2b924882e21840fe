#pragma once

#include <csignal>

// Signals that end the program (SIGTERM, SIGHUP, SIGINT, SIGQUIT) are held back while the
// interface owns the terminal, so that the session ends as on a quit before they act:
//
//   tui::EndingSignals signals;          // catches them from here on
//   while (!signals.caught()) { ... }    // the loop notices within one turn
//   // the terminal given back, the session shut down, its tasks' ends awaited
//   tui::end_with_signal(number);        // the signal's own effect, now
//
// A signal that was ignored when the guard was made stays ignored. One guard at a time.
namespace orvane::tui {

class EndingSignals {
 public:
  // The signals it catches.
  static constexpr int SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

  EndingSignals();
  // Puts the earlier handlers back, unless a signal was caught: then they stay caught until
  // end_with_signal, so that a second one (a hang-up often comes twice) cannot cut the
  // session's shutdown short.
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // The first signal number caught since the guard was made, or 0.
  int caught() const;
  // Counts `number` as caught unless one already was: a terminal read as hung up ends the
  // program as its SIGHUP does, and the kernel's SIGHUP that follows must find it caught.
  void note(int number);

 private:
  static constexpr int COUNT = sizeof SIGNALS / sizeof SIGNALS[0];
  struct sigaction previous_[COUNT] = {};
  bool installed_[COUNT] = {};
};

// Ends the program with the signal's default action (its exit status is 128 + the number),
// whatever handler was installed for it.
[[noreturn]] void end_with_signal(int number);

// Holds the signals the interface handles (the ending ones, SIGTSTP, SIGWINCH) off the
// threads started while it lives, so that the thread that made it takes every one. A
// stopped program then finds an ending signal that came while it was stopped already
// noted when it wakes, before it could take the terminal again.
class InterfaceSignalsOnThisThread {
 public:
  InterfaceSignalsOnThisThread();
  ~InterfaceSignalsOnThisThread();
  InterfaceSignalsOnThisThread(const InterfaceSignalsOnThisThread&) = delete;
  InterfaceSignalsOnThisThread& operator=(const InterfaceSignalsOnThisThread&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace orvane::tui
