#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>

#include "runtime/deadline.hpp"
#include "runtime/flow.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/until_shutdown.hpp"

// The receive loop of one connection. Each pass waits for the first of: shutdown (looked
// at first), an arrival on one of the link's sides (in their order), and the read
// time-out, after which it only looks again; what arrived is handled whole before the
// next wait. The link is the client's own part:
//   struct WsLink {
//     Flow before_wait();                  // Stop leaves the loop before it waits
//     auto arrivals() { return std::tie(connection.next_message()); }
//     awaitable<Flow> take(std::size_t side);  // takes what the side has, handles it
//   };
//   const auto end = co_await receive_until_shutdown(shutdown, link, 60s);
//   if (end == ReceiveEnd::Shutdown) { /* close the connection */ }
// Every client's receive path runs through here, so each has the fast path: an arrival
// already waiting is taken without parking, and the time-out is one deadline, not a
// timer a pass.
namespace orvane::runtime {

enum class ReceiveEnd { Shutdown, Stopped };

template <class Link>
concept ReceiveLink = requires(Link& link, std::size_t side) {
  { link.before_wait() } -> std::same_as<Flow>;
  link.arrivals();
  { link.take(side) } -> std::same_as<boost::asio::awaitable<Flow>>;
};

// Without `read_timeout` a pass waits for as long as it takes.
template <ReceiveLink Link>
boost::asio::awaitable<ReceiveEnd> receive_until_shutdown(
    ShutdownReceiver& shutdown, Link& link,
    std::optional<std::chrono::steady_clock::duration> read_timeout) {
  constexpr std::size_t TIMED_OUT = std::tuple_size_v<decltype(link.arrivals())>;
  const auto executor = co_await boost::asio::this_coro::executor;
  // One deadline for many passes, started anew once it has passed: a new timer for each
  // pass would cost two timer updates a message on a busy connection. A pass that finds
  // an arrival waiting never touches the deadline at all.
  std::optional<Deadline> deadline;
  for (;;) {
    if (link.before_wait() == Flow::Stop)
      co_return ReceiveEnd::Stopped;
    Raced raced;
    if (read_timeout) {
      if (!deadline || deadline->ready())
        deadline.emplace(executor, *read_timeout);
      raced = co_await std::apply(
          [&](auto&... sides) { return race_with_shutdown(shutdown, sides..., *deadline); },
          link.arrivals());
    } else {
      raced = co_await std::apply(
          [&](auto&... sides) { return race_with_shutdown(shutdown, sides...); }, link.arrivals());
    }
    if (raced.shutdown)
      co_return ReceiveEnd::Shutdown;
    if (raced.side == TIMED_OUT)
      continue;
    const Flow flow = co_await link.take(raced.side);
    if (flow == Flow::Stop)
      co_return ReceiveEnd::Stopped;
  }
}

}  // namespace orvane::runtime
