/*
 * Encodes request frames and decodes server frames for the gateway's wire format, in which each
 * frame is a four-byte big-endian length followed by NUL-terminated text fields. Request builders
 * assemble a field list of message id, optional version, request id, contract fields and tail
 * options, and hand it to frame(). On the read side, FrameReader cuts frame bodies out of the byte
 * stream and split_fields cuts a body into fields. decode then picks a decoder by the leading
 * message id. The decoders read through a FieldCursor, which keeps the first failure and any
 * request id read before it, so one check at the end turns a bad message into an Unreadable.
 */
#include "tws/wire.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text/utf8.hpp"

namespace orvane::tws::wire {

namespace {

// Message ids, both directions.
enum : std::int32_t {
  // Outgoing and incoming ids share numbers, e.g. 9 is REQ_CONTRACT_DATA going out and
  // NEXT_VALID_ID coming in; decode compares only against the incoming group.
  REQ_MKT_DATA = 1,
  CANCEL_MKT_DATA = 2,
  REQ_CONTRACT_DATA = 9,
  REQ_MKT_DEPTH = 10,
  CANCEL_MKT_DEPTH = 11,
  START_API = 71,
  REQ_TICK_BY_TICK = 97,
  CANCEL_TICK_BY_TICK = 98,

  TICK_SIZE = 2,
  ERR_MSG = 4,
  NEXT_VALID_ID = 9,
  CONTRACT_DATA = 10,
  MARKET_DEPTH = 12,
  MARKET_DEPTH_L2 = 13,
  TICK_STRING = 46,
  CONTRACT_DATA_END = 52,
  TICK_BY_TICK = 99,
};

// Only these two tick types become trades; decode_tick_by_tick turns any other type into Skipped
// before reading further fields.
enum : std::int32_t { TICK_BY_TICK_LAST = 1, TICK_BY_TICK_ALL_LAST = 2 };

// A field of the peer's shown in an error text: on one line, printable, and short.
std::string shown(std::string_view field) {
  // For example, "ab\ncd" shows as "ab\x0acd". A 50-byte field shows its first 40 bytes and then
  // "...", so escaping can make the result longer than 40.
  constexpr std::size_t SHOWN_BYTES = 40;
  std::string out;
  for (const unsigned char byte : field.substr(0, SHOWN_BYTES)) {
    if (byte >= 0x20 && byte < 0x7F)
      out += static_cast<char>(byte);
    else
      out += fmt::format("\\x{:02x}", byte);
  }
  if (field.size() > SHOWN_BYTES)
    out += "...";
  return out;
}

std::string decimal(std::int64_t value) {
  return fmt::format("{}", value);
}

std::string flag(bool value) {
  return value ? "1" : "0";
}

// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier,
// exchange, primaryExchange, currency, localSymbol, tradingClass; unset ones empty.
void append_contract(std::vector<std::string>& fields, const Contract& contract) {
  // Twelve fields always go out: conId and the expiry, strike, right, multiplier, localSymbol and
  // tradingClass positions are empty, and only five Contract members are filled.
  fields.insert(fields.end(),
                {"", contract.symbol, contract.sec_type, "", "", "", "", contract.exchange,
                 contract.primary_exchange, contract.currency, "", ""});
}

// The fields are laid out as head, then the twelve contract fields, then tail, which is the layout
// every contract request here uses.
std::string request_frame(std::initializer_list<std::string> head, const Contract& contract,
                          std::initializer_list<std::string> tail) {
  std::vector<std::string> fields(head);
  append_contract(fields, contract);
  fields.insert(fields.end(), tail);
  return frame(fields);
}

// Reads the fields of one message in order and keeps the first failure, so a decoder
// reads straight through and checks once at the end.
class FieldCursor {
 public:
  // next_ starts at 1 because field 0, the message id, has already been parsed by decode.
  FieldCursor(std::vector<std::string_view> fields, std::int32_t message_id)
      : fields_(std::move(fields)), message_id_(message_id), next_(1) {}

