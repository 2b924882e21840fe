#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/parking.hpp"

namespace orvane::runtime {

namespace detail {

struct SignalState {
  SpinLock mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters{mutex};
};

}  // namespace detail

// One task's view of a ShutdownSignal. Copies look independently: each remembers the
// version it has seen. A receiver subscribed or copied while shutdown is requested has
// not seen the shutdown: it is ready() and changed() completes at once, so a task
// started during a teardown ends at its first race. A moved-from receiver may only be
// assigned to, copied (giving another moved-from one) or destroyed.
class ShutdownReceiver {
 public:
  ShutdownReceiver(const ShutdownReceiver& other);
  ShutdownReceiver(ShutdownReceiver&& other) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver other) noexcept;
  ~ShutdownReceiver();

  bool value() const;
  // True when the value is true or the sending end is gone; tasks treat both alike.
  bool shutdown_requested() const;

  // Completes when the value was set since this receiver last looked, or once the
  // sending end is gone; marks the current version as seen.
  boost::asio::awaitable<void> changed();

  // Whether changed() would complete at once.
  bool ready() const;
  // Completes once ready() holds, without marking anything as seen.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return detail::wait_until(
        std::shared_ptr<detail::WaitList>(state_, &state_->waiters),
        [state = state_.get(), seen = seen_] { return pending(*state, seen); },
        std::forward<Token>(token));
  }

 private:
  friend class ShutdownSignal;
  ShutdownReceiver(std::shared_ptr<detail::SignalState> state, std::uint64_t seen);
  static bool pending(const detail::SignalState& state, std::uint64_t seen) {
    return state.version != seen || !state.sender_alive;
  }
  // What a new receiver counts as seen; called with the state's mutex held.
  static std::uint64_t first_seen(const detail::SignalState& state, std::uint64_t seen) {
    return state.value ? state.version - 1 : seen;
  }

  std::shared_ptr<detail::SignalState> state_;
  std::uint64_t seen_;
};

// The sending end of a session's watch of one bool, false at first. Move-only;
// destroying it wakes every receiver, which then counts as shutdown.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ShutdownSignal(ShutdownSignal&&) noexcept = default;
  ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
  ~ShutdownSignal();

  ShutdownReceiver subscribe() const;
  // Stores `value` and wakes the waiting receivers. Stores nothing and returns false
  // when no receiver remains.
  bool set(bool value);

 private:
  void release();

  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace orvane::runtime
