#pragma once

#include <cstdint>
#include <optional>

// The sequence-gap rule of the relay streams, run for every decoded envelope before
// its dispatch. `last_seq` is the connection's: 0 means no envelope taken yet.
namespace orvane {

// How many envelopes were skipped between `last_seq` and `seq` (arithmetic modulo
// 2^64), if any; then `last_seq` becomes `seq`, whatever it was. A repeated or smaller
// seq is no gap, and a seq of 0 makes the next envelope count as the first.
std::optional<std::uint64_t> take_seq(std::uint64_t seq, std::uint64_t& last_seq);

// take_seq with the warning of the QUIC relay client (target orvane::quic_client).
void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);

// take_seq with the warning of the WebSocket relay client (target orvane::ws_client).
void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace orvane
