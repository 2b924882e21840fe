#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "messages/decode_errors.hpp"
#include "messages/field_values.hpp"
#include "messages/l2_message.hpp"
#include "messages/msgpack_value.hpp"

// Field names, field order and presence of the relay's records, and the building of a
// record from its entries.
namespace orvane::l2_wire {

// The "type" tags, in the index order of L2Message's variants.
constexpr std::array<std::string_view, 7> MESSAGE_TAGS = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
static_assert(MESSAGE_TAGS.size() == std::variant_size_v<decltype(L2Message::value)>);

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  bool required;
};

template <class Record, class Member>
constexpr Field<Record, Member> required_field(std::string_view name, Member Record::*member) {
  return {name, member, true};
}

// Left out, the field keeps its default: an empty text, or no indicator.
template <class Record, class Member>
constexpr Field<Record, Member> optional_field(std::string_view name, Member Record::*member) {
  return {name, member, false};
}

// The fields of each record in declaration order: on the wire a field may be
// addressed by its number in this order.
template <class Record>
struct RecordSchema;

template <>
struct RecordSchema<L2Message::Depth> {
  using R = L2Message::Depth;
  static constexpr auto fields = std::tuple{
      required_field("symbol", &R::symbol),       required_field("position", &R::position),
      required_field("operation", &R::operation), required_field("side", &R::side),
      required_field("price", &R::price),         required_field("size", &R::size),
      optional_field("exchange", &R::exchange)};
};

template <>
struct RecordSchema<L2Message::Trade> {
  using R = L2Message::Trade;
  static constexpr auto fields =
      std::tuple{required_field("symbol", &R::symbol), required_field("time", &R::time),
                 required_field("price", &R::price), required_field("size", &R::size),
                 optional_field("exchange", &R::exchange)};
};

template <>
struct RecordSchema<L2Message::RtVolume> {
  using R = L2Message::RtVolume;
  static constexpr auto fields = std::tuple{required_field("symbol", &R::symbol),
                                            required_field("total_volume", &R::total_volume),
                                            required_field("vwap", &R::vwap)};
};

template <>
struct RecordSchema<L2Message::ContractInfo> {
  using R = L2Message::ContractInfo;
  static constexpr auto fields = std::tuple{
      required_field("symbol", &R::symbol), required_field("long_name", &R::long_name),
      required_field("industry", &R::industry), required_field("category", &R::category)};
};

template <>
struct RecordSchema<L2Message::Snapshot> {
  using R = L2Message::Snapshot;
  static constexpr auto fields =
      std::tuple{required_field("symbol", &R::symbol), required_field("bids", &R::bids),
                 required_field("asks", &R::asks)};
};

template <>
struct RecordSchema<L2Message::DepthStatus> {
  using R = L2Message::DepthStatus;
  static constexpr auto fields =
      std::tuple{required_field("symbol", &R::symbol), required_field("message", &R::message)};
};

template <>
struct RecordSchema<L2Message::Luld> {
  using R = L2Message::Luld;
  static constexpr auto fields = std::tuple{
      required_field("symbol", &R::symbol), required_field("limit_up", &R::limit_up),
      required_field("limit_down", &R::limit_down), optional_field("indicator", &R::indicator)};
};

template <>
struct RecordSchema<SnapshotEntry> {
  using R = SnapshotEntry;
  static constexpr auto fields =
      std::tuple{required_field("position", &R::position), required_field("side", &R::side),
                 required_field("price", &R::price), required_field("size", &R::size),
                 optional_field("exchange", &R::exchange)};
};

// Fills one record in place from its entries: each key names a field (or nothing), each
// field may be given once, and the required ones must all be there at the end.
template <class Record>
class RecordBuilder {
  static constexpr auto& fields = RecordSchema<Record>::fields;

 public:
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(fields)>>;

  explicit RecordBuilder(Record& record) : record_(record) {}

  // Each field takes one value, converted by the field's type.
  Conversion set(std::size_t field, const msgpack::Value& value) {
    const auto bit = std::uint32_t{1} << field;
    if ((present_ & bit) != 0)
      return msgpack::duplicate_field(names[field]);
    present_ |= bit;
    return setters[field](record_, value);
  }

  // One entry of a map: unknown keys are ignored with their values unchecked.
  Conversion add_entry(const msgpack::Value& key, const msgpack::Value& value) {
    if (!can_name_field(key))
      return msgpack::invalid_type(key, "field identifier");
    const auto field = field_named(key);
    if (!field)
      return {};
    return set(*field, value);
  }

  // The first required field without a value, in declaration order, is missing.
  Conversion finish() const {
    for (std::size_t i = 0; i < field_count; ++i) {
      if ((present_ & std::uint32_t{1} << i) == 0 && required[i]) {
        return msgpack::missing_field(names[i]);
      }
    }
    return {};
  }

 private:
  // Only a str, bin, positive fixint, uint 8 or uint 64 key can name a field; every
  // other kind is refused.
  static bool can_name_field(const msgpack::Value& key) {
    return key.is_str_or_bin() || key.kind == msgpack::Kind::uint8 ||
           key.kind == msgpack::Kind::uint64;
  }

  // The field a key names by name or number; none for a key that is ignored.
  static std::optional<std::size_t> field_named(const msgpack::Value& key) {
    if (key.is_str_or_bin()) {
      for (std::size_t i = 0; i < field_count; ++i) {
        if (names[i] == key.bytes())
          return i;
      }
      return std::nullopt;
    }
    if (key.unsigned_int < field_count)
      return static_cast<std::size_t>(key.unsigned_int);
    return std::nullopt;
  }

  static constexpr auto names = std::apply(
      [](const auto&... field) { return std::array<std::string_view, field_count>{field.name...}; },
      fields);
  static constexpr auto required = std::apply(
      [](const auto&... field) { return std::array<bool, field_count>{field.required...}; },
      fields);

  using Setter = Conversion (*)(Record&, const msgpack::Value&);
  static constexpr auto setters = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Setter, field_count>{[](Record& record, const msgpack::Value& value) {
      return convert(value, record.*std::get<I>(fields).member);
    }...};
  }
  (std::make_index_sequence<field_count>{});

  Record& record_;
  std::uint32_t present_ = 0;  // one bit per field that has a value
};

}  // namespace orvane::l2_wire
