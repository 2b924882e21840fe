#pragma once

#include <cstdint>
#include <optional>

namespace orvane::testing {

// Whether TCP_NODELAY is set on this process's TCP socket whose remote end is
// 127.0.0.1:`port`, found among the open descriptors: a test sees the socket of a client
// it runs without the client handing it out. Nothing when no such socket is open.
std::optional<bool> no_delay_towards(std::uint16_t port);

}  // namespace orvane::testing
