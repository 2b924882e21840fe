#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace orvane::runtime {

// A pause with a fixed deadline that can take part in first_ready like any other side;
// on its own: co_await pause.async_wait_ready(boost::asio::use_awaitable).
// Its timer fires on the threads that run its executor's context. On the main thread's
// executor (block_on) that is only while the main thread runs block_on's loop, never
// while a blocking call such as the interface loop holds it: time-outs of network tasks
// take a pool executor (runtime.executor(), or the pool task's own).
class Sleep {
 public:
  Sleep(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration duration)
      : deadline_(std::chrono::steady_clock::now() + duration), timer_(executor, deadline_) {}

  bool ready() const { return std::chrono::steady_clock::now() >= deadline_; }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::steady_timer timer_;
};

}  // namespace orvane::runtime
