#pragma once

#include <memory>
#include <utility>

#include "runtime/detail/parking.hpp"

// What a connection's tasks wait for, kept apart from the protocol state so that the
// race sides need neither Asio's sockets nor ngtcp2 in the public header.
namespace orvane::quic::detail {

class ConnectionHandle;
class EndpointState;
struct StreamAccess;
struct ArrivalState;

enum class Arrival { Datagram, UniStream, Closed };

// The waiters of one kind of arrival, sharing the state's lifetime.
std::shared_ptr<runtime::detail::WaitList> arrival_waiters(
    const std::shared_ptr<ArrivalState>& state, Arrival kind);
// Called with the state's mutex held.
bool arrival_ready_locked(const ArrivalState& state, Arrival kind);
bool arrival_ready(const ArrivalState& state, Arrival kind);

// A race side (runtime::Raceable) over one kind of arrival; waiting consumes nothing.
class ArrivalSide {
 public:
  ArrivalSide(std::shared_ptr<ArrivalState> state, Arrival kind)
      : state_(std::move(state)), kind_(kind) {}

  bool ready() const { return arrival_ready(*state_, kind_); }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return runtime::detail::wait_until(
        arrival_waiters(state_, kind_),
        [state = state_.get(), kind = kind_] { return arrival_ready_locked(*state, kind); },
        std::forward<Token>(token));
  }

 private:
  std::shared_ptr<ArrivalState> state_;
  Arrival kind_;
};

}  // namespace orvane::quic::detail