  std::string_view text() {
    // Reading past the end records the failure and returns an empty view. Later reads fail too,
    // but only the first failure is kept, so decoders never check halfway.
    if (next_ >= fields_.size()) {
      fail("is missing fields");
      return {};
    }
    return fields_[next_++];
  }
  void skip(std::size_t count = 1) {
    for (std::size_t i = 0; i < count; ++i)
      text();
  }
  // Empty integer fields read as 0, as unset ones are sent.
  template <class Int>
  Int integer() {
    // Trailing characters, e.g. "12x", or a value out of range for Int, record a failure; the
    // returned value is then of no use, since decode discards the whole message.
    const auto field = text();
    Int value = 0;
    if (field.empty())
      return value;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size())
      fail(fmt::format("has an unreadable integer '{}'", shown(field)));
    return value;
  }
  std::int32_t int32() { return integer<std::int32_t>(); }
  // The id of the request a message concerns; kept when it reads well, so that a failure
  // later in the message can still be told to that request.
  std::int32_t request_id() {
    // A negative id is not kept, so a failure in a message with a negative id stays unattached to
    // any request.
    const auto id = int32();
    if (!error_ && id >= 0)
      request_id_ = id;
    return id;
  }
  // Any non-zero integer reads as true, and an empty field as false.
  bool boolean() { return int32() != 0; }
  // An empty price reads as 0.
  double price() {
    const auto value = number();
    return value ? *value : 0.0;
  }
  // An empty size and the max double both mean unset, which reads as NaN.
  double size() {
    const auto value = number();
    // Both the empty field and the exact max double become NaN, so callers test for unset with
    // isnan.
    if (!value || *value == std::numeric_limits<double>::max())
      return std::numeric_limits<double>::quiet_NaN();
    return *value;
  }

  void fail(std::string what) {
    // The text includes the message id, e.g. "TWS message 12 is missing fields".
    if (!error_)
      error_ = Error(fmt::format("TWS message {} {}", message_id_, what));
  }
  const std::optional<Error>& error() const { return error_; }
  std::optional<std::int32_t> known_request_id() const { return request_id_; }

 private:
  std::optional<double> number() {
    const auto field = text();
    if (field.empty())
      return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) {
      fail(fmt::format("has an unreadable number '{}'", shown(field)));
      return std::nullopt;
    }
    return value;
  }

  std::vector<std::string_view> fields_;
  std::int32_t message_id_;
  std::size_t next_;
  std::optional<Error> error_;
  std::optional<std::int32_t> request_id_;
};

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
    return std::nullopt;
  std::uint32_t value = 0;
  const auto* begin = text.data() + at + 2;
  const auto [end, ec] = std::from_chars(begin, begin + 4, value, 16);
  if (ec != std::errc() || end != begin + 4)
    return std::nullopt;
  return value;
}

// Gateways escape non-ASCII error text as \uXXXX (surrogate pairs for the rest);
// anything that is not a well-formed escape stays as it is.
std::string unescape_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto unit = hex4(text, i);
    if (!unit) {
      out += text[i++];
      continue;
    }
    if (*unit >= 0xD800 && *unit < 0xDC00) {
      const auto low = hex4(text, i + 6);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        utf8::append(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        i += 12;
        continue;
      }
    }
    // A lone surrogate is not a valid code point. Only its backslash is copied here, and the
    // remaining bytes are then copied one by one as plain text.
    if (*unit >= 0xD800 && *unit < 0xE000) {
      out += text[i++];
      continue;
    }
    utf8::append(out, *unit);
    i += 6;
  }
  return out;
}

ServerMessage decode_error(FieldCursor& in) {
  in.skip();  // version
  ErrorMessage message;
  // A negative id marks a message about no request, and the connection logs such messages as
  // notices.
  message.id = in.request_id();
  message.code = in.int32();
  message.message = unescape_error_text(in.text());
  in.skip();  // advancedOrderRejectJson
  return message;
}

ServerMessage decode_depth(FieldCursor& in, bool level_2) {
  in.skip();  // version
  const auto request_id = in.request_id();
  const auto position = in.int32();
  // Level 2 rows carry a market maker between position and operation and end with the smart-depth
  // flag. Level 1 rows have neither, so their field order differs.
  auto market_maker = level_2 ? std::string(in.text()) : std::string();
  const auto operation = in.int32();
  const auto side = in.int32();
  const auto price = in.price();
  const auto size = in.size();
  if (!level_2)
    return DepthL1{request_id, {position, operation, side, price, size}};
  return DepthL2{request_id,
                 {position, std::move(market_maker), operation, side, price, size, in.boolean()}};
}

// Unlike the other messages decoded here, tick-by-tick has no version field, so the request id
// follows the message id directly.
ServerMessage decode_tick_by_tick(FieldCursor& in) {
  const auto request_id = in.request_id();
  const auto tick_type = in.int32();
  if (tick_type != TICK_BY_TICK_LAST && tick_type != TICK_BY_TICK_ALL_LAST)
    return Skipped{TICK_BY_TICK};
  Trade trade;
  // The time is read as 64-bit Unix seconds; an empty field gives the epoch.
  trade.time = std::chrono::sys_seconds(std::chrono::seconds(in.integer<std::int64_t>()));
  trade.price = in.price();
  trade.size = in.size();
  trade.attributes = in.int32();
  trade.exchange = in.text();
  trade.special_conditions = in.text();
  return TickByTickTrade{request_id, std::move(trade)};
}

