#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include "feed/feed_channels.hpp"
#include "runtime/shutdown_signal.hpp"

// The WebSocket transport of the relay's market-data stream: one detached task per
// session that connects, subscribes, dispatches every binary envelope onto the session's
// channels and connects again after every failure until the session ends.
//   FeedChannels feed = start_ws_relay(executor, args.remote, symbol, args.api_key,
//                                      args.luld_enabled, signal.subscribe());
namespace orvane {

inline constexpr std::chrono::seconds WS_RECONNECT_DELAY{5};
inline constexpr std::chrono::seconds WS_READ_TIMEOUT{60};

// The task's waits: the figures above unless a test passes shorter ones.
struct WsRelayTimes {
  std::chrono::steady_clock::duration reconnect_delay = WS_RECONNECT_DELAY;
  std::chrono::steady_clock::duration read_timeout = WS_READ_TIMEOUT;
};

FeedChannels start_ws_relay(const boost::asio::any_io_executor& executor, const std::string& url,
                            std::string symbol, const std::optional<std::string>& api_key,
                            bool luld_enabled, runtime::ShutdownReceiver shutdown,
                            WsRelayTimes times = {});

}  // namespace orvane
