#include "messages/decode.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "messages/decode_errors.hpp"
#include "messages/msgpack_reader.hpp"
#include "messages/record_schema.hpp"
#include "messages/utf8.hpp"

namespace orvane {
namespace {

using msgpack::Kind;
using msgpack::Value;

constexpr std::string_view SEQ_KEY = "seq";
constexpr std::string_view TAG_KEY = "type";
constexpr std::string_view SEQ_TYPE_NAME = "u64";
constexpr std::string_view ENVELOPE_NAME = "struct L2Envelope";

struct Entry {
  Value key;
  Value value;
};

// The envelope's entries other than "seq", in map order. A typical envelope fits in
// place, so that decoding it allocates nothing but its texts.
class EnvelopeEntries {
 public:
  static constexpr std::uint32_t IN_PLACE = 16;

  explicit EnvelopeEntries(std::uint32_t announced) : in_place_(announced <= IN_PLACE) {
    if (!in_place_)
      spilled_.reserve(msgpack::reservable<Entry>(announced));
  }

  void push_back(const Entry& entry) {
    if (in_place_) {
      stored_[size_++] = entry;
    } else {
      spilled_.push_back(entry);
    }
  }

  std::span<const Entry> view() const {
    if (in_place_)
      return {stored_.data(), size_};
    return spilled_;
  }

 private:
  bool in_place_;
  std::size_t size_ = 0;
  std::array<Entry, IN_PLACE> stored_;  // left uninitialised until filled
  std::vector<Entry> spilled_;
};

bool is_key(const Value& key, std::string_view name) {
  return key.is_str_or_bin() && key.bytes() == name;
}

// The header of the envelope map, or the error for any other first value.
std::expected<Value, DecodeError> read_envelope_header(msgpack::Reader& reader,
                                                       std::size_t depth_budget) {
  const auto marker = reader.peek_marker();
  if (!marker)
    return std::unexpected(marker.error());
  const auto layout = msgpack::marker_layout(*marker);
  if (layout && (layout->kind == Kind::array || layout->kind == Kind::ext)) {
    Value found{};
    found.kind = layout->kind;
    return msgpack::invalid_type(found, ENVELOPE_NAME);
  }
  auto header = reader.read_header();
  if (!header)
    return header;
  if (header->kind == Kind::map) {
    if (!msgpack::can_enter(depth_budget))
      return msgpack::depth_limit_exceeded();
    return header;
  }
  if (header->kind == Kind::str) {
    if (const auto fault = utf8::find_fault(header->bytes())) {
      return msgpack::invalid_utf8_text(*fault);
    }
  }
  return msgpack::invalid_type(*header, ENVELOPE_NAME);
}

// A key is read without descending into it: containers cannot be keys.
std::expected<Value, DecodeError> read_envelope_key(msgpack::Reader& reader) {
  const auto marker = reader.peek_marker();
  if (!marker)
    return std::unexpected(marker.error());
  const auto layout = msgpack::marker_layout(*marker);
  if (layout &&
      (layout->kind == Kind::map || layout->kind == Kind::array || layout->kind == Kind::ext)) {
    Value found{};
    found.kind = layout->kind;
    return msgpack::invalid_type(found, "field identifier");
  }
  return reader.read_header();
}

std::expected<std::uint64_t, DecodeError> read_sequence_number(msgpack::Reader& reader) {
  const auto marker = reader.peek_marker();
  if (!marker)
    return std::unexpected(marker.error());
  const auto layout = msgpack::marker_layout(*marker);
  if (layout &&
      (layout->kind == Kind::str || layout->kind == Kind::bin || layout->kind == Kind::array ||
       layout->kind == Kind::map || layout->kind == Kind::ext)) {
    return msgpack::wrong_marker(*marker);
  }
  const auto value = reader.read_header();
  if (!value)
    return std::unexpected(value.error());
  if (value->is_unsigned())
    return value->unsigned_int;
  if (value->is_signed()) {
    if (value->signed_int < 0)
      return msgpack::invalid_value(*value, SEQ_TYPE_NAME);
    return static_cast<std::uint64_t>(value->signed_int);
  }
  return msgpack::invalid_type(*value, SEQ_TYPE_NAME);
}

// The variant named by the value of the "type" entry: a tag text or a variant index.
std::expected<std::size_t, DecodeError> variant_index(const Value& tag) {
  constexpr auto& tags = l2_wire::MESSAGE_TAGS;
  switch (tag.kind) {
    case Kind::str:
    case Kind::bin:
      for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == tag.bytes())
          return i;
      }
      return msgpack::unknown_variant(tag.bytes(), tags);
    case Kind::uint8:
    case Kind::uint64:
      if (tag.unsigned_int < tags.size())
        return static_cast<std::size_t>(tag.unsigned_int);
      return msgpack::invalid_value(tag, "variant index 0 <= i < " + std::to_string(tags.size()));
    default:
      return msgpack::invalid_type(tag, "variant identifier");
  }
}

