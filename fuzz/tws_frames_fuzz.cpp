#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tws/wire.hpp"

// Gateway bytes, read in pieces whose sizes the input chooses, reassemble and decode or
// fail with one line of text: never a crash, a hang, or a buffer beyond the frame bound.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  orvane::tws::wire::FrameReader frames;
  const auto check = [](const orvane::Error& error) {
    if (error.message().empty() || error.message().find_first_of("\r\n") != std::string::npos)
      std::abort();
  };
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    frames.append(bytes.substr(at, piece));
    for (;;) {
      const auto body = frames.next();
      if (!body) {
        check(body.error());
        return 0;
      }
      if (!*body)
        break;
      if (const auto message = orvane::tws::wire::decode(**body); !message)
        check(message.error().error);
      if (const auto reply = orvane::tws::wire::decode_version_reply(**body); !reply)
        check(reply.error());
    }
  }
  return 0;
}
