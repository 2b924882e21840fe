#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/delivery.hpp"
#include "runtime/flow.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/until_shutdown.hpp"

// How the broker's data tasks wait: every wait for the next item or for room in the
// channel also watches the session's signal, which is looked at first.
namespace orvane::ibkr {

// Sends `record`, waiting for room; empty when shutdown came first, which drops the
// record. The sender must be its channel's only one.
template <class T>
boost::asio::awaitable<std::optional<runtime::Delivery>> send_before_shutdown(
    runtime::Sender<T>& sender, T record, runtime::ShutdownReceiver& shutdown) {
  const auto room = co_await runtime::race_with_shutdown(shutdown, sender);
  if (room.shutdown)
    co_return std::nullopt;
  co_return co_await runtime::deliver(sender, std::move(record));
}

using runtime::Flow;

// Sends as send_before_shutdown does and says whether the stream goes on; a gone receiver
// stops it after the DEBUG line "{receiver} receiver dropped for {symbol}".
template <class T>
boost::asio::awaitable<Flow> forward_record(runtime::Sender<T>& sender, T record,
                                            runtime::ShutdownReceiver& shutdown,
                                            std::string_view receiver, const std::string& symbol) {
  const auto delivery = co_await send_before_shutdown(sender, std::move(record), shutdown);
  if (delivery == runtime::Delivery::Delivered)
    co_return Flow::Continue;
  if (delivery == runtime::Delivery::ReceiverGone)
    log::logger(log::IBKR).debug("{} receiver dropped for {}", receiver, symbol);
  co_return Flow::Stop;
}

// Hands the subscription's items one at a time to `on_item` (a coroutine giving a Flow)
// until the stream ends, `on_item` stops or shutdown is requested.
template <class Subscription, class OnItem>
boost::asio::awaitable<void> for_each_item(Subscription& subscription,
                                           runtime::ShutdownReceiver& shutdown, OnItem on_item) {
  for (;;) {
    const auto ready = co_await runtime::race_with_shutdown(shutdown, subscription);
    if (ready.shutdown)
      co_return;
    auto item = co_await subscription.next();
    if (!item)
      co_return;
    const auto flow = co_await on_item(std::move(*item));
    if (flow == Flow::Stop)
      co_return;
  }
}

// Creates a channel of `capacity`, starts `task(sender)` detached on a strand of its own
// and returns the receiver: the task's channel closes when the task ends.
template <class Record, class Task>
runtime::Receiver<Record> spawn_with_channel(const runtime::Runtime& runtime, std::size_t capacity,
                                             Task task) {
  auto [sender, receiver] = runtime::Channel<Record>(capacity);
  runtime.spawn_detached(task(std::move(sender)));
  return std::move(receiver);
}

}  // namespace orvane::ibkr
