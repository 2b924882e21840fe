#pragma once

#include <atomic>
#include <thread>

namespace orvane::runtime::detail {

// Guards the few instructions of a channel or signal update. A producer and a consumer
// on two threads meet on it millions of times a second, where a sleeping mutex would
// spend most of its time in the kernel.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (unsigned spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < SPINS_BEFORE_YIELD) {
          relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned SPINS_BEFORE_YIELD = 64;

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> locked_{false};
};

}  // namespace orvane::runtime::detail
