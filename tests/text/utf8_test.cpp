#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvane {
namespace {

TEST(Utf8IsValid, RejectsIllFormedSequences) {
  EXPECT_TRUE(utf8::is_valid("plain é ü 中"));
  EXPECT_FALSE(utf8::is_valid("\xff"));
  EXPECT_FALSE(utf8::is_valid("\xc3"));
  EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(utf8::is_valid("\xc0\xaf"));      // overlong
}

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  utf8::Decoded expected;
};

constexpr char32_t BAD = utf8::REPLACEMENT_CHARACTER;

TEST(Utf8Decode, TakesOneCharacterOrTheIllFormedBytesThatFormOneSequence) {
  const std::vector<DecodeCase> cases = {
      {"ASCII", "q rest", {U'q', 1, true, false}},
      {"NUL", std::string_view("\0x", 2), {0, 1, true, false}},
      {"two bytes", "\xC3\xA9x", {U'é', 2, true, false}},
      {"lowest two-byte", "\xC2\x80", {0x80, 2, true, false}},
      {"three bytes", "\xE2\x82\xAC", {U'€', 3, true, false}},
      {"lowest three-byte", "\xE0\xA0\x80", {0x800, 3, true, false}},
      {"last before the surrogates", "\xED\x9F\xBF", {0xD7FF, 3, true, false}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600, 4, true, false}},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true, false}},
      {"stray continuation byte", "\x80x", {BAD, 1, false, false}},
      {"invalid lead F8", "\xF8\x88\x80\x80\x80", {BAD, 1, false, false}},
      {"invalid lead FF", "\xFF", {BAD, 1, false, false}},
      {"lead F5 is beyond U+10FFFF", "\xF5\x80\x80\x80", {BAD, 1, false, false}},
      {"cut off after the lead", "\xE2", {BAD, 1, false, true}},
      {"cut off after two of four", "\xF0\x9F", {BAD, 2, false, true}},
      {"cut off by ASCII", "\xE2\x82q", {BAD, 2, false, false}},
      {"overlong lead C0", "\xC0\xAF", {BAD, 1, false, false}},
      {"overlong three-byte", "\xE0\x80\xAF", {BAD, 1, false, false}},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {BAD, 1, false, false}},
      {"surrogate", "\xED\xA0\x80", {BAD, 1, false, false}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {BAD, 1, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utf8::Decoded decoded = utf8::decode(c.bytes);
    EXPECT_EQ(decoded.code, c.expected.code);
    EXPECT_EQ(decoded.length, c.expected.length);
    EXPECT_EQ(decoded.valid, c.expected.valid);
    EXPECT_EQ(decoded.incomplete, c.expected.incomplete);
  }
}

TEST(Utf8DecodeTrusted, ReadsWellFormedTextAndNeverPastItsEnd) {
  const std::vector<DecodeCase> cases = {
      {"ASCII", "q", {U'q', 1, true, false}},
      {"two bytes", "\xC3\xA9x", {U'é', 2, true, false}},
      {"three bytes", "\xE2\x94\x82", {U'│', 3, true, false}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600, 4, true, false}},
      {"cut off stays inside the bytes", "\xE2\x82", {(0x2 << 6) | 0x2, 2, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utf8::Decoded decoded = utf8::decode_trusted(c.bytes);
    EXPECT_EQ(decoded.code, c.expected.code);
    EXPECT_EQ(decoded.length, c.expected.length);
  }
}

TEST(Utf8Append, WritesEachLengthAndDecodesBack) {
  const std::vector<std::pair<char32_t, std::string_view>> cases = {
      {U'q', "q"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {U'é', "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(code));
    std::string out = "x";
    utf8::append(out, code);
    EXPECT_EQ(out, std::string("x").append(bytes));
    const utf8::Decoded back = utf8::decode(bytes);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code, code);
    EXPECT_EQ(back.length, bytes.size());
  }
}

TEST(Utf8CharacterStart, StepsBackOverContinuationBytesOnly) {
  const struct {
    const char* name;
    std::string_view bytes;
    std::size_t at;
    std::size_t expected;
  } cases[] = {
      {"ASCII stays", "abc", 2, 2},
      {"on a lead byte stays", "a\xC3\xA9", 1, 1},
      {"inside two bytes", "a\xC3\xA9", 2, 1},
      {"last byte of four", "a\xF0\x9F\x98\x80", 4, 1},
      {"stops at the start", "\xA9\xA9", 1, 0},
      {"stray continuation bytes all stepped over", "a\x80\x80\x80\x80\x80", 5, 0},
      {"an invalid lead counts as a start", "\xFF\x80", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::character_start(c.bytes, c.at), c.expected);
  }
}

TEST(Utf8CountCharacters, CountsTheBytesThatAreNotContinuationBytes) {
  EXPECT_EQ(utf8::count_characters(""), 0u);
  EXPECT_EQ(utf8::count_characters("key"), 3u);
  EXPECT_EQ(utf8::count_characters("é€😀"), 3u);
  EXPECT_EQ(utf8::count_characters("\x80\x80"), 0u);      // stray continuation bytes
  EXPECT_EQ(utf8::count_characters("\xFF\xE2\x82"), 2u);  // a bad lead and a cut-off one
}

TEST(Utf8SequenceLength, FollowsTheLeadByte) {
  const std::vector<std::pair<unsigned char, std::size_t>> cases = {
      {0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 0}, {0xC1, 0}, {0xC2, 2}, {0xDF, 2},
      {0xE0, 3}, {0xED, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF5, 0}, {0xFF, 0},
  };
  for (const auto& [lead, length] : cases) {
    SCOPED_TRACE(static_cast<int>(lead));
    EXPECT_EQ(utf8::sequence_length(lead), length);
  }
}

}  // namespace
}  // namespace orvane
