#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "quic/detail/arrivals.hpp"
#include "runtime/detail/spin_lock.hpp"

namespace orvane::quic::detail {

// The bytes of a peer stream whose end has arrived. No more can come, so its reader takes
// them here without a trip to the connection's strand, and no credit is due for them.
struct FinishedStream {
  std::vector<std::uint8_t> bytes;
  std::size_t taken = 0;
};

// Filled on the connection's strand, emptied by the tasks that hold the connection.
struct ArrivalState {
  mutable runtime::detail::SpinLock mutex;
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::deque<std::int64_t> uni_streams;
  std::unordered_map<std::int64_t, FinishedStream> finished_streams;
  std::optional<Error> close_reason;
  runtime::detail::WaitList datagram_waiters{mutex};
  runtime::detail::WaitList uni_stream_waiters{mutex};
  runtime::detail::WaitList close_waiters{mutex};
};

// Copies at least `minimum` and at most buffer.size() bytes of a finished stream into
// `buffer`: their count, or nothing when the stream is not finished or holds fewer.
std::optional<std::size_t> take_finished(ArrivalState& state, std::int64_t id,
                                         std::span<std::uint8_t> buffer, std::size_t minimum);

}  // namespace orvane::quic::detail
