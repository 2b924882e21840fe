/*
 * Catches the ending signals into one process-wide atomic that keeps only the first number, puts
 * the earlier handlers back on destruction when none came, and can end the program with a signal's
 * default action; a separate guard blocks the interface's signals on the calling thread, so
 * threads started while it lives inherit that mask.
 */
#include "tui/terminal/ending_signals.hpp"

#include <unistd.h>

#include <atomic>

#include "tui/terminal/signal_handler.hpp"

namespace orvane::tui {

namespace {

std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int number) {
  int none = 0;
  // Exchanging only from 0 keeps the first signal: a later one finds a number already there and
  // changes nothing.
  caught_signal.compare_exchange_strong(none, number);
}

sigset_t interface_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : EndingSignals::SIGNALS)
    sigaddset(&set, number);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGWINCH);
  return set;
}

}  // namespace

EndingSignals::EndingSignals() {
  caught_signal.store(0);
  for (int i = 0; i < COUNT; ++i)
    installed_[i] = catch_unless_ignored(SIGNALS[i], note_signal, previous_[i]);
}

EndingSignals::~EndingSignals() {
  if (caught() != 0)
    return;
  for (int i = 0; i < COUNT; ++i) {
    if (installed_[i])
      sigaction(SIGNALS[i], &previous_[i], nullptr);
  }
}

int EndingSignals::caught() const {
  return caught_signal.load();
}

void EndingSignals::note(int number) {
  note_signal(number);
}

void end_with_signal(int number) {
  // The default action goes in before the unblock, so that the raised signal is neither held back
  // by the mask nor taken by the handler.
  std::signal(number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  std::raise(number);
  ::_exit(128 + number);  // only if the signal's default action does not end the program
}

InterfaceSignalsOnThisThread::InterfaceSignalsOnThisThread() {
  const sigset_t held = interface_signals();
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

InterfaceSignalsOnThisThread::~InterfaceSignalsOnThisThread() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace orvane::tui
