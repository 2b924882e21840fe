#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "tws/items.hpp"

// The wire format of the TWS API text protocol at server version 176: request frames,
// frame reassembly and the decoding of the server messages the client reads.
namespace orvane::tws::wire {

inline constexpr std::int32_t SERVER_VERSION = 176;
inline constexpr std::string_view VERSION_RANGE = "v100..176";
// Far above the largest message we read (a contract-details record of a few KiB);
// nothing is buffered beyond it.
inline constexpr std::size_t MAX_FRAME_LENGTH = 1 << 20;

// "API\0" and the framed version range, the only bytes sent unframed.
std::string greeting();
// A frame of NUL-terminated fields behind a 4-byte big-endian length.
std::string frame(const std::vector<std::string>& fields);

std::string start_api(std::int32_t client_id);
std::string req_contract_details(std::int32_t request_id, const Contract& contract);
std::string req_mkt_depth(std::int32_t request_id, const Contract& contract, std::int32_t rows,
                          bool smart_depth);
std::string cancel_mkt_depth(std::int32_t request_id, bool smart_depth);
std::string req_tick_by_tick(std::int32_t request_id, const Contract& contract,
                             std::string_view tick_type, std::int32_t number_of_ticks,
                             bool ignore_size);
std::string cancel_tick_by_tick(std::int32_t request_id);
std::string req_mkt_data(std::int32_t request_id, const Contract& contract,
                         std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot);
std::string cancel_mkt_data(std::int32_t request_id);

// Reassembles frames from reads of any size. A frame body stays valid until the next
// append().
class FrameReader {
 public:
  void append(std::string_view bytes);
  // The next whole frame's body, nothing while it is incomplete, or an error for a
  // length beyond MAX_FRAME_LENGTH.
  std::expected<std::optional<std::string_view>, Error> next();
  // Whether bytes of an unfinished frame are held.
  bool holds_partial_frame() const { return start_ < buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// The fields of a body; every field, the last included, ends in a NUL.
std::expected<std::vector<std::string_view>, Error> split_fields(std::string_view body);

struct VersionReply {
  std::int32_t version;
  std::string time;
};
std::expected<VersionReply, Error> decode_version_reply(std::string_view body);

// `id` is the request id, or -1 for the connection.
struct ErrorMessage {
  std::int32_t id;
  std::int32_t code;
  std::string message;
};
struct NextValidId {
  std::int64_t order_id;
};
struct DepthL1 {
  std::int32_t request_id;
  DepthRowL1 row;
};
struct DepthL2 {
  std::int32_t request_id;
  DepthRowL2 row;
};
// A tick-by-tick message of type Last or AllLast; the other types are Skipped.
struct TickByTickTrade {
  std::int32_t request_id;
  Trade trade;
};
struct TickSizeMessage {
  std::int32_t request_id;
  SizeTick tick;
};
struct TickStringMessage {
  std::int32_t request_id;
  StringTick tick;
};
struct ContractData {
  std::int32_t request_id;
  ContractDetails details;
};
struct ContractDataEnd {
  std::int32_t request_id;
};
// A message the client does not read: an unknown id, or a kind it has no use for.
struct Skipped {
  std::int32_t message_id;
};

using ServerMessage =
    std::variant<ErrorMessage, NextValidId, DepthL1, DepthL2, TickByTickTrade, TickSizeMessage,
                 TickStringMessage, ContractData, ContractDataEnd, Skipped>;

// A frame whose content could not be read: why, and the request it concerns once that
// id was read (none for the connection's own messages, id -1).
struct Unreadable {
  Error error;
  std::optional<std::int32_t> request_id;
};

// Decodes one frame body by the layouts of SERVER_VERSION; a known message with missing
// or unreadable fields is Unreadable.
std::expected<ServerMessage, Unreadable> decode(std::string_view body);

// The gateway reset a depth request's rows: the book is to be emptied, rows follow.
inline constexpr std::int32_t DEPTH_RESET_CODE = 317;

// Whether a gateway error about a request ends it. Informational codes leave it
// running, and so does the depth reset.
bool ends_request(std::int32_t code);

}  // namespace orvane::tws::wire
