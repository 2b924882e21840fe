#include "messages/decode.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "messages/decode_errors.hpp"
#include "messages/msgpack_reader.hpp"
#include "messages/record_schema.hpp"
#include "text/utf8.hpp"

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

  // Where the next entry is read; it counts once kept.
  Entry& next() {
    if (in_place_)
      return stored_[size_];
    if (spilled_.size() == size_)
      spilled_.emplace_back();
    return spilled_[size_];
  }
  void keep() { ++size_; }

  std::span<const Entry> view() const {
    return {in_place_ ? stored_.data() : spilled_.data(), size_};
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

bool is_one_of(std::optional<Kind> kind, std::initializer_list<Kind> kinds) {
  unsigned set = 0;
  for (const Kind member : kinds)
    set |= 1u << static_cast<unsigned>(member);
  return kind && (set >> static_cast<unsigned>(*kind) & 1u) != 0;
}

// The entry count of the envelope map, or the error for any other first value. The
// header is read whole first, so that one cut off reports the read fault; an array or
// ext is then rejected by its kind, unentered.
std::expected<std::uint32_t, DecodeError> read_envelope_header(msgpack::Reader& reader,
                                                               std::size_t depth_budget) {
  Value header;
  if (const auto read = reader.read_header_without_ext_content(header); !read) {
    return msgpack::read_failure(read.error());
  }
  if (header.kind == Kind::map) {
    if (!msgpack::can_enter(depth_budget))
      return msgpack::depth_limit_exceeded();
    return header.count;
  }
  if (header.kind == Kind::str) {
    if (const auto fault = utf8::find_fault(header.bytes())) {
      return msgpack::invalid_utf8_text(*fault);
    }
  }
  return msgpack::invalid_type(header, ENVELOPE_NAME);
}

// A key is read without descending into it: containers cannot be keys.
std::expected<void, DecodeError> read_envelope_key(msgpack::Reader& reader, Value& key) {
  if (const auto read = reader.read_header_without_ext_content(key); !read) {
    return msgpack::read_failure(read.error());
  }
  if (key.is_container() || key.kind == Kind::ext) {
    return msgpack::invalid_type(key, "field identifier");
  }
  return {};
}

std::expected<std::uint64_t, DecodeError> read_sequence_number(msgpack::Reader& reader) {
  const auto marker = reader.peek_marker();
  if (!marker)
    return msgpack::read_failure(marker.error());
  const auto kind = msgpack::kind_of_marker(*marker);
  if (is_one_of(kind, {Kind::str, Kind::bin, Kind::array, Kind::map, Kind::ext})) {
    return msgpack::wrong_marker(*marker);
  }
  Value value;
  if (const auto read = reader.read_header(value); !read) {
    return msgpack::read_failure(read.error());
  }
  if (value.is_unsigned())
    return value.unsigned_int;
  if (value.is_signed()) {
    if (value.signed_int < 0)
      return msgpack::invalid_value(value, SEQ_TYPE_NAME);
    return static_cast<std::uint64_t>(value.signed_int);
  }
  return msgpack::invalid_type(value, SEQ_TYPE_NAME);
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
using BodyDecoding = std::expected<void, DecodeError>;

// Fills the message in place with the variant's fields from every entry but the tag.
template <std::size_t Index>
BodyDecoding decode_body(std::span<const Entry> entries, std::size_t tag_position,
                         L2Message& message) {
  // A fresh message already holds a value-initialised first variant.
  auto& record = message.value.index() == Index ? std::get<Index>(message.value)
                                                : message.value.emplace<Index>();
  l2_wire::RecordBuilder builder(record);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == tag_position)
      continue;
    const auto added = builder.add_entry(entries[i].key, entries[i].value);
    if (!added)
      return added;
  }
  return builder.finish();
}

constexpr auto body_decoders = []<std::size_t... Index>(std::index_sequence<Index...>) {
  return std::array{&decode_body<Index>...};
}
(std::make_index_sequence<std::variant_size_v<Body>>{});

// The whole map is read first, "seq" at once and every other entry as a checked generic
// value; only then the tag, and then the variant's fields. Faults of the bytes therefore
// come before faults of the schema, whatever their place in the map.
std::expected<void, DecodeError> decode_into(std::span<const std::uint8_t> payload,
                                             std::size_t depth_budget, L2Envelope& envelope) {
  msgpack::Reader reader(payload);
  const auto count = read_envelope_header(reader, depth_budget);
  if (!count)
    return std::unexpected(count.error());

  EnvelopeEntries entries(*count);
  std::optional<std::uint64_t> seq;
  for (std::uint32_t i = 0; i < *count; ++i) {
    Entry& entry = entries.next();
    const auto key = read_envelope_key(reader, entry.key);
    if (!key)
      return std::unexpected(key.error());
    if (is_key(entry.key, SEQ_KEY)) {
      if (seq)
        return msgpack::duplicate_field(SEQ_KEY);
      const auto number = read_sequence_number(reader);
      if (!number)
        return std::unexpected(number.error());
      seq = *number;
      continue;
    }
    if (const auto read = reader.read_value(entry.value, depth_budget - 1); !read) {
      return msgpack::read_failure(read.error());
    }
    entries.keep();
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

  envelope.seq = *seq;
  return body_decoders[variant](stored, *tag_position, envelope.body);
}

}  // namespace

// Decoded in place, so that the envelope is not moved on its way out.
std::expected<L2Envelope, DecodeError> decode_l2_envelope(std::span<const std::uint8_t> payload,
                                                          std::size_t depth_budget) {
  std::expected<L2Envelope, DecodeError> result(std::in_place);
  auto decoded = decode_into(payload, depth_budget, *result);
  if (!decoded)
    result = std::unexpected(std::move(decoded.error()));
  return result;
}

}  // namespace orvane
