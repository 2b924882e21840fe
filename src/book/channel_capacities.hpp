#pragma once

#include <cstddef>

// How many records each channel from a feed to its forwarding task holds before a send
// waits for room. One set for every feed: the relay clients' channel set, the broker
// session's subscriptions and the LULD band client all build their channels with these.
//   auto [sender, receiver] = runtime::Channel<DepthUpdate>(DEPTH_CHANNEL_CAPACITY);
namespace orvane {

inline constexpr std::size_t DEPTH_CHANNEL_CAPACITY = 1000;
inline constexpr std::size_t TRADES_CHANNEL_CAPACITY = 1000;
inline constexpr std::size_t VOLUME_CHANNEL_CAPACITY = 200;
inline constexpr std::size_t CONTRACT_CHANNEL_CAPACITY = 4;
inline constexpr std::size_t STATUS_CHANNEL_CAPACITY = 16;
inline constexpr std::size_t LULD_CHANNEL_CAPACITY = 50;

}  // namespace orvane
