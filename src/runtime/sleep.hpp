#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace orvane::runtime {

// A pause with a fixed deadline that can take part in first_ready like any other side;
// on its own: co_await pause.async_wait_ready(boost::asio::use_awaitable).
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
