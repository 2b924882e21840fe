#include <algorithm>
#include <mutex>

#include "quic/detail/arrival_state.hpp"

namespace orvane::quic::detail {

std::shared_ptr<runtime::detail::WaitList> arrival_waiters(
    const std::shared_ptr<ArrivalState>& state, Arrival kind) {
  switch (kind) {
    case Arrival::Datagram:
      return {state, &state->datagram_waiters};
    case Arrival::UniStream:
      return {state, &state->uni_stream_waiters};
    case Arrival::Closed:
      break;
  }
  return {state, &state->close_waiters};
}

bool arrival_ready_locked(const ArrivalState& state, Arrival kind) {
  const bool closed = state.close_reason.has_value();
  switch (kind) {
    case Arrival::Datagram:
      return closed || !state.datagrams.empty();
    case Arrival::UniStream:
      return closed || !state.uni_streams.empty();
    case Arrival::Closed:
      break;
  }
  return closed;
}

bool arrival_ready(const ArrivalState& state, Arrival kind) {
  std::lock_guard lock(state.mutex);
  return arrival_ready_locked(state, kind);
}

std::optional<std::size_t> take_finished(ArrivalState& state, std::int64_t id,
                                         std::span<std::uint8_t> buffer, std::size_t minimum) {
  std::lock_guard lock(state.mutex);
  auto it = state.finished_streams.find(id);
  if (it == state.finished_streams.end())
    return std::nullopt;
  FinishedStream& stream = it->second;
  const std::size_t left = stream.bytes.size() - stream.taken;
  if (left < minimum)
    return std::nullopt;
  const std::size_t take = std::min(left, buffer.size());
  std::copy_n(stream.bytes.begin() + static_cast<std::ptrdiff_t>(stream.taken), take,
              buffer.begin());
  stream.taken += take;
  return take;
}

}  // namespace orvane::quic::detail
