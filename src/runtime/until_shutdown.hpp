#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"

namespace orvane::runtime {

// Waits until `side` is ready or shutdown is requested, the signal looked at first, and
// says whether shutdown ended the wait. A change of the value to false only goes on
// waiting. The side keeps what it holds either way:
//   Sleep pause(executor, 5s);
//   if (co_await shutdown_first(shutdown, pause)) co_return;
template <Raceable Side>
boost::asio::awaitable<bool> shutdown_first(ShutdownReceiver& shutdown, Side& side) {
  for (;;) {
    // Named, not awaited inside the condition: g++ 12 miscompiles `if (co_await ...)` here.
    const std::size_t winner = co_await first_ready(shutdown, side);
    if (winner != 0)
      co_return false;
    co_await shutdown.changed();
    if (shutdown.shutdown_requested())
      co_return true;
  }
}

}  // namespace orvane::runtime
