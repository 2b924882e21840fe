#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/parking.hpp"
#include "runtime/detail/spin_lock.hpp"

namespace orvane::runtime {

// A fixed deadline for a loop that races it on every pass, like Sleep in first_ready:
//   Deadline deadline(executor, 60s);
//   const std::size_t raced = co_await first_ready(messages, deadline);
// Its timer is set once, and a race parks on it as on a channel: a Sleep's timer is set
// again for every race, which costs a timerfd update whenever it is the earliest timer of
// its context, so once per message on a busy connection.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor,
           std::chrono::steady_clock::duration duration)
      : state_(std::make_shared<State>()),
        deadline_(std::chrono::steady_clock::now() + duration),
        timer_(executor, deadline_) {
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec)
        return;
      detail::Woken woken;
      {
        std::lock_guard lock(state->mutex);
        state->passed = true;
        woken = state->waiters.take_all();
      }
      woken.wake();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { timer_.cancel(); }

  bool ready() const { return std::chrono::steady_clock::now() >= deadline_; }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return detail::wait_until(
        std::shared_ptr<detail::WaitList>(state_, &state_->waiters),
        [state = state_.get()] { return state->passed; }, std::forward<Token>(token));
  }

 private:
  struct State {
    detail::SpinLock mutex;
    bool passed = false;
    detail::WaitList waiters{mutex};
  };

  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::steady_timer timer_;
};

}  // namespace orvane::runtime
