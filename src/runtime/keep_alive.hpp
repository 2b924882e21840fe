#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

// TCP keep-alive for a long-lived connection whose peer may vanish without a FIN or an
// RST (its machine off, the path or a NAT mapping gone), which TCP alone never notices
// while we only read. The system probes a quiet connection; a peer that is gone fails the
// pending read within KEEP_ALIVE_DEADLINE of the last sign of life, while a live peer's
// system answers the probes itself, so a quiet but live peer keeps its connection.
//   socket.set_option(tcp::no_delay(true), ignored);
//   runtime::enable_keep_alive(socket);
namespace orvane::runtime {

inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{10};     // quiet time before probing
inline constexpr std::chrono::seconds KEEP_ALIVE_INTERVAL{5};  // between unanswered probes
inline constexpr int KEEP_ALIVE_PROBES = 4;                    // unanswered ones that end it
inline constexpr std::chrono::seconds KEEP_ALIVE_DEADLINE =
    KEEP_ALIVE_IDLE + KEEP_ALIVE_PROBES * KEEP_ALIVE_INTERVAL;
static_assert(KEEP_ALIVE_DEADLINE == std::chrono::seconds(30));

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT. A socket that refuses
// an option still carries its connection, so a refusal is ignored.
void enable_keep_alive(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace orvane::runtime
