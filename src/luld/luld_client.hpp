#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include "book/channel_capacities.hpp"
#include "book/feed_records.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown_signal.hpp"
#include "state/shared_state.hpp"

// The LULD band client of the broker sessions: a WebSocket to the relay's band endpoint,
// connected only while the LULD display is on, turning band texts into LuldBands.
//   auto bands = start_luld_client(executor, derive_luld_url(args.remote), symbol,
//                                  state.luld_connected, state.luld_enabled, args.api_key,
//                                  signal.subscribe());
//   co_spawn(executor, forward_luld_bands(std::move(bands), ...), detached);
namespace orvane {

inline constexpr std::chrono::seconds LULD_IDLE_POLL{1};
inline constexpr std::chrono::seconds LULD_READ_TIMEOUT{1};
inline constexpr std::chrono::seconds LULD_RECONNECT_DELAY{5};

// The task's waits: the figures above unless a test passes shorter ones.
struct LuldTimes {
  std::chrono::steady_clock::duration idle_poll = LULD_IDLE_POLL;
  std::chrono::steady_clock::duration read_timeout = LULD_READ_TIMEOUT;
  std::chrono::steady_clock::duration reconnect_delay = LULD_RECONNECT_DELAY;
};

// The band endpoint's URL from the relay URL. The rules look at the end of the path: a
// query or fragment is set aside first and put back after the derived path, so that a
// key embedded in the relay URL reaches the band endpoint too.
std::string derive_luld_url(std::string_view relay_url);

// Creates the band channel, appends the key to the URL and starts the task; returns at once.
runtime::Receiver<LuldBands> start_luld_client(const boost::asio::any_io_executor& executor,
                                               std::string luld_url, std::string symbol,
                                               SharedFlag luld_connected, SharedFlag luld_enabled,
                                               const std::optional<std::string>& api_key,
                                               runtime::ShutdownReceiver shutdown,
                                               LuldTimes times = {});

// The band record a text message asks for, if it is a "Luld" message with "data".
std::optional<LuldBands> luld_bands_from(std::string_view text);

}  // namespace orvane
