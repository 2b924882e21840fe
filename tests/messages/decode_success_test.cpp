/*
 * Checks that decode_l2_envelope turns well-formed MessagePack envelopes into the expected
 * L2Envelope. It covers every message kind, any entry order, defaults for optional fields left
 * out, each accepted numeric encoding, bin and numbered tags and keys, ignored unknown entries and
 * trailing bytes, and nesting up to the depth budget. Payloads come either from nlohmann's
 * to_msgpack, an encoder independent of the decoder, or from Pack and the envelope fixtures when a
 * test needs one exact byte encoding. Every test decodes through decode_ok, which records a
 * failure but still returns an envelope so the following comparison also runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "messages/decode.hpp"
#include "messages/envelope_fixtures.hpp"
#include "messages/msgpack_writer.hpp"

namespace orvane {
namespace {

using nlohmann::ordered_json;
using testing::deep_entry_envelope;
using testing::depth_envelope;
using testing::luld_envelope;
using testing::Pack;
using testing::snapshot_envelope;

// On a failed decode this records a non-fatal failure with the decoder's message and returns a
// default L2Envelope, so the caller's EXPECT_EQ still reports the mismatch. The streamed text is
// built only when the check fails, so error() is read only on a failed decode.
L2Envelope decode_ok(std::span<const std::uint8_t> payload,
                     std::size_t depth_budget = MSGPACK_DEPTH_LIMIT) {
  // The default budget is MSGPACK_DEPTH_LIMIT; only the nesting test passes a smaller one.
  auto decoded = decode_l2_envelope(payload, depth_budget);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
  return decoded ? std::move(*decoded) : L2Envelope{};
}

// to_msgpack picks its own smallest encodings, so these payloads test the decoder against another
// encoder's choices rather than Pack's.
L2Envelope decode_json(const ordered_json& json) {
  return decode_ok(ordered_json::to_msgpack(json));
}

// This is the message depth_envelope() produces: the exchange entry is left out, so exchange takes
// its default of an empty string.
const L2Message::Depth ABAT_DEPTH{"ABAT", 0, 1, "ask", 3.42, 300, ""};

TEST(DecodeL2Envelope, EveryMessageKindFromAnIndependentEncoderDecodes) {
  struct Case {
    const char* kind;
    ordered_json json;
    L2Envelope expected;
  };
  // The snapshot case mixes both entry forms. Array entries hold position, side, price and size,
  // with an optional fifth value for the exchange; the four-value bid gets an empty exchange.
  const std::vector<Case> cases = {
      {"depth",
       {{"seq", 812},
        {"type", "depth"},
        {"symbol", "ABAT"},
        {"position", 0},
        {"operation", 1},
        {"side", "ask"},
        {"price", 3.42},
        {"size", 300},
        {"exchange", "NSDQ"}},
       {812, {L2Message::Depth{"ABAT", 0, 1, "ask", 3.42, 300, "NSDQ"}}}},
      {"trade",
       {{"seq", 813},
        {"type", "trade"},
        {"symbol", "ABAT"},
        {"time", "14:03:07"},
        {"price", 3.415},
        {"size", 1200},
        {"exchange", "ARCA"}},
       {813, {L2Message::Trade{"ABAT", "14:03:07", 3.415, 1200, "ARCA"}}}},
      {"rt_volume",
       {{"seq", 1},
        {"type", "rt_volume"},
        {"symbol", "ABAT"},
        {"total_volume", 1534200.0},
        {"vwap", 3.3871}},
       {1, {L2Message::RtVolume{"ABAT", 1534200.0, 3.3871}}}},
      {"contract_info",
       {{"seq", 2},
        {"type", "contract_info"},
        {"symbol", "ABAT"},
        {"long_name", "American Battery Technology Co"},
        {"industry", "Industrial"},
        {"category", "Metal-Diversified"}},
       {2,
        {L2Message::ContractInfo{"ABAT", "American Battery Technology Co", "Industrial",
                                 "Metal-Diversified"}}}},
      {"snapshot with both entry forms mixed",
       {{"seq", 3},
        {"type", "snapshot"},
        {"symbol", "ABAT"},
        {"bids",
         {ordered_json::array({0, "bid", 3.41, 500}),
          {{"position", 1},
           {"side", "bid"},
           {"price", 3.40},
           {"size", 100},
           {"exchange", "EDGX"}}}},
        {"asks",
         {{{"position", 0}, {"side", "ask"}, {"price", 3.43}, {"size", 200}, {"exchange", "ARCA"}},
          ordered_json::array({1, "ask", 3.44, 50, "IEX"})}}},
       {3,
        {L2Message::Snapshot{"ABAT",
                             {{0, "bid", 3.41, 500, ""}, {1, "bid", 3.40, 100, "EDGX"}},
                             {{0, "ask", 3.43, 200, "ARCA"}, {1, "ask", 3.44, 50, "IEX"}}}}}},
      {"depth_status",
       {{"seq", 4}, {"type", "depth_status"}, {"symbol", "ABAT"}, {"message", "depth feed stale"}},
       {4, {L2Message::DepthStatus{"ABAT", "depth feed stale"}}}},
      {"luld",
       {{"seq", 5},
        {"type", "luld"},
        {"symbol", "ABAT"},
        {"limit_up", 3.8},
        {"limit_down", 3.1},
        {"indicator", "A"}},
       {5, {L2Message::Luld{"ABAT", 3.8, 3.1, "A"}}}},
  };
  // The kind is streamed so that a failure names the case that broke.
  for (const auto& c : cases)
    EXPECT_EQ(decode_json(c.json), c.expected) << c.kind;
}

TEST(DecodeL2Envelope, TheNineEntryDepthExampleDecodesExactly) {
  // Each value gets a chosen encoding: u16 for seq 812 and size 300, fixint for position and
  // operation, f64 for price.
  Pack example;
  example.map(9)
      .str("seq")
      .u16(812)
      .str("type")
      .str("depth")
      .str("symbol")
      .str("ABAT")
      .str("position")
      .fixint(0)
      .str("operation")
      .fixint(1)
      .str("side")
      .str("ask")
      .str("price")
      .f64(3.42)
      .str("size")
      .u16(300)
      .str("exchange")
      .str("NSDQ");
  const L2Envelope expected{812, {L2Message::Depth{"ABAT", 0, 1, "ask", 3.42, 300, "NSDQ"}}};
  EXPECT_EQ(decode_ok(example), expected);
}

TEST(DecodeL2Envelope, EntriesInAnyOrderDecodeToTheSameEnvelope) {
  const ordered_json in_order = {{"seq", 7},      {"type", "depth"}, {"symbol", "ABAT"},
                                 {"position", 2}, {"operation", 0},  {"side", "bid"},
                                 {"price", 3.39}, {"size", 900},     {"exchange", "NSDQ"}};
  const ordered_json seq_in_between = {{"price", 3.39}, {"size", 900},      {"type", "depth"},
                                       {"position", 2}, {"seq", 7},         {"operation", 0},
                                       {"side", "bid"}, {"symbol", "ABAT"}, {"exchange", "NSDQ"}};
  // Here the tag and seq come after every field, so decoding cannot depend on seeing the message
  // kind before the fields it selects.
  const ordered_json tag_and_seq_last = {
      {"exchange", "NSDQ"}, {"size", 900},   {"symbol", "ABAT"}, {"side", "bid"}, {"price", 3.39},
      {"operation", 0},     {"position", 2}, {"type", "depth"},  {"seq", 7}};
  const L2Envelope expected{7, {L2Message::Depth{"ABAT", 2, 0, "bid", 3.39, 900, "NSDQ"}}};
  EXPECT_EQ(decode_json(in_order), expected);
  EXPECT_EQ(decode_json(seq_in_between), expected);
  EXPECT_EQ(decode_json(tag_and_seq_last), expected);
}

TEST(DecodeL2Envelope, OptionalFieldsLeftOutTakeTheirDefaults) {
  // depth_envelope() has no exchange entry, so the decoded exchange is empty.
  EXPECT_EQ(decode_ok(depth_envelope()), (L2Envelope{1, {ABAT_DEPTH}}));

  // The integer price 1 must decode to the double 1.0, and the trade's missing exchange decodes as
  // empty.
  const auto trade = decode_json({{"seq", 9},
                                  {"type", "trade"},
                                  {"symbol", "ABAT"},
                                  {"time", "t"},
                                  {"price", 1},
                                  {"size", 2}});
  EXPECT_EQ(trade, (L2Envelope{9, {L2Message::Trade{"ABAT", "t", 1.0, 2, ""}}}));

  const L2Envelope no_indicator{1, {L2Message::Luld{"ABAT", 3.8, 3.1, std::nullopt}}};
  EXPECT_EQ(decode_ok(luld_envelope(0)), no_indicator);
  // luld_envelope(1) announces one extra entry, filled here with a nil indicator, which decodes
  // like a missing one, to std::nullopt.
  EXPECT_EQ(decode_ok(luld_envelope(1).str("indicator").nil()), no_indicator);
}

TEST(DecodeL2Envelope, SnapshotEntryArraysOfFourOrFiveValues) {
  Pack four_and_five = snapshot_envelope();
  // A four-value bid array leaves exchange empty. The five-value ask array carries size 9 as a
  // fixint and the exchange "IEX".
  four_and_five.str("bids").array(1).array(4).fixint(0).str("bid").f64(3.41).u16(500);
  four_and_five.str("asks").array(1).array(5).fixint(0).str("ask").f64(3.43).fixint(9).str("IEX");
  const L2Envelope expected{
      1, {L2Message::Snapshot{"ABAT", {{0, "bid", 3.41, 500, ""}}, {{0, "ask", 3.43, 9, "IEX"}}}}};
  EXPECT_EQ(decode_ok(four_and_five), expected);
}

TEST(DecodeL2Envelope, SnapshotWithTwoEmptyListsDecodes) {
  Pack empty = snapshot_envelope();
  // Zero-length arrays give a snapshot with no bids and no asks.
  empty.str("bids").array(0).str("asks").array(0);
  EXPECT_EQ(decode_ok(empty), (L2Envelope{1, {L2Message::Snapshot{"ABAT", {}, {}}}}));
}

// Each case replaces one field of the plain ABAT depth message.
TEST(DecodeL2Envelope, NumbersDecodeFromEveryAcceptedEncoding) {
  struct Case {
    const char* name;
    Pack payload;
    L2Message::Depth expected;
  };
  // Copies ABAT_DEPTH and applies one change, so each case states only the field it alters.
  auto with = [](auto change) {
    L2Message::Depth depth = ABAT_DEPTH;
    change(depth);
    return depth;
  };
  // depth_envelope(1, name) leaves that field out and announces one extra entry, which each case
  // fills with the field in a different encoding. The float 32 case expects
  // static_cast<double>(0.1f), not 0.1, because widening keeps the float's own value. The uint 64
  // and uint 32 cases show that unsigned encodings are accepted while the value fits the signed
  // field. The int 32 minimum is written -2147483647 - 1 because the literal 2147483648 does not
  // fit in an int.
  const Case cases[] = {
      {"price as positive fixint", depth_envelope(1, "price").str("price").fixint(3),
       with([](auto& d) { d.price = 3.0; })},
      {"price as float 32, widened", depth_envelope(1, "price").str("price").f32(0.1f),
       with([](auto& d) { d.price = static_cast<double>(0.1f); })},
      {"price as negative int 64", depth_envelope(1, "price").str("price").i64(-5),
       with([](auto& d) { d.price = -5.0; })},
      {"size at the int 64 minimum",
       depth_envelope(1, "size").str("size").i64(std::numeric_limits<std::int64_t>::min()),
       with([](auto& d) { d.size = std::numeric_limits<std::int64_t>::min(); })},
      {"size at the int 64 maximum as uint 64",
       depth_envelope(1, "size").str("size").u64(9223372036854775807u),
       with([](auto& d) { d.size = std::numeric_limits<std::int64_t>::max(); })},
      {"size zero", depth_envelope(1, "size").str("size").fixint(0),
       with([](auto& d) { d.size = 0; })},
      {"size negative", depth_envelope(1, "size").str("size").fixint(-7),
       with([](auto& d) { d.size = -7; })},
      {"position at the int 32 minimum",
       depth_envelope(1, "position").str("position").i32(-2147483647 - 1),
       with([](auto& d) { d.position = -2147483647 - 1; })},
      {"position at the int 32 maximum as uint 32",
       depth_envelope(1, "position").str("position").u32(2147483647),
       with([](auto& d) { d.position = 2147483647; })},
      {"position as int 64 in range", depth_envelope(1, "position").str("position").i64(-3),
       with([](auto& d) { d.position = -3; })},
      {"operation negative", depth_envelope(1, "operation").str("operation").i8(-1),
       with([](auto& d) { d.operation = -1; })},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_ok(c.payload), (L2Envelope{1, {c.expected}})) << c.name;
}

TEST(DecodeL2Envelope, Float32NaNKeepsItsSignWhenWidened) {
  // A negated quiet NaN written as float 32 must come back as a NaN with the sign bit still set
  // after widening to double.
  const auto decoded = decode_ok(
      depth_envelope(1, "price").str("price").f32(-std::numeric_limits<float>::quiet_NaN()));
  const double price = std::get<L2Message::Depth>(decoded.body.value).price;
  EXPECT_TRUE(std::isnan(price));
  EXPECT_TRUE(std::signbit(price));
}

TEST(DecodeL2Envelope, SequenceNumberTakesTheWholeUnsignedRange) {
  struct Case {
    const char* name;
    Pack seq;
    std::uint64_t expected;
  };
  // The signed encodings int 8 and int 64 are accepted for seq when the value is non-negative, and
  // uint 64 reaches the full range up to 18446744073709551615.
  const Case cases[] = {
      {"int 8 holding 5", Pack().i8(5), 5},
      {"int 64 holding 0", Pack().i64(0), 0},
      {"uint 64 maximum", Pack().u64(18446744073709551615u), 18446744073709551615u},
      {"uint 16", Pack().u16(812), 812},
  };
  for (const auto& c : cases) {
    Pack payload;
    // A four-entry depth_status envelope with the case's encoded seq spliced in as the value of
    // "seq".
    payload.map(4).str("seq").append(c.seq).str("type").str("depth_status");
    payload.str("symbol").str("ABAT").str("message").str("ok");
    EXPECT_EQ(decode_ok(payload).seq, c.expected) << c.name;
  }
}

TEST(DecodeL2Envelope, TagAndKeysMayBeBinOrNumbers) {
  Pack bin_tag;
  // The tag "depth" is written as bin, and the next line writes the key "symbol" as bin too; there
  // is no exchange entry, so the map has 8 entries.
  bin_tag.map(8).str("seq").uint(1).str("type").bin("depth");
  bin_tag.bin("symbol").str("ABAT").str("position").fixint(0).str("operation").fixint(1);
  bin_tag.str("side").str("ask").str("price").f64(3.42).str("size").uint(300);
  EXPECT_EQ(decode_ok(bin_tag), (L2Envelope{1, {ABAT_DEPTH}})) << "bin tag and bin key";

  Pack index_tag;
  // A numeric tag picks the kind by index: here the fixint 4 names the snapshot.
  index_tag.map(5).str("seq").uint(1).str("type").fixint(4).str("symbol").str("ABAT");
  index_tag.str("bids").array(0).str("asks").array(0);
  EXPECT_EQ(decode_ok(index_tag), (L2Envelope{1, {L2Message::Snapshot{"ABAT", {}, {}}}}))
      << "positive fixint 4 names the snapshot";

  Pack uint64_tag;
  // The u64 tag 5 names depth_status. Numeric keys index the message's fields in order, so the u8
  // key 0 sets symbol and the fixint key 1 sets message.
  uint64_tag.map(4).str("seq").uint(1).str("type").u64(5).u8(0).str("ABAT").uint(1).str("x");
  EXPECT_EQ(decode_ok(uint64_tag), (L2Envelope{1, {L2Message::DepthStatus{"ABAT", "x"}}}))
      << "uint 64 tag index, uint 8 key 0 and fixint key 1";

  // Symbol is left out and two extra entries are announced. Key 0 supplies the symbol, and key 9,
  // past the depth message's seven fields, is skipped with its text value.
  Pack numbered = depth_envelope(2, "symbol");
  numbered.fixint(0).str("ABAT").fixint(9).str("ignored: field 9 of 7");
  EXPECT_EQ(decode_ok(numbered), (L2Envelope{1, {ABAT_DEPTH}}))
      << "key 0 sets symbol, key 9 ignored";

  // A nil would fail as any field's value, so taking either key for one shows.
  Pack one_past_the_fields = depth_envelope(1);
  one_past_the_fields.fixint(7).nil();
  EXPECT_EQ(decode_ok(one_past_the_fields), (L2Envelope{1, {ABAT_DEPTH}}))
      << "key 7 of a depth message's 7 fields ignored";

  Pack entry_key_past_the_fields = snapshot_envelope();
  // The entry map uses keys 0 to 3 for position, side, price and size. On the next line, key 5,
  // one past the entry's five fields, holds a nil that would fail if it were taken as a field.
  entry_key_past_the_fields.str("bids").array(1).map(5).fixint(0).fixint(0).fixint(1).str("bid");
  entry_key_past_the_fields.fixint(2).f64(3.41).fixint(3).fixint(5).fixint(5).nil();
  entry_key_past_the_fields.str("asks").array(0);
  EXPECT_EQ(decode_ok(entry_key_past_the_fields),
            (L2Envelope{1, {L2Message::Snapshot{"ABAT", {{0, "bid", 3.41, 5, ""}}, {}}}}))
      << "key 5 of a snapshot entry's 5 fields ignored";

  Pack bin_text = depth_envelope(1);
  // depth_envelope(1) leaves room for one entry: an exchange given as bin instead of str.
  bin_text.str("exchange").bin("NSDQ");
  L2Message::Depth with_exchange = ABAT_DEPTH;
  with_exchange.exchange = "NSDQ";
  EXPECT_EQ(decode_ok(bin_text), (L2Envelope{1, {with_exchange}})) << "text field as bin";
}

// depth_envelope(5) announces five extra entries, each with a name the decoder does not know.
TEST(DecodeL2Envelope, UnknownEntriesAreIgnoredWhateverWellFormedValueTheyHold) {
  Pack with_unknown = depth_envelope(5);
  // The "venue" value nests a two-entry map holding an array of nil and a float 32, plus a fixint
  // key whose value is an empty map.
  with_unknown.str("venue").map(2).str("a").array(2).nil().f32(1.5f).fixint(-1).map(0);
  with_unknown.str("ts").raw({0xd7, 0xff, 0, 0, 0, 0, 0, 0, 0, 0});  // timestamp ext
  with_unknown.str("raw").bin(std::string("\x00\xff", 2));
  with_unknown.str("bad_text").raw({0xa1, 0xff});  // invalid UTF-8, never converted
  with_unknown.str("Side").nil();                  // field names are case-sensitive
  EXPECT_EQ(decode_ok(with_unknown), (L2Envelope{1, {ABAT_DEPTH}}));
}

TEST(DecodeL2Envelope, BytesAfterTheEnvelopeAreNotLookedAt) {
  // The trailing bytes do not form a valid value, so success shows that decoding stops once the
  // envelope map is complete.
  Pack trailing = depth_envelope();
  trailing.raw({0xc1, 0xff, 0x00});
  EXPECT_EQ(decode_ok(trailing), (L2Envelope{1, {ABAT_DEPTH}}));
}

TEST(DecodeL2Envelope, NestingUpToTheLastLevelOfTheBudgetDecodes) {
  // By the fixture's count, 1021 wrapping arrays put the innermost empty array at level 1021 + 2 =
  // 1023.
  EXPECT_EQ(decode_ok(deep_entry_envelope(1021, Pack().array(0))), (L2Envelope{1, {ABAT_DEPTH}}))
      << "array at level 1023";
  // The same depth again, with an ext value innermost instead of an array.
  EXPECT_EQ(decode_ok(deep_entry_envelope(1021, Pack().raw({0xd4, 0, 0}))),
            (L2Envelope{1, {ABAT_DEPTH}}))
      << "ext at level 1023";
  // An explicit budget of 3 with no wrapping arrays checks the same edge with a small count.
  EXPECT_EQ(decode_ok(deep_entry_envelope(0, Pack().array(0)), 3), (L2Envelope{1, {ABAT_DEPTH}}))
      << "array at the last level of a budget of 3";
}

}  // namespace
}  // namespace orvane
