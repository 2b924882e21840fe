#include "tui/terminal/ending_signals.hpp"

#include <atomic>

namespace orvane::tui {

namespace {

std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int number) {
  caught_signal.store(number);
}

}  // namespace

EndingSignals::EndingSignals() {
  caught_signal.store(0);
  for (int i = 0; i < 3; ++i) {
    struct sigaction current {};
    if (sigaction(SIGNALS[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    installed_[i] = sigaction(SIGNALS[i], &action, &previous_[i]) == 0;
  }
}

EndingSignals::~EndingSignals() {
  restore_handlers();
}

int EndingSignals::caught() const {
  return caught_signal.load();
}

void EndingSignals::restore_handlers() {
  for (int i = 0; i < 3; ++i) {
    if (installed_[i])
      sigaction(SIGNALS[i], &previous_[i], nullptr);
    installed_[i] = false;
  }
}

void EndingSignals::end_program_if_caught() {
  restore_handlers();
  if (const int number = caught_signal.exchange(0); number != 0)
    std::raise(number);
}

}  // namespace orvane::tui
