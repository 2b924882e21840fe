#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

namespace orvane::testing {

// The options of this process's TCP socket whose remote end is 127.0.0.1:`port`, found
// among the open descriptors: a test sees the socket of a client it runs without the
// client handing it out. Nothing when no such socket is open.

// Whether TCP_NODELAY is set.
std::optional<bool> no_delay_towards(std::uint16_t port);

// SO_KEEPALIVE and the probing times, as getsockopt reads them back.
struct KeepAlive {
  bool on = false;
  int idle_seconds = 0;      // TCP_KEEPIDLE
  int interval_seconds = 0;  // TCP_KEEPINTVL
  int probes = 0;            // TCP_KEEPCNT
  bool operator==(const KeepAlive&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const KeepAlive& k) {
    return out << (k.on ? "on" : "off") << ", idle " << k.idle_seconds << " s, interval "
               << k.interval_seconds << " s, " << k.probes << " probes";
  }
};
std::optional<KeepAlive> keep_alive_towards(std::uint16_t port);

// What the clients' long-lived connections carry: probes after 10 quiet seconds, every
// 5 seconds, and the fourth unanswered one ends the connection, 30 seconds in all.
inline constexpr KeepAlive CLIENT_KEEP_ALIVE{
    .on = true, .idle_seconds = 10, .interval_seconds = 5, .probes = 4};

}  // namespace orvane::testing
