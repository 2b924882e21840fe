#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// One row of a snapshot list. On the wire a map keyed by field name or an array
// of the field values in this order.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;  // "bid" is the bid side, any other text the ask side
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// One relay message, tagged on the wire by its "type" entry. The field order of
// each record is part of the format: fields may be addressed by their number.
// The variants carry no default member initialisers, which would keep the variant from
// being default-constructible inside its enclosing class; value-initialise them instead.
struct L2Message {
  struct Depth {
    std::string symbol;
    std::int32_t position;
    std::int32_t operation;  // 0 insert, 1 update, 2 delete
    std::string side;
    double price;
    std::int64_t size;
    std::string exchange;

    friend bool operator==(const Depth&, const Depth&) = default;
  };

  struct Trade {
    std::string symbol;
    std::string time;
    double price;
    std::int64_t size;
    std::string exchange;

    friend bool operator==(const Trade&, const Trade&) = default;
  };

  struct RtVolume {
    std::string symbol;
    double total_volume;
    double vwap;

    friend bool operator==(const RtVolume&, const RtVolume&) = default;
  };

  struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;

    friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
  };

  struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  struct DepthStatus {
    std::string symbol;
    std::string message;

    friend bool operator==(const DepthStatus&, const DepthStatus&) = default;
  };

  struct Luld {
    std::string symbol;
    double limit_up;
    double limit_down;
    std::optional<std::string> indicator;

    friend bool operator==(const Luld&, const Luld&) = default;
  };

  std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld> value;

  friend bool operator==(const L2Message&, const L2Message&) = default;
};

// One received relay message: the stream's sequence number around one message.
struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message body;

  friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

}  // namespace orvane
