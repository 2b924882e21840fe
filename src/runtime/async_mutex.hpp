#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/parking.hpp"

namespace orvane::runtime {

namespace detail {

struct MutexState {
  SpinLock mutex;
  bool locked = false;
  WaitList waiters{mutex};
};

}  // namespace detail

// A lock that a task may hold across co_await; its waiters are parked, not spinning:
//   auto held = co_await mutex.lock();   // released when `held` goes
// Fairness is not promised: whoever looks first after a release takes it.
class AsyncMutex {
 public:
  // Holds the mutex until destroyed or released.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Guard() { release(); }

    void release() {
      if (auto state = std::move(state_))
        unlock(*state);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

  // Waits until the mutex is free and takes it. A cancelled wait throws
  // operation_aborted and takes nothing.
  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      bool taken = false;
      {
        std::lock_guard held(state_->mutex);
        if (!state_->locked)
          taken = state_->locked = true;
      }
      if (taken)
        co_return Guard(state_);
      co_await detail::wait_until(
          std::shared_ptr<detail::WaitList>(state_, &state_->waiters),
          [state = state_.get()] { return !state->locked; }, boost::asio::use_awaitable);
    }
  }

 private:
  static void unlock(detail::MutexState& state) {
    detail::Woken woken;
    {
      std::lock_guard held(state.mutex);
      state.locked = false;
      // Every waiter looks again; one takes it, the others park anew.
      woken = state.waiters.take_all();
    }
    woken.wake();
  }

  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace orvane::runtime
