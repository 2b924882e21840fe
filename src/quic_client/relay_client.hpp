#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "feed/feed_channels.hpp"
#include "quic_client/quic_url.hpp"
#include "runtime/shutdown_signal.hpp"

// The QUIC transport of the relay's market-data stream:
//   FeedChannels feed = start_quic_relay(executor, url, "ABAT", api_key, luld, shutdown);
// leaves one detached task behind that connects, authenticates, subscribes and receives
// until the connection ends, then waits QUIC_RECONNECT_DELAY and connects again, until the
// shutdown signal is raised or its sender is gone. Its log lines carry the target
// orvane::quic_client.
namespace orvane {

inline constexpr auto QUIC_RECONNECT_DELAY = std::chrono::seconds(3);
// Most bytes a unidirectional stream may announce for its one envelope.
inline constexpr std::size_t STREAM_PAYLOAD_LIMIT = 1'000'000;

// The task's waits: the figure above unless a test passes a shorter one.
struct QuicRelayTimes {
  std::chrono::steady_clock::duration reconnect_delay = QUIC_RECONNECT_DELAY;
};

// What the relay task owns for its whole life.
struct QuicRelayTask {
  std::string symbol;
  std::string url;
  std::optional<std::string> api_key;
  bool luld_enabled = false;
  runtime::ShutdownReceiver shutdown;
  FeedSenders senders;
  QuicResolver resolve = resolve_with_system;
  std::chrono::steady_clock::duration reconnect_delay = QUIC_RECONNECT_DELAY;
};

// Never suspends, never fails: the task reports only through `connected`, the channels
// and the log. `resolve` looks up host names of the URL (the system's resolver by default).
FeedChannels start_quic_relay(const boost::asio::any_io_executor& executor, std::string url,
                              std::string symbol, std::optional<std::string> api_key,
                              bool luld_enabled, runtime::ShutdownReceiver shutdown,
                              QuicResolver resolve = resolve_with_system,
                              QuicRelayTimes times = {});

// One connection attempt after another until shutdown; dropping `task` at its end closes
// the feed's channels.
boost::asio::awaitable<void> quic_relay_task(QuicRelayTask task);

// One connection from connect to end. Success: it ended by shutdown or because a
// receiver of a depth, trade or volume record is gone. Otherwise the error the task logs.
boost::asio::awaitable<std::expected<void, Error>> run_quic_session(QuicRelayTask& task);

}  // namespace orvane
