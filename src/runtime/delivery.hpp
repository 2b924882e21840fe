#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "runtime/channel.hpp"

namespace orvane::runtime {

// What became of a record handed on to a channel's receiver. A task ends once a receiver
// it must feed is gone:
//   const Delivery delivery = co_await deliver(depth_tx, std::move(update));
//   if (delivery == Delivery::ReceiverGone) co_return;
enum class Delivery { Delivered, ReceiverGone };

// Sends `record`, waiting for room. ReceiverGone drops the record: the receiver is gone,
// or the wait for room was cancelled.
template <class T>
boost::asio::awaitable<Delivery> deliver(Sender<T>& sender, T record) {
  const auto sent = co_await sender.send(std::move(record));
  co_return sent ? Delivery::Delivered : Delivery::ReceiverGone;
}

}  // namespace orvane::runtime
