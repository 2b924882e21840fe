/*
 * Tests decode_event, which takes the first code of an event and pulls any further codes from a
 * CodeSource. It returns a key, a resize, or nothing for input it drops. Codes stands in for the
 * terminal with a queue that reports no input once empty and takes codes back through unget. Each
 * case therefore checks both the event and the codes left over for the next event. Sequences must
 * be read exactly to their end, and a code that cuts one short must be handed back.
 */
#include "tui/terminal/key_decoding.hpp"

#define NCURSES_NOMACROS
#include <curses.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace orvane::tui {

// Google Test finds this by argument-dependent lookup, so it must sit in KeyEvent's namespace; it
// prints failing keys readably.
void PrintTo(const KeyEvent& key, std::ostream* os) {
  *os << "code " << static_cast<int>(key.code) << " '" << key.character << "' shift "
      << key.modifiers.shift << " control " << key.modifiers.control << " alt "
      << key.modifiers.alt;
}

namespace {

// The codes a terminal sent, all there at once.
class Codes final : public CodeSource {
 public:
  explicit Codes(std::vector<int> codes) : codes_(codes.begin(), codes.end()) {}
  // The timeout is ignored, and an empty queue answers as if no code arrived in time. That is how
  // a lone escape is told apart from the start of a sequence.
  std::optional<int> next(std::chrono::milliseconds) override {
    if (codes_.empty())
      return std::nullopt;
    const int code = codes_.front();
    codes_.pop_front();
    return code;
  }
  // Pushes to the front so the next read returns the code given back.
  void unget(int code) override { codes_.push_front(code); }
  std::vector<int> rest() const { return {codes_.begin(), codes_.end()}; }

