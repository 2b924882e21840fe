#pragma once

#include <csignal>

// SIGTSTP (a shell's job control) while the interface owns the terminal: the handler only
// notes it, and the loop gives the terminal back, stops and takes the terminal again:
//
//   tui::StopSignal stop;          // catches SIGTSTP from here on
//   if (stop.requested()) {        // noted since the last look
//     give_the_terminal_back();    // the shell's own modes while stopped
//     stop.stop_now();             // returns once continued (SIGCONT, the shell's fg)
//     take_the_terminal_again();
//   }
//
// Made before ncurses starts, which installs a stop handler of its own only where none is;
// ncurses' would put back the modes it found, raw ones here. A signal that was ignored when
// the guard was made stays ignored. One guard at a time.
namespace orvane::tui {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // True once for the stop requests noted since the last call.
  bool requested();
  // SIGTSTP's own effect: the program stops until it is continued.
  void stop_now();

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace orvane::tui
