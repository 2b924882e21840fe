#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "quic/detail/arrivals.hpp"
#include "runtime/detail/spin_lock.hpp"

namespace orvane::quic::detail {

// Filled on the connection's strand, emptied by the tasks that hold the connection.
struct ArrivalState {
  mutable runtime::detail::SpinLock mutex;
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::deque<std::int64_t> uni_streams;
  std::optional<Error> close_reason;
  runtime::detail::WaitList datagram_waiters{mutex};
  runtime::detail::WaitList uni_stream_waiters{mutex};
  runtime::detail::WaitList close_waiters{mutex};
};

}  // namespace orvane::quic::detail
