#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/detail/parking.hpp"

namespace orvane::runtime {

// An operation started once whose result waits here until taken, so that it can lose
// any number of races without being lost: a read raced against a timeout or a signal
// keeps running and its data stays. The operation runs on to its end even when the
// Pending is dropped, so it must own (or share) what it uses. Move-only: the result
// is taken once, by its one owner. Pending<void> stands for an operation without a
// value (a write, a handshake).
template <class T>
class Pending {
 public:
  template <class Executor>
  Pending(const Executor& executor, boost::asio::awaitable<T> operation)
      : state_(std::make_shared<State>()) {
    boost::asio::co_spawn(executor, finish(state_, std::move(operation)), boost::asio::detached);
  }

  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return detail::wait_until(
        std::shared_ptr<detail::WaitList>(state_, &state_->waiters),
        [state = state_.get()] { return state->done; }, std::forward<Token>(token));
  }

  // The operation's result, once ready(); rethrows what the operation threw. Throws
  // std::logic_error when called before ready() or a second time.
  T take() {
    if (!state_)
      throw std::logic_error("Pending::take on a moved-from Pending");
    std::lock_guard lock(state_->mutex);
    if (!state_->done)
      throw std::logic_error("Pending::take before the operation has ended");
    if (state_->taken)
      throw std::logic_error("Pending::take called twice");
    state_->taken = true;
    if (state_->failure)
      std::rethrow_exception(std::move(state_->failure));
    if constexpr (!std::is_void_v<T>)
      return std::move(*state_->result);
  }

 private:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    detail::SpinLock mutex;
    bool done = false;
    bool taken = false;
    std::optional<Value> result;
    std::exception_ptr failure;
    detail::WaitList waiters{mutex};
  };

  static boost::asio::awaitable<void> finish(std::shared_ptr<State> state,
                                             boost::asio::awaitable<T> operation) {
    std::optional<Value> result;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        result.emplace();
      } else {
        result.emplace(co_await std::move(operation));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    detail::Woken woken;
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->failure = failure;
      state->done = true;
      woken = state->waiters.take_all();
    }
    woken.wake();
  }

  std::shared_ptr<State> state_;
};

}  // namespace orvane::runtime
