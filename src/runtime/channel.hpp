#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/parking.hpp"

namespace orvane::runtime {

namespace detail {

// The receiver takes queued records in batches of up to this many, so that a busy
// producer and consumer meet on the lock far less often than once a record.
inline constexpr std::size_t RECEIVE_BATCH = 64;

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : queue(capacity) {}

  SpinLock mutex;
  boost::circular_buffer<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList readers{mutex};  // the receiver, waiting for a record or the end
  WaitList writers{mutex};  // senders waiting for room
  // Records the receiver has taken in its batch but not yet handed out; they still
  // count against the capacity. Written by the receiver outside the lock.
  std::atomic<std::size_t> in_hand{0};
  // Set under the lock before a sender looks for room and parks, so that a receiver
  // handing out a record without the lock knows to wake it.
  std::atomic<bool> writers_waiting{false};

  bool readable() const { return !queue.empty() || senders == 0; }
  bool writable() const { return !receiver_alive || queue.size() + in_hand < queue.capacity(); }
};

}  // namespace detail

// The sending end of a bounded channel. Move-only; the channel ends for the receiver
// once every sender is gone.
template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Another sender on the same channel.
  Sender clone() const {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
    return Sender(state_);
  }

  // Whether send() would queue at once or fail at once: there is room, or the receiver
  // is gone. With this the sender is a side of first_ready, so that a wait for room can
  // lose a race (to a shutdown) and keep its record:
  //   const auto room = co_await race_with_shutdown(shutdown, sender);
  //   if (!room.shutdown) co_await sender.send(record);
  // Meant for a channel's only sender: with several, a wake-up taken by a race that
  // then sends nothing is not passed on to the other waiting senders.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->writable();
  }
  // Completes once ready() holds, queueing nothing.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return detail::wait_until(
        writers(),
        [state = state_.get()] {
          state->writers_waiting = true;  // before looking at in_hand
          return state->writable();
        },
        std::forward<Token>(token));
  }

  // Waits for room and queues `record`; never drops it. Fails, handing the record
  // back, when the receiver is gone (also while waiting for room) or when the wait for
  // room is cancelled through the task's cancellation slot.
  boost::asio::awaitable<std::expected<void, T>> send(T record) {
    auto& state = *state_;
    for (;;) {
      bool queued = false;
      detail::Woken woken;
      {
        std::lock_guard lock(state.mutex);
        if (!state.receiver_alive)
          co_return std::unexpected(std::move(record));
        if (state.writable()) {
          state.queue.push_back(std::move(record));
          queued = true;
          if (!state.readers.empty())
            woken = state.readers.take_all();
        }
      }
      if (queued) {
        woken.wake();
        co_return std::expected<void, T>{};
      }
      // Awaiting the room in a cancelled task would throw, taking the record along.
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (detail::cancelled(cancellation))
        co_return std::unexpected(std::move(record));
      auto [ec] = co_await detail::wait_until(
          writers(),
          [&state] {
            state.writers_waiting = true;  // before looking at in_hand
            return state.writable();
          },
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec)
        co_return std::unexpected(std::move(record));
    }
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WaitList> writers() const {
    return std::shared_ptr<detail::WaitList>(state_, &state_->writers);
  }

  void release() {
    if (!state_)
      return;
    detail::Woken woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0)
        woken = state_->readers.take_all();
    }
    woken.wake();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end of a bounded channel. Move-only; dropping it makes every
// send fail and drops what is still queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    batch_ = std::move(other.batch_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next record in the order of sending; empty once every sender is gone and
  // nothing is queued any more. Cancelled while waiting, it throws operation_aborted and
  // takes nothing, even when a record arrived just before the cancellation.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto& state = *state_;
    for (;;) {
      if (!batch_.empty())
        co_return hand_out();
      {
        std::lock_guard lock(state.mutex);
        if (!state.queue.empty()) {
          take_queued(state);
          continue;
        }
        if (state.senders == 0)
          co_return std::nullopt;
      }
      co_await detail::wait_until(
          readers(), [&state] { return state.readable(); }, boost::asio::use_awaitable);
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (detail::cancelled(cancellation))
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // The next record if one is queued, without waiting: for a receiver that a race has
  // just found ready. Empty when nothing is queued, also once the channel has ended.
  std::optional<T> try_receive() {
    if (batch_.empty()) {
      std::lock_guard lock(state_->mutex);
      take_queued(*state_);
    }
    if (batch_.empty())
      return std::nullopt;
    return hand_out();
  }

  // Whether the channel has ended and everything sent was taken.
  bool finished() const {
    if (!batch_.empty())
      return false;
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }

  // Whether receive() would complete at once: a record is queued or the channel ended.
  bool ready() const {
    if (!batch_.empty())
      return true;
    std::lock_guard lock(state_->mutex);
    return state_->readable();
  }

  // Completes once ready() holds, taking nothing from the channel; at once when records
  // already wait in the receive batch.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return detail::wait_until(
        readers(),
        [state = state_.get(), in_batch = !batch_.empty()] {
          return in_batch || state->readable();
        },
        std::forward<Token>(token));
  }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size() + batch_.size();
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)), batch_(detail::RECEIVE_BATCH) {}

  // Hands out the oldest record of the batch, which frees its room in the channel.
  // Moves what is queued, up to a batch, into the receive batch; the state's mutex is held.
  void take_queued(detail::ChannelState<T>& state) {
    const auto count = std::min(state.queue.size(), batch_.capacity());
    for (std::size_t i = 0; i < count; ++i) {
      batch_.push_back(std::move(state.queue.front()));
      state.queue.pop_front();
    }
    state.in_hand += count;
  }

  std::optional<T> hand_out() {
    auto& state = *state_;
    std::optional<T> record(std::move(batch_.front()));
    batch_.pop_front();
    --state.in_hand;
    if (state.writers_waiting) {
      detail::Woken woken;
      {
        std::lock_guard lock(state.mutex);
        woken = state.writers.take_one();
        if (state.writers.empty())
          state.writers_waiting = false;
      }
      woken.wake();
    }
    return record;
  }

  std::shared_ptr<detail::WaitList> readers() const {
    return std::shared_ptr<detail::WaitList>(state_, &state_->readers);
  }

  void release() {
    if (!state_)
      return;
    boost::circular_buffer<T> dropped;  // destroyed after the lock
    detail::Woken woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      woken = state_->writers.take_all();
    }
    woken.wake();
    batch_.clear();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  boost::circular_buffer<T> batch_;  // taken from the queue, handed out one by one
};

// A bounded channel of `capacity` records with one sender (clone it for more) and
// one receiver: auto [sender, receiver] = Channel<DepthUpdate>(DEPTH_CHANNEL_CAPACITY);
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity)
      : Channel(std::make_shared<detail::ChannelState<T>>(capacity)) {
    assert(capacity > 0 && "a channel without room could never take a record");
  }

  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState<T>> state)
      : sender(state), receiver(state) {}
};

}  // namespace orvane::runtime