using Body = decltype(L2Message::value);

template <std::size_t Index>
std::expected<L2Message, DecodeError> decode_body(std::span<const Entry> entries,
                                                  std::size_t tag_position) {
  l2_wire::RecordBuilder<std::variant_alternative_t<Index, Body>> builder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == tag_position)
      continue;
    const auto added = builder.add_entry(entries[i].key, entries[i].value);
    if (!added)
      return std::unexpected(added.error());
  }
  auto record = std::move(builder).finish();
  if (!record)
    return std::unexpected(std::move(record.error()));
  return L2Message{Body(std::in_place_index<Index>, std::move(*record))};
}

constexpr auto body_decoders = []<std::size_t... Index>(std::index_sequence<Index...>) {
  return std::array{&decode_body<Index>...};
}
(std::make_index_sequence<std::variant_size_v<Body>>{});

}  // namespace

// The whole map is read first, "seq" at once and every other entry as a checked generic
// value; only then the tag, and then the variant's fields. Faults of the bytes therefore
// come before faults of the schema, whatever their place in the map.
std::expected<L2Envelope, DecodeError> decode_l2_envelope(std::span<const std::uint8_t> payload,
                                                          std::size_t depth_budget) {
  msgpack::Reader reader(payload);
  const auto header = read_envelope_header(reader, depth_budget);
  if (!header)
    return std::unexpected(header.error());

  EnvelopeEntries entries(header->count);
  std::optional<std::uint64_t> seq;
  for (std::uint32_t i = 0; i < header->count; ++i) {
    const auto key = read_envelope_key(reader);
    if (!key)
      return std::unexpected(key.error());
    if (is_key(*key, SEQ_KEY)) {
      if (seq)
        return msgpack::duplicate_field(SEQ_KEY);
      const auto number = read_sequence_number(reader);
      if (!number)
        return std::unexpected(number.error());
      seq = *number;
      continue;
    }
    const auto value = reader.read_value(depth_budget - 1);
    if (!value)
      return std::unexpected(value.error());
    entries.push_back({*key, *value});
  }
  if (!seq)
    return msgpack::missing_field(SEQ_KEY);

  std::optional<std::size_t> tag_position;
  std::size_t variant = 0;
  const auto stored = entries.view();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!is_key(stored[i].key, TAG_KEY))
      continue;
    if (tag_position)
      return msgpack::duplicate_field(TAG_KEY);
    const auto index = variant_index(stored[i].value);
    if (!index)
      return std::unexpected(index.error());
    variant = *index;
    tag_position = i;
  }
  if (!tag_position)
    return msgpack::missing_field(TAG_KEY);

  auto body = body_decoders[variant](stored, *tag_position);
  if (!body)
    return std::unexpected(std::move(body.error()));
  return L2Envelope{*seq, std::move(*body)};
}

}  // namespace orvane