ServerMessage decode_contract_data(FieldCursor& in) {
  // Contract data is read without a version field; the request id comes first and is kept for
  // error routing.
  ContractData data{in.request_id(), {}};
  auto& d = data.details;
  d.symbol = in.text();
  d.sec_type = in.text();
  in.skip(3);  // lastTradeDateOrContractMonth, strike, right
  d.exchange = in.text();
  d.currency = in.text();
  d.local_symbol = in.text();
  d.market_name = in.text();
  d.trading_class = in.text();
  d.con_id = in.integer<std::int64_t>();
  d.min_tick = in.price();
  in.skip(5);  // multiplier, orderTypes, validExchanges, priceMagnifier, underConId
  d.long_name = in.text();
  d.primary_exchange = in.text();
  in.skip();  // contractMonth
  d.industry = in.text();
  d.category = in.text();
  d.subcategory = in.text();
  d.time_zone_id = in.text();
  in.skip(4);  // tradingHours, liquidHours, evRule, evMultiplier
  // Each counted entry is two fields. A negative count fails the message, and the loop stops at
  // the first missing field, so a large count on a short message ends early.
  const auto sec_ids = in.int32();
  if (sec_ids < 0)
    in.fail("has a negative count");
  for (std::int32_t i = 0; i < sec_ids && !in.error(); ++i)
    in.skip(2);
  // aggGroup, underSymbol, underSecType, marketRuleIds, realExpirationDate
  in.skip(5);
  d.stock_type = in.text();
  in.skip(3);  // minSize, sizeIncrement, suggestedSizeIncrement
  return data;
}

}  // namespace

std::string greeting() {
  // The greeting is "API" and a NUL, then the four-byte big-endian length of VERSION_RANGE, then
  // that text itself.
  std::string bytes("API\0", 4);
  const auto range_length = static_cast<std::uint32_t>(VERSION_RANGE.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes += static_cast<char>((range_length >> shift) & 0xFF);
  bytes += VERSION_RANGE;
  return bytes;
}

std::string frame(const std::vector<std::string>& fields) {
  // Each field counts its NUL. For example, start_api(5) has the fields "71", "2", "5" and "",
  // which give 3 + 2 + 2 + 1 = 8 and a prefix of 00 00 00 08.
  std::size_t length = 0;
  for (const auto& field : fields)
    length += field.size() + 1;
  std::string bytes;
  bytes.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes += static_cast<char>((length >> shift) & 0xFF);
  for (const auto& field : fields) {
    bytes += field;
    bytes += '\0';
  }
  return bytes;
}

std::string start_api(std::int32_t client_id) {
  return frame({decimal(START_API), "2", decimal(client_id), ""});
}

std::string req_contract_details(std::int32_t request_id, const Contract& contract) {
  // includeExpired, secIdType, secId, issuerId
  return request_frame({decimal(REQ_CONTRACT_DATA), "8", decimal(request_id)}, contract,
                       {"", "", "", ""});
}

std::string req_mkt_depth(std::int32_t request_id, const Contract& contract, std::int32_t rows,
                          bool smart_depth) {
  // numRows, isSmartDepth, mktDepthOptions
  return request_frame({decimal(REQ_MKT_DEPTH), "5", decimal(request_id)}, contract,
                       {decimal(rows), flag(smart_depth), ""});
}

std::string cancel_mkt_depth(std::int32_t request_id, bool smart_depth) {
  return frame({decimal(CANCEL_MKT_DEPTH), "1", decimal(request_id), flag(smart_depth)});
}

std::string req_tick_by_tick(std::int32_t request_id, const Contract& contract,
                             std::string_view tick_type, std::int32_t number_of_ticks,
                             bool ignore_size) {
  // Unlike the other requests built here, this frame has no version field after the message id.
  return request_frame({decimal(REQ_TICK_BY_TICK), decimal(request_id)}, contract,
                       {std::string(tick_type), decimal(number_of_ticks), flag(ignore_size)});
}

std::string cancel_tick_by_tick(std::int32_t request_id) {
  return frame({decimal(CANCEL_TICK_BY_TICK), decimal(request_id)});
}

std::string req_mkt_data(std::int32_t request_id, const Contract& contract,
                         std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot) {
  // deltaNeutral, genericTickList, snapshot, regulatorySnapshot, mktDataOptions
  return request_frame(
      {decimal(REQ_MKT_DATA), "11", decimal(request_id)}, contract,
      {"0", std::string(generic_ticks), flag(snapshot), flag(regulatory_snapshot), ""});
}

std::string cancel_mkt_data(std::int32_t request_id) {
  return frame({decimal(CANCEL_MKT_DATA), "1", decimal(request_id)});
}

void FrameReader::append(std::string_view bytes) {
  // Drop what has been handed out before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_ += bytes;
}

std::expected<std::optional<std::string_view>, Error> FrameReader::next() {
  const std::string_view held = std::string_view(buffer_).substr(start_);
  // Fewer than four bytes cannot hold a length, so the reader waits for more; the empty optional
  // means "not yet", not an error.
  if (held.size() < 4)
    return std::nullopt;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i)
    length = (length << 8) | static_cast<unsigned char>(held[i]);
  // The length is checked before the body arrives, so an oversized prefix fails at once instead of
  // buffering up to that size.
  if (length > MAX_FRAME_LENGTH) {
    return std::unexpected(Error(fmt::format("TWS message length {} exceeds the limit of {} bytes",
                                             length, MAX_FRAME_LENGTH)));
  }
  if (held.size() < 4 + length)
    return std::nullopt;
  // start_ moves only past a complete frame, so a partial one stays whole in the buffer for the
  // next call.
  start_ += 4 + length;
  return held.substr(4, length);
}

