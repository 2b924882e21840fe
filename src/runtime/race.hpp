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
//   if (co_await first_ready(shutdown, updates) == 0) {
//     co_await shutdown.changed();  // marks the change as seen
//     if (shutdown.shutdown_requested()) co_return;
//   } else { auto update = co_await updates.receive(); ... }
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