 private:
  std::deque<int> codes_;
};

std::vector<int> bytes(const std::string& text) {
  std::vector<int> out;
  // Going through unsigned char keeps bytes from 0x80 up as 128 to 255 instead of negative values.
  for (const char c : text)
    out.push_back(static_cast<unsigned char>(c));
  return out;
}

struct Case {
  const char* name;
  std::vector<int> codes;
  std::optional<TerminalEvent> expected;  // none: dropped
  std::vector<int> rest = {};             // what the next event starts with
};

// Designated initializers leave the other modifiers false.
const Modifiers CONTROL{.control = true};
const Modifiers ALT{.alt = true};

TEST(DecodeEvent, TurnsTerminalCodesIntoKeys) {
  // Control bytes name their letter with control set, ESC before a key adds alt, and an ESC with
  // nothing after it is Esc itself. Unknown escape sequences are read to their end as Other.
  // Malformed UTF-8 is dropped without swallowing a following valid code.
  const std::vector<Case> cases = {
      {"plain character", {'q'}, char_key("q")},
      {"capital letter carries shift", {'C'}, char_key("C", {.shift = true})},
      {"ctrl+c is byte 3", {3}, char_key("c", CONTROL)},
      {"ctrl+q is byte 17", {17}, char_key("q", CONTROL)},
      {"ctrl+space is byte 0", {0}, char_key(" ", CONTROL)},
      {"byte 28 is ctrl+4", {28}, char_key("4", CONTROL)},
      {"tab", {9}, named_key(KeyCode::Tab)},
      {"shift+tab", {KEY_BTAB}, named_key(KeyCode::BackTab, {.shift = true})},
      {"shift+tab as the terminal sends it",
       bytes("\x1b[Zx"),
       named_key(KeyCode::BackTab, {.shift = true}),
       {'x'}},
      {"backspace 127", {127}, named_key(KeyCode::Backspace)},
      {"backspace 8", {8}, named_key(KeyCode::Backspace)},
      {"backspace key", {KEY_BACKSPACE}, named_key(KeyCode::Backspace)},
      {"enter 13", {13}, named_key(KeyCode::Enter)},
      {"enter 10", {10}, named_key(KeyCode::Enter)},
      {"enter key", {KEY_ENTER}, named_key(KeyCode::Enter)},
      {"lone esc", {27}, named_key(KeyCode::Esc)},
      {"alt+x", {27, 'x'}, char_key("x", ALT)},
      {"alt+ctrl+c", {27, 3}, char_key("c", {.control = true, .alt = true})},
      {"alt+esc", {27, 27}, named_key(KeyCode::Esc, ALT)},
      {"alt+two-byte character", {27, 0xC3, 0xA9}, char_key("\xC3\xA9", ALT)},
      {"arrow key", {KEY_UP}, named_key(KeyCode::Other)},
      {"function key", {KEY_F(5)}, named_key(KeyCode::Other)},
      {"unknown CSI sequence read to its end",
       bytes("\x1b[1;5Ax"),
       named_key(KeyCode::Other),
       {'x'}},
      {"unknown SS3 sequence", bytes("\x1bOPx"), named_key(KeyCode::Other), {'x'}},
      {"SS3 sequence with a parameter read to its end",
       bytes("\x1bO2Px"),
       named_key(KeyCode::Other),
       {'x'}},
      {"application-mode arrow", bytes("\x1bOAx"), named_key(KeyCode::Other), {'x'}},
      {"linux console function key", bytes("\x1b[[Ax"), named_key(KeyCode::Other), {'x'}},
      {"alt+[ alone", {27, '['}, char_key("[", ALT)},
      {"two-byte character", bytes("\xC3\xA9"), char_key("\xC3\xA9")},
      {"three-byte character", bytes("\xE2\x82\xAC"), char_key("\xE2\x82\xAC")},
      {"four-byte character", bytes("\xF0\x9F\x98\x80q"), char_key("\xF0\x9F\x98\x80"), {'q'}},
      {"cut-off character is dropped", bytes("\xE2\x82"), std::nullopt},
      {"character cut by another key keeps that key", bytes("\xE2q"), std::nullopt, {'q'}},
      {"stray continuation byte is dropped", {0x80}, std::nullopt},
      {"overlong form is dropped", bytes("\xE0\x80\x80"), std::nullopt},
      {"surrogate is dropped", bytes("\xED\xA0\x80"), std::nullopt},
      {"resize", {KEY_RESIZE}, Resize{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder gets the first code as its argument and reads the rest only through the source.
    Codes codes(std::vector<int>(c.codes.begin() + 1, c.codes.end()));
    EXPECT_EQ(decode_event(c.codes.front(), codes), c.expected);
    // Every code the decoder did not use must still be queued, in order.
    EXPECT_EQ(codes.rest(), c.rest);
  }
}

// What a terminal in application keypad mode sends for the keypad's keys.
TEST(DecodeEvent, KeypadKeysInApplicationModeAreTheKeysTheyStandFor) {
  const std::vector<std::pair<const char*, KeyEvent>> keys = {
      {"\x1bOk", char_key("+")}, {"\x1bOm", char_key("-")}, {"\x1bOo", char_key("/")},
      {"\x1bOj", char_key("*")}, {"\x1bOn", char_key(".")}, {"\x1bOM", named_key(KeyCode::Enter)},
      {"\x1bOp", char_key("0")}, {"\x1bOq", char_key("1")}, {"\x1bOr", char_key("2")},
      {"\x1bOs", char_key("3")}, {"\x1bOt", char_key("4")}, {"\x1bOu", char_key("5")},
      {"\x1bOv", char_key("6")}, {"\x1bOw", char_key("7")}, {"\x1bOx", char_key("8")},
      {"\x1bOy", char_key("9")},
  };
  for (const auto& [sent, key] : keys) {
    // Skips the escape byte so the trace prints readable text.
    SCOPED_TRACE(sent + 1);
    // The trailing q shows the decoder stops right at the end of each sequence.
    const auto sequence = bytes(std::string(sent) + "q");
    Codes codes(std::vector<int>(sequence.begin() + 1, sequence.end()));
    EXPECT_EQ(decode_event(sequence.front(), codes), TerminalEvent(key));
    EXPECT_EQ(codes.rest(), std::vector<int>{'q'});
  }
}

}  // namespace
}  // namespace orvane::tui
