/*
 * Creates one bounded channel per record kind and splits each into its receiver and sender. The
 * session side gets one end and the feed task gets the other.
 */
#include "feed/feed_channels.hpp"

#include <utility>

namespace orvane {

FeedChannelSet create_feed_channels() {
  auto depth = runtime::Channel<DepthRecord>(DEPTH_CHANNEL_CAPACITY);
  auto trades = runtime::Channel<TradeRecord>(TRADES_CHANNEL_CAPACITY);
  auto volume = runtime::Channel<VolumeVwap>(VOLUME_CHANNEL_CAPACITY);
  auto contract = runtime::Channel<std::optional<ContractInfo>>(CONTRACT_CHANNEL_CAPACITY);
  auto status = runtime::Channel<std::string>(STATUS_CHANNEL_CAPACITY);
  auto luld = runtime::Channel<LuldBands>(LULD_CHANNEL_CAPACITY);
  // Both halves hold this one flag through shared_ptr, so whoever holds the channels sees the
  // feed's stores.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  return FeedChannelSet{
      .channels = {std::move(depth.receiver), std::move(trades.receiver),
                   std::move(volume.receiver), std::move(contract.receiver),
                   std::move(status.receiver), std::move(luld.receiver), connected},
      .senders = {std::move(depth.sender), std::move(trades.sender), std::move(volume.sender),
                  std::move(contract.sender), std::move(status.sender), std::move(luld.sender),
                  connected},
  };
}

}  // namespace orvane
