/*
 * Notes SIGTSTP in a process-wide flag instead of stopping; requested reads and clears that flag,
 * and stop_now puts the default action in for a moment, raises the signal and reinstalls the
 * handler once the process is continued.
 */
#include "tui/terminal/stop_signal.hpp"

#include <atomic>

#include "tui/terminal/signal_handler.hpp"

namespace orvane::tui {

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_stop(int) {
  stop_requested.store(true);
}

}  // namespace

StopSignal::StopSignal() {
  stop_requested.store(false);
  installed_ = catch_unless_ignored(SIGTSTP, note_stop, previous_);
}

StopSignal::~StopSignal() {
  if (installed_)
    sigaction(SIGTSTP, &previous_, nullptr);
}

bool StopSignal::requested() {
  // The exchange clears the flag, so several stops noted before one look give a single true.
  return stop_requested.exchange(false);
}

void StopSignal::stop_now() {
  if (!installed_)
    return;
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &ours);
  std::raise(SIGTSTP);
  sigaction(SIGTSTP, &ours, nullptr);
}

}  // namespace orvane::tui
