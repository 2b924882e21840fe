#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "messages/l2_message.hpp"

namespace orvane {

// Nesting budget of the relay clients: the envelope map is the first level.
constexpr std::size_t MSGPACK_DEPTH_LIMIT = 1024;

struct DecodeError {
  std::string message;  // one line, ready for a log line
};

// Decodes the first MessagePack value of one relay payload; bytes after it are
// not looked at. Pure: no logging, no state between calls.
std::expected<L2Envelope, DecodeError> decode_l2_envelope(std::span<const std::uint8_t> payload,
                                                          std::size_t depth_budget);

}  // namespace orvane
