#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "book/channel_capacities.hpp"
#include "book/feed_records.hpp"
#include "runtime/channel.hpp"

// The channels by which a relay client hands its records to the application:
//   auto [channels, senders] = create_feed_channels();
//   // the task keeps `senders` for its whole life; the session forwards from `channels`
//   co_await senders.depth_tx.send(update);
namespace orvane {

// The feed's own flag: only its task stores into it, with plain atomic stores; nothing
// else is ordered by it.
using ConnectedFlag = std::shared_ptr<std::atomic<bool>>;

// The receiving ends, each with exactly one sender in the matching FeedSenders.
struct FeedChannels {
  runtime::Receiver<DepthRecord> depth_rx;  // updates and resets, in order
  runtime::Receiver<TradeRecord> trades_rx;
  runtime::Receiver<VolumeVwap> volume_rx;
  runtime::Receiver<std::optional<ContractInfo>> contract_rx;  // a relay always sends one
  runtime::Receiver<std::string> depth_status_rx;
  runtime::Receiver<LuldBands> luld_rx;
  ConnectedFlag connected;
};

// The sending ends, held by the feed's task until it ends; dropping them closes every
// channel once its queued records are taken.
struct FeedSenders {
  runtime::Sender<DepthRecord> depth_tx;
  runtime::Sender<TradeRecord> trades_tx;
  runtime::Sender<VolumeVwap> volume_tx;
  runtime::Sender<std::optional<ContractInfo>> contract_tx;
  runtime::Sender<std::string> depth_status_tx;
  runtime::Sender<LuldBands> luld_tx;
  ConnectedFlag connected;
};

struct FeedChannelSet {
  FeedChannels channels;
  FeedSenders senders;
};

// Fresh channels with their capacities and a `connected` flag that starts false.
FeedChannelSet create_feed_channels();

}  // namespace orvane
