#pragma once

#include <array>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

// One wait of first_ready: completes once any side's wait has ended, after cancelling
// the others. Asio's parallel_group does not fit a pool of several workers: its sides'
// handlers carry no executor, so our parked waits would resume on Asio's own system
// threads, outside the runtime; and sides complete on other workers while it is still
// starting them, after which it cancels them although the racing task may have resumed
// and freed them. Here every side resumes on the racing task's executor, and the task
// resumes only once every wait has ended and the start, cancellations included, is over.
namespace orvane::runtime::detail {

template <class Handler, std::size_t Sides>
class RaceWait {
 public:
  using executor_type = boost::asio::associated_executor_t<Handler>;

  explicit RaceWait(Handler handler)
      : executor_(boost::asio::get_associated_executor(handler)), handler_(std::move(handler)) {}

  executor_type executor() const noexcept { return executor_; }
  boost::asio::cancellation_slot slot(std::size_t side) noexcept {
    return cancellations_[side].slot();
  }

  // A side's wait has ended, ready or cancelled; runs on the task's executor.
  void side_ended(std::size_t side) {
    if (cancel_requests_.fetch_add(1) == 0)
      cancel_all_but(side);
    if (unfinished_.fetch_sub(1) == 1)
      boost::asio::dispatch(executor_, resumption());
  }

  // Every side's wait has been started; cancels them all if one ended meanwhile.
  void all_started() {
    if (cancel_requests_.fetch_sub(1) != 1)
      cancel_all_but(Sides);
    // Posted, as the start runs inside the task's own suspension.
    if (unfinished_.fetch_sub(1) == 1)
      boost::asio::post(executor_, resumption());
  }

 private:
  void cancel_all_but(std::size_t side) {
    for (std::size_t i = 0; i < Sides; ++i) {
      if (i != side)
        cancellations_[i].emit(boost::asio::cancellation_type::all);
    }
  }

  auto resumption() {
    return [handler = std::move(*handler_)]() mutable { std::move(handler)(); };
  }

  executor_type executor_;
  std::optional<Handler> handler_;
  std::array<boost::asio::cancellation_signal, Sides> cancellations_;
  // The start holds one request until it is over, so that no side is cancelled while
  // another is still being started; the first request after it cancels.
  std::atomic<std::size_t> cancel_requests_{1};
  // The sides' waits and the start.
  std::atomic<std::size_t> unfinished_{Sides + 1};
};

// The handler each side's wait completes: on the racing task's executor, cancelled
// through its own slot of the race.
template <class Wait>
class RaceSideHandler {
 public:
  using executor_type = typename Wait::executor_type;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  RaceSideHandler(std::shared_ptr<Wait> wait, std::size_t side)
      : wait_(std::move(wait)), side_(side) {}

  executor_type get_executor() const noexcept { return wait_->executor(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return wait_->slot(side_); }

  void operator()(boost::system::error_code = {}) { wait_->side_ended(side_); }

 private:
  std::shared_ptr<Wait> wait_;
  std::size_t side_;
};

// Completes, with nothing, once any of `sides` may have become ready.
template <class Token, class... Sides>
auto wait_for_any_ready(Token&& token, Sides&... sides) {
  return boost::asio::async_initiate<Token, void()>(
      [](auto handler, Sides*... sides) {
        using Wait = RaceWait<decltype(handler), sizeof...(Sides)>;
        auto wait = std::make_shared<Wait>(std::move(handler));
        std::size_t side = 0;
        (sides->async_wait_ready(RaceSideHandler<Wait>(wait, side++)), ...);
        wait->all_started();
      },
      token, &sides...);
}

}  // namespace orvane::runtime::detail
