#include "messages/field_values.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "messages/decode_errors.hpp"
#include "messages/msgpack_reader.hpp"
#include "messages/record_schema.hpp"
#include "messages/utf8.hpp"

namespace orvane::l2_wire {
namespace {

using msgpack::Kind;
using msgpack::Value;

// Names of the number types in "invalid type" and "invalid value" errors.
constexpr std::string_view I32_NAME = "i32";
constexpr std::string_view I64_NAME = "i64";
constexpr std::string_view F64_NAME = "f64";
constexpr std::string_view TEXT_NAME = "a string";
constexpr std::string_view LIST_NAME = "a sequence";
constexpr std::string_view SNAPSHOT_ENTRY_NAME = "struct SnapshotEntry";

using SnapshotEntryBuilder = RecordBuilder<SnapshotEntry>;
constexpr std::size_t SNAPSHOT_ENTRY_FIELDS = SnapshotEntryBuilder::field_count;
// Fields an array form must hold: all but the trailing exchange.
constexpr std::size_t SNAPSHOT_ENTRY_REQUIRED_FIELDS = SNAPSHOT_ENTRY_FIELDS - 1;

std::expected<SnapshotEntry, DecodeError> decode_entry_map(const Value& map) {
  SnapshotEntryBuilder builder;
  auto reader = msgpack::Reader::elements_of(map);
  for (std::uint32_t i = 0; i < map.count; ++i) {
    const auto key = reader.read_value(msgpack::NO_DEPTH_LIMIT);
    if (!key)
      return std::unexpected(key.error());
    const auto value = reader.read_value(msgpack::NO_DEPTH_LIMIT);
    if (!value)
      return std::unexpected(value.error());
    const auto added = builder.add_entry(*key, *value);
    if (!added)
      return std::unexpected(added.error());
  }
  return std::move(builder).finish();
}

// Read by position; a missing element is reported only once the ones before it have
// been converted.
std::expected<SnapshotEntry, DecodeError> decode_entry_array(const Value& array) {
  SnapshotEntryBuilder builder;
  auto reader = msgpack::Reader::elements_of(array);
  const std::size_t converted = std::min<std::size_t>(array.count, SNAPSHOT_ENTRY_FIELDS);
  for (std::size_t field = 0; field < converted; ++field) {
    const auto element = reader.read_value(msgpack::NO_DEPTH_LIMIT);
    if (!element)
      return std::unexpected(element.error());
    const auto added = builder.set(field, *element);
    if (!added)
      return std::unexpected(added.error());
  }
  if (array.count < SNAPSHOT_ENTRY_REQUIRED_FIELDS) {
    return msgpack::invalid_length(array.count, std::string(SNAPSHOT_ENTRY_NAME) + " with " +
                                                    std::to_string(SNAPSHOT_ENTRY_FIELDS) +
                                                    " elements");
  }
  if (array.count > SNAPSHOT_ENTRY_FIELDS) {
    return msgpack::invalid_length(array.count,
                                   std::to_string(SNAPSHOT_ENTRY_FIELDS) + " elements in sequence");
  }
  return std::move(builder).finish();
}

std::expected<SnapshotEntry, DecodeError> decode_snapshot_entry(const Value& element) {
  if (element.kind == Kind::map)
    return decode_entry_map(element);
  if (element.kind == Kind::array)
    return decode_entry_array(element);
  return msgpack::invalid_type(element, SNAPSHOT_ENTRY_NAME);
}

}  // namespace

Conversion convert(const Value& value, std::int32_t& field) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  if (value.is_unsigned()) {
    if (value.unsigned_int > static_cast<std::uint64_t>(high)) {
      return msgpack::invalid_value(value, I32_NAME);
    }
    field = static_cast<std::int32_t>(value.unsigned_int);
    return {};
  }
  if (value.is_signed()) {
    if (value.signed_int < low || value.signed_int > high) {
      return msgpack::invalid_value(value, I32_NAME);
    }
    field = static_cast<std::int32_t>(value.signed_int);
    return {};
  }
  return msgpack::invalid_type(value, I32_NAME);
}

Conversion convert(const Value& value, std::int64_t& field) {
  if (value.is_unsigned()) {
    if (value.unsigned_int > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return msgpack::invalid_value(value, I64_NAME);
    }
    field = static_cast<std::int64_t>(value.unsigned_int);
    return {};
  }
  if (value.is_signed()) {
    field = value.signed_int;
    return {};
  }
  return msgpack::invalid_type(value, I64_NAME);
}

Conversion convert(const Value& value, double& field) {
  if (value.is_float()) {
    field = value.number;
  } else if (value.is_unsigned()) {
    field = static_cast<double>(value.unsigned_int);
  } else if (value.is_signed()) {
    field = static_cast<double>(value.signed_int);
  } else {
    return msgpack::invalid_type(value, F64_NAME);
  }
  return {};
}

Conversion convert(const Value& value, std::string& field) {
  if (!value.is_str_or_bin())
    return msgpack::invalid_type(value, TEXT_NAME);
  if (!utf8::is_valid(value.bytes()))
    return msgpack::invalid_value(value, TEXT_NAME);
  field.assign(value.bytes());
  return {};
}

Conversion convert(const Value& value, std::optional<std::string>& field) {
  if (value.kind == Kind::nil) {
    field.reset();
    return {};
  }
  std::string text;
  const auto converted = convert(value, text);
  if (!converted)
    return converted;
  field = std::move(text);
  return {};
}

Conversion convert(const Value& value, std::vector<SnapshotEntry>& field) {
  if (value.kind != Kind::array)
    return msgpack::invalid_type(value, LIST_NAME);
  field.reserve(msgpack::reservable<SnapshotEntry>(value.count));
  auto reader = msgpack::Reader::elements_of(value);
  for (std::uint32_t i = 0; i < value.count; ++i) {
    const auto element = reader.read_value(msgpack::NO_DEPTH_LIMIT);
    if (!element)
      return std::unexpected(element.error());
    auto entry = decode_snapshot_entry(*element);
    if (!entry)
      return std::unexpected(std::move(entry.error()));
    field.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace orvane::l2_wire
