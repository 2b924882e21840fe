/*
 * Implements a watch of one bool shared by one sender and any number of receivers through a single
 * SignalState, guarded by its spin lock. The state holds the value, a version that each set()
 * raises, a flag for whether the sender is alive, a count of receivers and a list of parked
 * waiters. A receiver compares the version it remembers with the shared one to learn whether a
 * change is pending. Both set() and the sender's release take every waiter while holding the lock,
 * then wake them after leaving it. Subscribing, copying and destroying receivers keep the count
 * current, and set() refuses once that count is zero.
 */
#include "runtime/shutdown_signal.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace orvane::runtime {

// The caller has counted the new receiver.
ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::SignalState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other) : state_(other.state_), seen_(0) {
  if (!state_)
    return;
  // The other's task may be in changed(), which writes its seen version under the lock.
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  // If the value is already true, the copy starts one version behind and so is pending at once.
  // For example, at version 3 with the value true it gets seen 2. Otherwise it keeps the version
  // the original had seen.
  seen_ = first_seen(*state_, other.seen_);
}

// Because the parameter is taken by value, the copy or move happens at the call. The swap hands
// the old state to `other`, and its destructor then lowers the old state's receiver count.
ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver other) noexcept {
  std::swap(state_, other.state_);
  std::swap(seen_, other.seen_);
  return *this;
}

ShutdownReceiver::~ShutdownReceiver() {
  if (!state_)
    return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

bool ShutdownReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ShutdownReceiver::shutdown_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->value || !state_->sender_alive;
}

bool ShutdownReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return pending(*state_, seen_);
}

boost::asio::awaitable<void> ShutdownReceiver::changed() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (pending(*state_, seen_)) {
        // Once the sender is gone, pending() stays true whatever the version, so every later
        // changed() returns at once.
        seen_ = state_->version;
        co_return;
      }
    }
    // The wait captures seen_ as it is now. The loop then checks again under the lock, because a
    // wake only means that something changed.
    co_await async_wait_ready(boost::asio::use_awaitable);
  }
}

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<detail::SignalState>()) {}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
  // Releasing the current state first wakes that state's receivers, which then count as shut down.
  release();
  state_ = std::move(other.state_);
  return *this;
}

ShutdownSignal::~ShutdownSignal() {
  release();
}

ShutdownReceiver ShutdownSignal::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  // For example, subscribing after set(true) has raised the version to 1 gives seen 0, so the new
  // receiver is ready.
  return ShutdownReceiver(state_, ShutdownReceiver::first_seen(*state_, state_->version));
}

bool ShutdownSignal::set(bool value) {
  detail::Woken woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0)
      return false;
    state_->value = value;
    ++state_->version;
    // The waiters are taken under the lock but woken only after it is released, so no waiter is
    // resumed while the lock is held.
    woken = state_->waiters.take_all();
  }
  woken.wake();
  return true;
}

void ShutdownSignal::release() {
  if (!state_)
    return;
  detail::Woken woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    woken = state_->waiters.take_all();
  }
  woken.wake();
  // This drops only the sender's share. The state lives on for as long as any receiver holds it.
  state_.reset();
}

}  // namespace orvane::runtime
