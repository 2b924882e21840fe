#include "tui/terminal/key_decoding.hpp"

#define NCURSES_NOMACROS
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <string>

#include "text/utf8.hpp"

namespace orvane::tui {

namespace {

constexpr int ESC = 27;
// Longest unknown escape sequence read to its end; a longer one is cut there.
constexpr int MAX_SEQUENCE = 32;

std::optional<KeyEvent> decode_utf8(int lead, CodeSource& codes) {
  const std::size_t length = utf8::sequence_length(static_cast<unsigned char>(lead));
  if (length == 0)
    return std::nullopt;
  // Any continuation byte is taken before the whole is checked: an ill-formed character is
  // dropped with all its bytes, and only a byte that cannot continue one is left for the next key.
  std::string bytes(1, static_cast<char>(lead));
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = codes.next(SEQUENCE_WAIT);
    if (!next)
      return std::nullopt;
    if (*next < 0 || *next > 0xFF || !utf8::is_continuation(static_cast<unsigned char>(*next))) {
      codes.unget(*next);
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(*next));
  }
  if (!utf8::is_valid(bytes))
    return std::nullopt;
  return char_key(bytes);
}

// One key without an ESC prefix.
std::optional<KeyEvent> decode_key(int code, CodeSource& codes) {
  switch (code) {
    case KEY_BTAB:
      return named_key(KeyCode::BackTab, {.shift = true});
    case KEY_BACKSPACE:
    case 8:
    case 127:
      return named_key(KeyCode::Backspace);
    case KEY_ENTER:
    case 10:
    case 13:
      return named_key(KeyCode::Enter);
    case 9:
      return named_key(KeyCode::Tab);
    case ESC:
      return named_key(KeyCode::Esc);
    case 0:
      return char_key(" ", {.control = true});
    default:
      break;
  }
  if (code >= 1 && code <= 26)
    return char_key(std::string(1, static_cast<char>('a' + code - 1)), {.control = true});
  if (code >= 28 && code <= 31)
    return char_key(std::string(1, static_cast<char>('4' + code - 28)), {.control = true});
  if (code >= 32 && code <= 126)
    return char_key(std::string(1, static_cast<char>(code)), {.shift = code >= 'A' && code <= 'Z'});
  if (code >= 0x80 && code <= 0xFF)
    return decode_utf8(code, codes);
  if (code >= KEY_MIN && code <= KEY_MAX)
    return named_key(KeyCode::Other);
  return std::nullopt;
}

// After ESC '[' or ESC 'O': parameter and intermediate bytes up to a final byte.
void skip_control_sequence(CodeSource& codes) {
  for (int i = 0; i < MAX_SEQUENCE; ++i) {
    const auto next = codes.next(SEQUENCE_WAIT);
    if (!next)
      return;
    if (*next >= 0x40 && *next <= 0x7E)
      return;
    if (*next < 0x20 || *next > 0x3F) {
      codes.unget(*next);
      return;
    }
  }
}

// The sequence after ESC '[' whose first byte is `third`.
KeyEvent decode_control_sequence(int third, CodeSource& codes) {
  if (third == 'Z')
    return named_key(KeyCode::BackTab, {.shift = true});
  // The Linux console's F1 to F5 are ESC [ [ and one letter.
  if (third == '[') {
    codes.next(SEQUENCE_WAIT);
    return named_key(KeyCode::Other);
  }
  codes.unget(third);
  skip_control_sequence(codes);
  return named_key(KeyCode::Other);
}

// The sequence after ESC 'O' whose first byte is `third`: in application keypad mode the
// keypad's keys, else arrows, Home, End and F1 to F4, which are Other.
KeyEvent decode_single_shift(int third, CodeSource& codes) {
  switch (third) {
    case 'M':
      return named_key(KeyCode::Enter);
    case 'j':
      return char_key("*");
    case 'k':
      return char_key("+");
    case 'm':
      return char_key("-");
    case 'n':
      return char_key(".");
    case 'o':
      return char_key("/");
    default:
      break;
  }
  if (third >= 'p' && third <= 'y')
    return char_key(std::string(1, static_cast<char>('0' + third - 'p')));
  if (third >= 0x20 && third <= 0x3F) {
    codes.unget(third);
    skip_control_sequence(codes);
  }
  return named_key(KeyCode::Other);
}

}  // namespace

std::optional<TerminalEvent> decode_event(int first, CodeSource& codes) {
  if (first == KEY_RESIZE)
    return Resize{};
  if (first != ESC) {
    auto key = decode_key(first, codes);
    return key ? std::optional<TerminalEvent>(std::move(*key)) : std::nullopt;
  }
  // A terminal sends a key's sequence in one write; an ESC with nothing behind it is Esc.
  const auto second = codes.next(SEQUENCE_WAIT);
  if (!second)
    return named_key(KeyCode::Esc);
  if (*second == '[' || *second == 'O') {
    if (const auto third = codes.next(SEQUENCE_WAIT)) {
      return *second == '[' ? decode_control_sequence(*third, codes)
                            : decode_single_shift(*third, codes);
    }
  }
  auto key = decode_key(*second, codes);
  if (!key)
    return std::nullopt;
  key->modifiers.alt = true;
  return std::move(*key);
}

}  // namespace orvane::tui
