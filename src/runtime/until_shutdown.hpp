#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"

// Every wait of a task that its session's signal may end. Shutdown is requested when the
// value is true or the sender is gone; a change back to false is only marked as seen and
// the wait goes on. The signal is looked at first, and nothing is taken from any side:
//   const auto raced = co_await race_with_shutdown(shutdown, connection.next_message(), timeout);
//   if (raced.shutdown) { /* close and end */ }
//   else if (raced.side == 1) { /* timed out; the read goes on */ }
//   auto connection = co_await unless_shutdown(shutdown, Connection::connect(url));
//   if (!connection) co_return;  // shutdown came first
namespace orvane::runtime {

// How a wait raced against shutdown ended.
struct Raced {
  // Shutdown was requested: the task ends. Nothing was taken from any side.
  bool shutdown = false;
  // Otherwise the first ready side, in argument order.
  std::size_t side = 0;
};

template <Raceable... Sides>
boost::asio::awaitable<Raced> race_with_shutdown(ShutdownReceiver& shutdown, Sides&... sides) {
  for (;;) {
    if (shutdown.shutdown_requested())
      co_return Raced{.shutdown = true};
    // Named before it is tested: see scripts/check-coroutine-forms.
    const std::size_t winner = co_await first_ready(shutdown, sides...);
    if (winner != 0)
      co_return Raced{.shutdown = false, .side = winner - 1};
    co_await shutdown.changed();
  }
}

// A pause of `duration` on the task's executor, cut short by shutdown.
inline boost::asio::awaitable<Raced> pause_unless_shutdown(
    ShutdownReceiver& shutdown, std::chrono::steady_clock::duration duration) {
  Sleep pause(co_await boost::asio::this_coro::executor, duration);
  co_return co_await race_with_shutdown(shutdown, pause);
}

// The result of `operation`, or nothing when shutdown came first. An abandoned operation
// runs on to its end on its own, so it must own what it uses.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_shutdown(ShutdownReceiver& shutdown,
                                                         boost::asio::awaitable<T> operation) {
  Pending<T> pending(co_await boost::asio::this_coro::executor, std::move(operation));
  const auto raced = co_await race_with_shutdown(shutdown, pending);
  if (raced.shutdown)
    co_return std::nullopt;
  co_return pending.take();
}

}  // namespace orvane::runtime
