#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>

#include "runtime/detail/race_wait.hpp"

namespace orvane::runtime {

// A side of a race: it can say whether it is ready and wait until it is, both without
// consuming anything. Channel receivers, shutdown receivers, Sleep and Pending are sides.
template <class Side>
concept Raceable = requires(Side& side) {
  { side.ready() } -> std::convertible_to<bool>;
  side.async_wait_ready(boost::asio::deferred);
};

// Waits until one of `sides` is ready and returns the index of the first ready one in
// argument order, so the first side wins whenever several are ready. Nothing is taken
// from any side: the caller takes from the winner, and the losers keep what they hold.
// Await into a named value first, then test it (scripts/check-coroutine-forms says why):
//   const std::size_t winner = co_await first_ready(quotes, trades);
//   if (winner == 0) { auto quote = co_await quotes.receive(); ... }
// A race against the shutdown signal is race_with_shutdown (until_shutdown.hpp), which
// gives the signal its one meaning.
// A time-out is one more side, a Sleep on the task's executor; the read keeps running
// in a Pending when it may lose:
//   Pending<std::size_t> read(executor, socket.async_read_some(buffer, use_awaitable));
//   Sleep timeout(executor, 60s);
//   const std::size_t raced = co_await first_ready(read, timeout);
//   if (raced == 1) { /* timed out; read goes on */ }
// This is the time-out to use. Asio's `||` is safe on the runtime's strands (runtime.hpp)
// but throws away the loser's result: the record of a receive that completed just before
// its cancellation came, or the one a cancelled send handed back, is lost there. Where a
// side takes or hands back something, race with first_ready, or use parallel_group and
// look at every result.
template <Raceable... Sides>
boost::asio::awaitable<std::size_t> first_ready(Sides&... sides) {
  static_assert(sizeof...(Sides) >= 2, "a race needs two sides");
  for (;;) {
    std::size_t index = 0;
    const bool found = ((sides.ready() || (++index, false)) || ...);
    if (found)
      co_return index;
    // Wake on the first readiness, then look again in order.
    co_await detail::wait_for_any_ready(boost::asio::use_awaitable, sides...);
  }
}

}  // namespace orvane::runtime
