#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "messages/decode.hpp"

// Any payload decodes or fails with one line of text: never a crash, a hang, a leak or
// an allocation the payload does not pay for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded =
      orvane::decode_l2_envelope(std::span(data, size), orvane::MSGPACK_DEPTH_LIMIT);
  if (!decoded) {
    const auto& message = decoded.error().message;
    if (message.empty() || message.find_first_of("\r\n") != message.npos)
      std::abort();
  }
  return 0;
}
