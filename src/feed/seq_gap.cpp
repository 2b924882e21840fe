/*
 * Counts skipped envelopes by sequence number and logs one warning per gap for the QUIC or
 * WebSocket client.
 */
#include "feed/seq_gap.hpp"

#include "log/log.hpp"

namespace orvane {

std::optional<std::uint64_t> take_seq(std::uint64_t seq, std::uint64_t& last_seq) {
  const std::uint64_t last = last_seq;
  last_seq = seq;
  // For example, with last 7 and seq 10 the result is 10 - 7 - 1 = 2 missed; a seq of 8 or 7 gives
  // none.
  if (last != 0 && seq > last + 1)
    return seq - last - 1;
  return std::nullopt;
}

void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
  // The old value is read before take_seq overwrites it, for the log line.
  const std::uint64_t last = last_seq;
  if (const auto missed = take_seq(seq, last_seq))
    log::logger(log::QUIC_CLIENT)
        .warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", *missed, last, seq);
}

void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
  const std::uint64_t last = last_seq;
  if (const auto missed = take_seq(seq, last_seq))
    log::logger(log::WS_CLIENT)
        .warn("L2 seq gap: {} messages missed (last={}, got={})", *missed, last, seq);
}

}  // namespace orvane
