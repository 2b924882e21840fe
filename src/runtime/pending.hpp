#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/parking.hpp"

namespace orvane::runtime {

// An operation started once whose result waits here until taken, so that it can lose
// any number of races without being lost: a read raced against a timeout or a signal
// keeps running and its data stays. The operation runs on to its end even when the
// Pending is dropped, so it must own (or share) what it uses.
template <class T>
class Pending {
 public:
  template <class Executor>
  Pending(const Executor& executor, boost::asio::awaitable<T> operation)
      : state_(std::make_shared<State>()) {
    boost::asio::co_spawn(executor, finish(state_, std::move(operation)), boost::asio::detached);
  }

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

  // The operation's result once ready(); rethrows what the operation threw.
  T take() {
    std::lock_guard lock(state_->mutex);
    if (state_->failure)
      std::rethrow_exception(state_->failure);
    return std::move(*state_->result);
  }

 private:
  struct State {
    detail::SpinLock mutex;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr failure;
    detail::WaitList waiters{mutex};
  };

  static boost::asio::awaitable<void> finish(std::shared_ptr<State> state,
                                             boost::asio::awaitable<T> operation) {
    std::optional<T> result;
    std::exception_ptr failure;
    try {
      result.emplace(co_await std::move(operation));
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
