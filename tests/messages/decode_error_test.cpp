/*
 * Pins the exact error text produced when an L2 envelope is decoded from malformed MessagePack.
 * Each Case pairs a label, a payload built with the Pack writer and the whole expected message.
 * expect_errors runs decode_error_text over each case and names it on mismatch. Fixture helpers
 * such as envelope_start, depth_envelope and snapshot_envelope build partial envelopes that the
 * cases extend with one faulty entry. Besides the wording, the tables fix which fault is reported
 * when a payload holds several.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "messages/decode.hpp"
#include "messages/envelope_fixtures.hpp"
#include "messages/msgpack_writer.hpp"

namespace orvane {
namespace {

using testing::decode_error_text;
using testing::deep_entry_envelope;
using testing::depth_envelope;
using testing::envelope_start;
using testing::luld_envelope;
using testing::Pack;
using testing::snapshot_envelope;

// name only labels the case on mismatch; expected is compared as the full message, not as a
// prefix.
struct Case {
  const char* name;
  Pack payload;
  std::string expected;
};

// Every case is checked even after one fails, so a single run lists all mismatches.
void expect_errors(std::initializer_list<Case> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(decode_error_text(c.payload), c.expected) << c.name;
}

// A two-entry envelope of type "depth" whose seq value is the given bytes, so seq is the only
// field that can be at fault.
Pack with_seq(const Pack& seq) {
  Pack pack;
  pack.map(2).str("seq").append(seq).str("type").str("depth");
  return pack;
}

// A two-entry envelope with seq 1 whose type value is the given bytes, so only the tag can be at
// fault.
Pack with_tag(const Pack& tag) {
  Pack pack;
  pack.map(2).str("seq").uint(1).str("type").append(tag);
  return pack;
}

// Input that ends where a marker byte is due gives this message; a cut fixed-width number or
// length gives CUT_NUMBER, and cut content of an announced length gives CUT_CONTENT.
const std::string END_OF_INPUT = "IO error while reading marker: failed to fill whole buffer";
const std::string CUT_NUMBER = "IO error while reading data: failed to fill whole buffer";
const std::string CUT_CONTENT = "IO error while reading data: unexpected end of file";
// Seven tag names, matching the variant index range 0 <= i < 7 in the tag errors below.
const std::string ALL_TAGS =
    "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";

// Faults in the bytes themselves: a reserved marker, counts or lengths that promise more than the
// payload holds, and container or ext values used as map keys.
TEST(DecodeL2EnvelopeErrors, MalformedOrCutOffBytes) {
  // A map that announces 0xffffffff entries ends with the plain end-of-input message after its one
  // real entry, with no size error first; an array announcing 0xffff elements does the same after
  // its single nil.
  expect_errors({
      {"empty payload", Pack(), END_OF_INPUT},
      {"reserved byte", Pack().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"reserved byte as a value", envelope_start(3, "depth").str("x").raw({0xc1}),
       "wrong msgpack marker Reserved"},
      {"map announcing more entries than it holds", Pack().map(3).str("seq").uint(1), END_OF_INPUT},
      {"map announcing four billion entries", Pack().map(0xffffffff).str("seq").uint(1),
       END_OF_INPUT},
      {"array announcing more elements than it holds",
       envelope_start(3, "depth").str("x").array(0xffff).nil(), END_OF_INPUT},
      {"map 16 length cut off", Pack().raw({0xde, 0x00}), CUT_NUMBER},
      {"uint 16 cut off", Pack().map(2).str("seq").raw({0xcd, 0x03}), CUT_NUMBER},
      {"float 64 cut off", envelope_start(3, "depth").str("x").raw({0xcb, 0, 0}), CUT_NUMBER},
      {"str 16 length cut off", envelope_start(3, "depth").str("x").raw({0xda, 0x00}), CUT_NUMBER},
      {"ext type byte cut off", envelope_start(3, "depth").str("x").raw({0xd4}), CUT_NUMBER},
      {"fixstr key content cut off", Pack().map(1).raw({0xa3, 's', 'e'}), CUT_CONTENT},
      {"bin content cut off", envelope_start(3, "depth").str("x").raw({0xc4, 4, 1, 2}),
       CUT_CONTENT},
      {"fixext content cut off", envelope_start(3, "depth").str("x").raw({0xd6, 1, 0, 0}),
       CUT_CONTENT},
      {"ext 32 content cut off",
       envelope_start(3, "depth").str("x").raw({0xc9, 0xff, 0xff, 0xff, 0xff, 1}), CUT_CONTENT},
      {"map as a key", Pack().map(1).map(0).nil(), "invalid type: map, expected field identifier"},
      {"array as a key", Pack().map(1).array(0).nil(),
       "invalid type: sequence, expected field identifier"},
      {"ext as a key", Pack().map(1).raw({0xd4, 0, 0}).nil(),
       "invalid type: newtype struct, expected field identifier"},
      // A container key's header is read whole; its elements or content never are.
      {"array 16 key count cut off", Pack().map(1).raw({0xdc}), CUT_NUMBER},
      {"map 16 key count cut off", Pack().map(1).raw({0xde, 0x00}), CUT_NUMBER},
      {"ext 8 key length cut off", Pack().map(1).raw({0xc7}), CUT_NUMBER},
      {"fixext key type byte cut off", Pack().map(1).raw({0xd4}), CUT_NUMBER},
      {"fixarray key without its element", Pack().map(1).raw({0x91}),
       "invalid type: sequence, expected field identifier"},
      {"ext 8 key without its content", Pack().map(1).raw({0xc7, 2, 0}),
       "invalid type: newtype struct, expected field identifier"},
      // The entries are looked at only once the whole map has been read.
      {"bad tag before cut-off bytes", envelope_start(3, "depth").raw({0xa3}), CUT_CONTENT},
      {"missing type before cut-off bytes", Pack().map(2).str("seq").uint(1).raw({0xa3}),
       CUT_CONTENT},
  });
}

// Any top-level value other than a map is named by kind, with its value for scalars, then ",
// expected struct L2Envelope"; a bin shows only "byte array". Invalid UTF-8 in a top-level text
// reports a byte index instead.
TEST(DecodeL2EnvelopeErrors, TopLevelValueOtherThanAMap) {
  const std::string expected = ", expected struct L2Envelope";
  // For "a", 0xff, "b" the bad byte is at index 1; the surrogate's sequence is refused at index 0;
  // the text cut inside a character reports an incomplete sequence from index 1.
  expect_errors({
      {"array", Pack().array(2).nil().nil(), "invalid type: sequence" + expected},
      {"nil", Pack().nil(), "invalid type: unit value" + expected},
      {"true", Pack().boolean(true), "invalid type: boolean `true`" + expected},
      {"negative fixint", Pack().fixint(-3), "invalid type: integer `-3`" + expected},
      {"uint 64", Pack().u64(18446744073709551615u),
       "invalid type: integer `18446744073709551615`" + expected},
      {"float 64", Pack().f64(2.5), "invalid type: floating point `2.5`" + expected},
      {"text", Pack().str("hi"), "invalid type: string \"hi\"" + expected},
      {"bin", Pack().bin("hi"), "invalid type: byte array" + expected},
      {"ext", Pack().raw({0xd4, 1, 0}), "invalid type: newtype struct" + expected},
      // The header is read whole; an array's elements and an ext's content never are.
      {"array 16 count cut off", Pack().raw({0xdc, 0x00}), CUT_NUMBER},
      {"array 32 count cut off", Pack().raw({0xdd, 0x00, 0x00}), CUT_NUMBER},
      {"ext 8 length cut off", Pack().raw({0xc7}), CUT_NUMBER},
      {"ext 16 length cut off", Pack().raw({0xc8, 0x00}), CUT_NUMBER},
      {"fixext type byte cut off", Pack().raw({0xd4}), CUT_NUMBER},
      {"fixarray without its element", Pack().raw({0x91}), "invalid type: sequence" + expected},
      {"fixext without its content", Pack().raw({0xd4, 1}),
       "invalid type: newtype struct" + expected},
      {"text with an invalid byte", Pack().raw({0xa3, 'a', 0xff, 'b'}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"text with a surrogate", Pack().raw({0xa3, 0xed, 0xa0, 0x80}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"text ending inside a character", Pack().raw({0xa3, 'a', 0xe2, 0x82}),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
  });
}

// Nesting budget: per the case names, deep_entry_envelope(1022, x) places x at level 1024, and any
// array, map or ext there fails. A nil at that depth inside an ignored key still fails, before the
// missing seq is reported.
TEST(DecodeL2EnvelopeErrors, NestingBudgetUsedUp) {
  expect_errors({
      {"array at level 1024", deep_entry_envelope(1022, Pack().array(0)), "depth limit exceeded"},
      {"map at level 1024", deep_entry_envelope(1022, Pack().map(0)), "depth limit exceeded"},
      {"ext at level 1024", deep_entry_envelope(1022, Pack().raw({0xd4, 0, 0})),
       "depth limit exceeded"},
      // A fault of the bytes comes before every fault of the entries.
      {"deep ignored entry without seq",
       Pack().map(1).str("deep").append(deep_entry_envelope(1022, Pack().nil())),
       "depth limit exceeded"},
  });
  // With the extra argument decode_error_text(…, 1), even a plain depth envelope reports the depth
  // limit.
  EXPECT_EQ(decode_error_text(depth_envelope(), 1), "depth limit exceeded");
  // The snapshot's empty bids and asks lists add a level below the envelope map; with 2 and with 0
  // as the extra argument the limit is still exceeded.
  Pack empty_lists = snapshot_envelope();
  empty_lists.str("bids").array(0).str("asks").array(0);
  EXPECT_EQ(decode_error_text(empty_lists, 2), "depth limit exceeded");
  EXPECT_EQ(decode_error_text(empty_lists, 0), "depth limit exceeded");
}

// seq must be present, appear once and be a non-negative integer. Text and bin keys with the same
// bytes count as one field. A repeated seq fails before its value is read, even when no value
// follows. Strings, bins, containers and exts are refused by their marker alone: the array 16 with
// no count gives a marker error, not CUT_NUMBER.
TEST(DecodeL2EnvelopeErrors, SequenceNumberMissingRepeatedOrNotUnsigned) {
  expect_errors({
      {"empty map", Pack().map(0), "missing field `seq`"},
      {"map with neither seq nor type", Pack().map(1).str("symbol").str("ABAT"),
       "missing field `seq`"},
      {"type without seq", Pack().map(1).str("type").str("depth"), "missing field `seq`"},
      {"seq twice with equal values", Pack().map(3).str("seq").uint(1).str("seq").uint(1),
       "duplicate field `seq`"},
      {"seq as text and as bin key", Pack().map(2).str("seq").uint(1).bin("seq").uint(2),
       "duplicate field `seq`"},
      // A repeated "seq" fails before its value is read.
      {"seq repeated with a bad value", Pack().map(2).str("seq").uint(1).str("seq").str("x"),
       "duplicate field `seq`"},
      {"seq repeated without a value", Pack().map(2).str("seq").uint(1).str("seq"),
       "duplicate field `seq`"},
      {"seq repeated after a bad tag",
       Pack().map(3).str("seq").uint(1).str("type").nil().str("seq").uint(2),
       "duplicate field `seq`"},
      {"negative fixint", with_seq(Pack().fixint(-1)), "invalid value: integer `-1`, expected u64"},
      {"negative int 16", with_seq(Pack().i16(-300)),
       "invalid value: integer `-300`, expected u64"},
      {"float 64", with_seq(Pack().f64(1.5)), "invalid type: floating point `1.5`, expected u64"},
      {"nil", with_seq(Pack().nil()), "invalid type: unit value, expected u64"},
      {"false", with_seq(Pack().boolean(false)), "invalid type: boolean `false`, expected u64"},
      {"fixstr", with_seq(Pack().str("5")), "wrong msgpack marker FixStr(1)"},
      {"str 8", with_seq(Pack().raw({0xd9, 1, '5'})), "wrong msgpack marker Str8"},
      {"bin", with_seq(Pack().bin("5")), "wrong msgpack marker Bin8"},
      {"fixarray", with_seq(Pack().array(2).nil().nil()), "wrong msgpack marker FixArray(2)"},
      {"array 16 cut off", with_seq(Pack().raw({0xdc})), "wrong msgpack marker Array16"},
      {"fixmap", with_seq(Pack().map(0)), "wrong msgpack marker FixMap(0)"},
      {"map 32", with_seq(Pack().raw({0xdf, 0, 0, 0, 0})), "wrong msgpack marker Map32"},
      {"fixext 4", with_seq(Pack().raw({0xd6, 0, 1, 2, 3, 4})), "wrong msgpack marker FixExt4"},
      {"ext 8", with_seq(Pack().raw({0xc7, 0, 0})), "wrong msgpack marker Ext8"},
      {"reserved byte", with_seq(Pack().raw({0xc1})), "wrong msgpack marker Reserved"},
      {"nothing after the key", Pack().map(1).str("seq"), END_OF_INPUT},
  });
}

// Only positive fixint, uint 8 and uint 64 tags are taken as variant indexes and range-checked
// against 0 to 6, so 7 and 200 are invalid values. A uint 16, uint 32, int 8 or negative tag is
// refused as the wrong type whatever its value, even 0.
TEST(DecodeL2EnvelopeErrors, TagMissingRepeatedOrNamingNoVariant) {
  const auto expected_type = [](const char* found) {
    return std::string("invalid type: ") + found + ", expected variant identifier";
  };
  // A tag value is checked as it is read, so a first invalid tag wins over the duplicate; a valid
  // first tag lets the duplicate be reported. A bin tag's invalid byte shows as the Unicode
  // replacement character, and a line break is escaped as \n.
  expect_errors({
      {"seq without type", Pack().map(1).str("seq").uint(1), "missing field `type`"},
      {"uint 16 holding 4", with_tag(Pack().u16(4)), expected_type("integer `4`")},
      {"uint 32 holding 0", with_tag(Pack().u32(0)), expected_type("integer `0`")},
      {"int 8 holding 2", with_tag(Pack().i8(2)), expected_type("integer `2`")},
      {"negative fixint", with_tag(Pack().fixint(-1)), expected_type("integer `-1`")},
      {"nil", with_tag(Pack().nil()), expected_type("unit value")},
      {"float 32", with_tag(Pack().f32(1.0f)), expected_type("floating point `1.0`")},
      {"array", with_tag(Pack().array(0)), expected_type("sequence")},
      {"map", with_tag(Pack().map(0)), expected_type("map")},
      {"positive fixint 7", with_tag(Pack().fixint(7)),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"uint 8 holding 200", with_tag(Pack().u8(200)),
       "invalid value: integer `200`, expected variant index 0 <= i < 7"},
      {"uint 64 holding 7", with_tag(Pack().u64(7)),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"tag in the wrong case", with_tag(Pack().str("Depth")),
       "unknown variant `Depth`, expected " + ALL_TAGS},
      {"bin tag with invalid UTF-8", with_tag(Pack().bin("de\xffpth")),
       "unknown variant `de\xef\xbf\xbdpth`, expected " + ALL_TAGS},
      {"tag holding a line break", with_tag(Pack().str("a\nb")),
       "unknown variant `a\\nb`, expected " + ALL_TAGS},
      {"two tags, the first valid",
       Pack().map(3).str("seq").uint(1).str("type").str("depth").str("type").nil(),
       "duplicate field `type`"},
      {"two tags, the first invalid",
       Pack().map(3).str("seq").uint(1).str("type").str("x").str("type").str("depth"),
       "unknown variant `x`, expected " + ALL_TAGS},
      {"bad tag after a bad field",
       Pack().map(3).str("seq").uint(1).str("symbol").nil().str("type").fixint(7),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
  });
}

// A positive fixint key names a field by number (fixint 4 is price in the next test). Integer keys
// of other widths, negative ones, nil, boolean and float keys are refused as field identifiers.
TEST(DecodeL2EnvelopeErrors, VariantKeysOfKindsThatCannotNameAField) {
  const auto expected = [](const char* found) {
    return std::string("invalid type: ") + found + ", expected field identifier";
  };
  // Such a key fault surfaces only once seq and type have passed; when either is missing, the
  // missing-field message wins.
  expect_errors({
      {"uint 16 key 0", depth_envelope(1).u16(0).str("x"), expected("integer `0`")},
      {"uint 32 key 1", depth_envelope(1).u32(1).str("x"), expected("integer `1`")},
      {"int 8 key 0", depth_envelope(1).i8(0).str("x"), expected("integer `0`")},
      {"negative fixint key", depth_envelope(1).fixint(-2).str("x"), expected("integer `-2`")},
      {"nil key", depth_envelope(1).nil().str("x"), expected("unit value")},
      {"true key", depth_envelope(1).boolean(true).str("x"), expected("boolean `true`")},
      {"float 64 key", depth_envelope(1).f64(0.0).str("x"), expected("floating point `0.0`")},
      // Reported only after "seq" and "type" have passed.
      {"nil key without type", Pack().map(2).nil().str("x").str("seq").uint(1),
       "missing field `type`"},
      {"nil key without seq", Pack().map(2).nil().str("x").str("type").str("depth"),
       "missing field `seq`"},
  });
}

// Each field may appear once, whether named by text or by number. Numbers are range-checked into
// their types: 9223372036854775808 is one past the i64 maximum and 2147483648 one past the i32
// maximum, so both are invalid values. String fields refuse invalid UTF-8 from bins and texts
// alike.
TEST(DecodeL2EnvelopeErrors, FieldValuesRepeatedMissingOrOfTheWrongKind) {
  expect_errors({
      {"price twice", depth_envelope(1).str("price").f64(3.43), "duplicate field `price`"},
      {"price by name and by number", depth_envelope(1).fixint(4).f64(3.43),
       "duplicate field `price`"},
      {"size missing", depth_envelope(0, "size"), "missing field `size`"},
      {"price as text", depth_envelope(1, "price").str("price").str("3.42"),
       "invalid type: string \"3.42\", expected f64"},
      {"price as nil", depth_envelope(1, "price").str("price").nil(),
       "invalid type: unit value, expected f64"},
      {"price as bin", depth_envelope(1, "price").str("price").bin("1"),
       "invalid type: byte array, expected f64"},
      {"size above the int 64 maximum",
       depth_envelope(1, "size").str("size").u64(9223372036854775808u),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"size as float", depth_envelope(1, "size").str("size").f64(300.0),
       "invalid type: floating point `300.0`, expected i64"},
      {"position above the int 32 maximum",
       depth_envelope(1, "position").str("position").u32(2147483648u),
       "invalid value: integer `2147483648`, expected i32"},
      {"position below the int 32 minimum",
       depth_envelope(1, "position").str("position").i64(-2147483649),
       "invalid value: integer `-2147483649`, expected i32"},
      {"operation as boolean", depth_envelope(1, "operation").str("operation").boolean(false),
       "invalid type: boolean `false`, expected i32"},
      {"symbol as bin with invalid UTF-8", depth_envelope(1, "symbol").str("symbol").bin("\xff"),
       "invalid value: byte array, expected a string"},
      {"symbol as text with invalid UTF-8",
       depth_envelope(1, "symbol").str("symbol").raw({0xa2, 0xc3, 0x28}),
       "invalid value: byte array, expected a string"},
      {"symbol as integer", depth_envelope(1, "symbol").str("symbol").fixint(5),
       "invalid type: integer `5`, expected a string"},
      {"side as map", depth_envelope(1, "side").str("side").map(0),
       "invalid type: map, expected a string"},
      {"exchange as array", depth_envelope(1).str("exchange").array(0),
       "invalid type: sequence, expected a string"},
      {"exchange as ext", depth_envelope(1).str("exchange").raw({0xd4, 0, 0}),
       "invalid type: newtype struct, expected a string"},
      {"exchange as nil", depth_envelope(1).str("exchange").nil(),
       "invalid type: unit value, expected a string"},
      {"indicator as integer", luld_envelope(1).str("indicator").fixint(5),
       "invalid type: integer `5`, expected a string"},
      {"indicator nil twice", luld_envelope(2).str("indicator").nil().str("indicator").nil(),
       "duplicate field `indicator`"},
      // In map order: the first faulty entry wins, and missing fields come last.
      {"bad price before bad size",
       depth_envelope(2, "price").str("price").nil().str("size").f64(1.0),
       "invalid type: unit value, expected f64"},
      {"bad price with symbol missing", envelope_start(3, "depth").str("price").nil(),
       "invalid type: unit value, expected f64"},
  });
  // Six entries: seq and type from envelope_start, then position, operation, side and price,
  // leaving out symbol and size; when both are missing, symbol is the one reported.
  Pack lacking_symbol_and_size = envelope_start(6, "depth");
  lacking_symbol_and_size.str("position").fixint(0).str("operation").fixint(1);
  lacking_symbol_and_size.str("side").str("ask").str("price").f64(3.42);
  EXPECT_EQ(decode_error_text(lacking_symbol_and_size), "missing field `symbol`");
}

// bids and asks must be arrays, and each entry an array of five values or a map; the first faulty
// entry ends decoding. Values inside an entry array are read before its length is judged: a
// six-element entry with a nil fifth value reports that value, and a one-element entry with a text
// reports the i32 type fault.
TEST(DecodeL2EnvelopeErrors, SnapshotListsAndTheirEntries) {
  // The empty asks list is always added, so only the given bids can fail.
  const auto with_bids = [](const Pack& bids) {
    Pack pack = snapshot_envelope();
    return pack.str("bids").append(bids).str("asks").array(0);
  };
  const auto entry = [](int position) {
    return Pack().array(4).fixint(position).str("bid").f64(3.41).fixint(5);
  };
  // Shorter entry arrays name "struct SnapshotEntry with 5 elements", while a longer one names "5
  // elements in sequence".
  expect_errors({
      {"bids as map", with_bids(Pack().map(0)), "invalid type: map, expected a sequence"},
      {"bids as bin", with_bids(Pack().bin("")), "invalid type: byte array, expected a sequence"},
      {"entry array of three", with_bids(Pack().array(1).array(3).fixint(0).str("bid").f64(3.41)),
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {"entry array of none", with_bids(Pack().array(1).array(0)),
       "invalid length 0, expected struct SnapshotEntry with 5 elements"},
      {"entry array of six",
       with_bids(Pack().array(1).array(6).fixint(0).str("bid").f64(3.41).fixint(5).str("X").nil()),
       "invalid length 6, expected 5 elements in sequence"},
      {"entry array with a bad field before its end", with_bids(Pack().array(1).array(1).str("x")),
       "invalid type: string \"x\", expected i32"},
      {"entry array with a bad fifth value of six",
       with_bids(Pack().array(1).array(6).fixint(0).str("bid").f64(3.41).fixint(5).nil().nil()),
       "invalid type: unit value, expected a string"},
      {"entry as integer", with_bids(Pack().array(1).fixint(7)),
       "invalid type: integer `7`, expected struct SnapshotEntry"},
      {"entry map without size",
       with_bids(Pack()
                     .array(1)
                     .map(3)
                     .str("position")
                     .fixint(0)
                     .str("side")
                     .str("bid")
                     .str("price")
                     .f64(3.41)),
       "missing field `size`"},
      {"entry map with side twice",
       with_bids(Pack().array(1).map(2).str("side").str("bid").fixint(1).str("ask")),
       "duplicate field `side`"},
      {"entry map with a uint 16 key", with_bids(Pack().array(1).map(1).u16(0).fixint(0)),
       "invalid type: integer `0`, expected field identifier"},
      {"entry map with a map key", with_bids(Pack().array(1).map(1).map(0).fixint(0)),
       "invalid type: map, expected field identifier"},
      {"first failing entry ends decoding",
       with_bids(Pack().array(3).append(entry(0)).fixint(1).nil()),
       "invalid type: integer `1`, expected struct SnapshotEntry"},
      {"asks missing", snapshot_envelope(1).str("bids").array(1).append(entry(0)),
       "missing field `asks`"},
  });
}

// A found float is printed in the shortest form that reads back to the same value, always with a
// decimal point and never an exponent: 1e21 becomes 22 digits with .0, and the smallest subnormal
// 0. then 323 zeros and a 5. A float 32 is widened to double first, so 0.1f prints as
// 0.10000000149011612.
TEST(DecodeL2EnvelopeErrors, FoundFloatsInTheirShortestPlainForm) {
  const auto expected = [](const std::string& form) {
    return "invalid type: floating point `" + form + "`, expected u64";
  };
  expect_errors({
      {"integral double", with_seq(Pack().f64(3.0)), expected("3.0")},
      {"double", with_seq(Pack().f64(0.1)), expected("0.1")},
      {"float 32 widened", with_seq(Pack().f32(0.1f)), expected("0.10000000149011612")},
      {"large double", with_seq(Pack().f64(1e21)), expected("1000000000000000000000.0")},
      {"smallest subnormal", with_seq(Pack().f64(std::numeric_limits<double>::denorm_min())),
       expected("0." + std::string(323, '0') + "5")},
      {"negative zero", with_seq(Pack().f64(-0.0)), expected("-0.0")},
      {"NaN", with_seq(Pack().f64(std::numeric_limits<double>::quiet_NaN())), expected("NaN")},
      {"infinity", with_seq(Pack().f32(std::numeric_limits<float>::infinity())), expected("inf")},
      {"negative infinity", with_seq(Pack().f64(-std::numeric_limits<double>::infinity())),
       expected("-inf")},
  });
}

TEST(DecodeL2EnvelopeErrors, FoundTextsAreEscapedOntoOneLine) {
  const auto found_symbol_as_price = [](std::string_view text) {
    // The text is given as the price of a depth entry, so the type error quotes it.
    return depth_envelope(1, "price").str("price").str(text);
  };
  expect_errors({
      {"quote and backslash", found_symbol_as_price("a\"b\\c"),
       "invalid type: string \"a\\\"b\\\\c\", expected f64"},
      {"line break, tab and other controls", found_symbol_as_price("a\nb\r\tc\x01\x7f"),
       "invalid type: string \"a\\nb\\r\\tc\\u{1}\\u{7f}\", expected f64"},
      {"C1 control",
       found_symbol_as_price("a\xc2\x85"
                             "b"),
       "invalid type: string \"a\\u{85}b\", expected f64"},
      {"other characters unchanged", found_symbol_as_price("caf\xc3\xa9 \xe2\x82\xac"),
       "invalid type: string \"caf\xc3\xa9 \xe2\x82\xac\", expected f64"},
  });
}

}  // namespace
}  // namespace orvane
