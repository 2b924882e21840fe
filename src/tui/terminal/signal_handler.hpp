#pragma once

#include <csignal>

namespace orvane::tui {

// Installs `handler` for `number` and keeps the earlier action in `previous`; false, and
// nothing installed, when the signal is ignored (a program started under nohup keeps
// ignoring hang-ups) or the call fails.
inline bool catch_unless_ignored(int number, void (*handler)(int), struct sigaction& previous) {
  struct sigaction current {};
  if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
    return false;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return sigaction(number, &action, &previous) == 0;
}

}  // namespace orvane::tui