std::expected<std::vector<std::string_view>, Error> split_fields(std::string_view body) {
  if (body.empty())
    return std::unexpected(Error("TWS message is empty"));
  // Because the body ends with a NUL, find below always finds one, and every field including the
  // last is closed.
  if (body.back() != '\0')
    return std::unexpected(Error("TWS message does not end its last field with a NUL"));
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // "4\0" + "2\0" splits into "4" and "2". Consecutive NULs give empty fields, e.g. "a\0\0" gives
  // "a" and "", which the cursor reads as unset values.
  while (start < body.size()) {
    const auto end = body.find('\0', start);
    fields.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::expected<VersionReply, Error> decode_version_reply(std::string_view body) {
  auto fields = split_fields(body);
  if (!fields)
    return std::unexpected(fields.error());
  std::int32_t version = 0;
  // The first field must be a whole decimal integer. The second, if present, is kept as text, and
  // any further fields are ignored.
  const auto first = (*fields)[0];
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), version);
  if (ec != std::errc() || end != first.data() + first.size() || first.empty())
    return std::unexpected(
        Error(fmt::format("TWS server sent an unreadable version '{}'", shown(first))));
  return VersionReply{version, fields->size() > 1 ? std::string((*fields)[1]) : std::string()};
}

std::expected<ServerMessage, Unreadable> decode(std::string_view body) {
  auto fields = split_fields(body);
  if (!fields)
    return std::unexpected(Unreadable{fields.error(), std::nullopt});
  std::int32_t message_id = 0;
  const auto first = (*fields)[0];
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), message_id);
  if (ec != std::errc() || end != first.data() + first.size() || first.empty())
    return std::unexpected(Unreadable{
        Error(fmt::format("TWS message has an unreadable id '{}'", shown(first))), std::nullopt});

  FieldCursor in(std::move(*fields), message_id);
  // An id with no case here stays Skipped, so unknown message kinds pass through without ending
  // the stream.
  ServerMessage message = Skipped{message_id};
  switch (message_id) {
    case ERR_MSG:
      message = decode_error(in);
      break;
    case NEXT_VALID_ID:
      in.skip();
      message = NextValidId{in.integer<std::int64_t>()};
      break;
    case MARKET_DEPTH:
    case MARKET_DEPTH_L2:
      message = decode_depth(in, message_id == MARKET_DEPTH_L2);
      break;
    case TICK_BY_TICK:
      message = decode_tick_by_tick(in);
      break;
    case TICK_SIZE: {
      in.skip();
      const auto request_id = in.request_id();
      const auto tick_type = in.int32();
      message = TickSizeMessage{request_id, SizeTick{tick_type, in.size()}};
      break;
    }
    case TICK_STRING: {
      in.skip();
      const auto request_id = in.request_id();
      const auto tick_type = in.int32();
      message = TickStringMessage{request_id, StringTick{tick_type, std::string(in.text())}};
      break;
    }
    case CONTRACT_DATA:
      message = decode_contract_data(in);
      break;
    case CONTRACT_DATA_END:
      in.skip();
      message = ContractDataEnd{in.request_id()};
      break;
    default:
      break;
  }
  // Any failure turns the whole message into Unreadable, carrying the request id if it was read
  // well before the failure.
  if (in.error())
    return std::unexpected(Unreadable{*in.error(), in.known_request_id()});
  return message;
}

bool ends_request(std::int32_t code) {
  // Codes 2100 to 2999, 399, 10090, 10167 and DEPTH_RESET_CODE leave the request open, and every
  // other code ends it, so 200 ends a request and 2104 does not.
  const bool informational =
      (code >= 2100 && code <= 2999) || code == 399 || code == 10090 || code == 10167;
  return !informational && code != DEPTH_RESET_CODE;
}

}  // namespace orvane::tws::wire
