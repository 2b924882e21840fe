#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "messages/decode.hpp"
#include "messages/l2_message.hpp"
#include "messages/msgpack_value.hpp"

// The conversion of one entry's value into a record field, by the field's type.
namespace orvane::l2_wire {

using Conversion = std::expected<void, DecodeError>;

Conversion convert(const msgpack::Value& value, std::int32_t& field);
Conversion convert(const msgpack::Value& value, std::int64_t& field);
Conversion convert(const msgpack::Value& value, double& field);
Conversion convert(const msgpack::Value& value, std::string& field);
Conversion convert(const msgpack::Value& value, std::optional<std::string>& field);
Conversion convert(const msgpack::Value& value, std::vector<SnapshotEntry>& field);

}  // namespace orvane::l2_wire
