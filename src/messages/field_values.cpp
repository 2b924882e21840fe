/*
 * Converts decoded MessagePack values into record fields, with one overload per field type. A
 * value of the wrong kind gives an invalid type error; an out-of-range number or a text that is
 * not UTF-8 gives an invalid value error. Snapshot lists are re-read from their already walked
 * bytes, and each element, a map or an array, is filled in place through a RecordBuilder.
 */
#include "messages/field_values.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "messages/decode_errors.hpp"
#include "messages/msgpack_reader.hpp"
#include "messages/record_schema.hpp"
#include "text/utf8.hpp"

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
// Five for SnapshotEntry, so the shortest accepted array below holds four elements.
constexpr std::size_t SNAPSHOT_ENTRY_FIELDS = SnapshotEntryBuilder::field_count;
// Fields an array form must hold: all but the trailing exchange.
constexpr std::size_t SNAPSHOT_ENTRY_REQUIRED_FIELDS = SNAPSHOT_ENTRY_FIELDS - 1;

// Key and value are read whole with no depth limit because the enclosing list was walked under the
// budget already; the builder decides whether the key names a field.
Conversion decode_entry_map(msgpack::Reader& reader, std::uint32_t count,
                            SnapshotEntryBuilder& builder) {
  for (std::uint32_t i = 0; i < count; ++i) {
    Value key;
    if (const auto read = reader.read_value(key, msgpack::NO_DEPTH_LIMIT); !read) {
      return msgpack::read_failure(read.error());
    }
    Value value;
    if (const auto read = reader.read_value(value, msgpack::NO_DEPTH_LIMIT); !read) {
      return msgpack::read_failure(read.error());
    }
    const auto added = builder.add_entry(key, value);
    if (!added)
      return added;
  }
  return {};
}

// By position; a missing element is reported only once the ones before it have been
// converted.
Conversion decode_entry_array(msgpack::Reader& reader, std::uint32_t count,
                              SnapshotEntryBuilder& builder) {
  // Elements beyond the field count are never read, since such an array fails below anyway; e.g.
  // count 7 converts fields 0 to 4 and then reports invalid length.
  const std::size_t converted = std::min<std::size_t>(count, SNAPSHOT_ENTRY_FIELDS);
  for (std::size_t field = 0; field < converted; ++field) {
    Value element;
    if (const auto read = reader.read_value(element, msgpack::NO_DEPTH_LIMIT); !read) {
      return msgpack::read_failure(read.error());
    }
    const auto added = builder.set(field, element);
    if (!added)
      return added;
  }
  // With 4 elements the array passes and exchange keeps its default; with 3 the fourth required
  // field is absent and the error asks for 5 elements.
  if (count < SNAPSHOT_ENTRY_REQUIRED_FIELDS) {
    return msgpack::invalid_length(count, std::string(SNAPSHOT_ENTRY_NAME) + " with " +
                                              std::to_string(SNAPSHOT_ENTRY_FIELDS) + " elements");
  }
  if (count > SNAPSHOT_ENTRY_FIELDS) {
    return msgpack::invalid_length(count,
                                   std::to_string(SNAPSHOT_ENTRY_FIELDS) + " elements in sequence");
  }
  return {};
}

// One element of a snapshot list, converted straight from the list's checked bytes.
Conversion decode_snapshot_entry(msgpack::Reader& reader, SnapshotEntry& entry) {
  Value element;
  // read_header leaves the reader at the first element of a map or array, so the helpers below
  // read exactly that container's contents.
  if (const auto read = reader.read_header(element); !read) {
    return msgpack::read_failure(read.error());
  }
  SnapshotEntryBuilder builder(entry);
  Conversion filled;
  if (element.kind == Kind::map) {
    filled = decode_entry_map(reader, element.count, builder);
  } else if (element.kind == Kind::array) {
    filled = decode_entry_array(reader, element.count, builder);
  } else {
    return msgpack::invalid_type(element, SNAPSHOT_ENTRY_NAME);
  }
  if (!filled)
    return filled;
  return builder.finish();
}

}  // namespace

Conversion convert(const Value& value, std::int32_t& field) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  // A positive fixint reads as uint8, so small positive numbers arrive here; e.g. 3000000000
  // exceeds the int32 maximum and yields invalid value.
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
    // Every signed MessagePack integer fits in int64, so no range check is needed.
    field = value.signed_int;
    return {};
  }
  return msgpack::invalid_type(value, I64_NAME);
}

Conversion convert(const Value& value, double& field) {
  if (value.is_float()) {
    field = value.number;
  } else if (value.is_unsigned()) {
    // Integers are widened; above 2^53 the nearest double is stored, so precision can be lost
    // without an error.
    field = static_cast<double>(value.unsigned_int);
  } else if (value.is_signed()) {
    field = static_cast<double>(value.signed_int);
  } else {
    return msgpack::invalid_type(value, F64_NAME);
  }
  return {};
}

Conversion convert(const Value& value, std::string& field) {
  // Bin is accepted like str; either must hold valid UTF-8 before it is copied.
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
  return convert(value, field.emplace());
}

Conversion convert(const Value& value, std::vector<SnapshotEntry>& field) {
  if (value.kind != Kind::array)
    return msgpack::invalid_type(value, LIST_NAME);
  // The announced count is trusted only up to CONTAINER_RESERVE_LIMIT bytes of entries, so a large
  // count in a short payload cannot force a large allocation.
  field.reserve(msgpack::reservable<SnapshotEntry>(value.count));
  // value must have been read whole by read_value, so that its data and size cover the elements'
  // bytes.
  auto reader = msgpack::Reader::elements_of(value);
  for (std::uint32_t i = 0; i < value.count; ++i) {
    const auto decoded = decode_snapshot_entry(reader, field.emplace_back());
    if (!decoded)
      return decoded;
  }
  return {};
}

}  // namespace orvane::l2_wire
