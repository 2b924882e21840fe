#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::tui {

// The keys the interface tells apart; every other named key (arrows, Delete, Home,
// function keys, unknown escape sequences) is Other.
enum class KeyCode : std::uint8_t { Char, Enter, Esc, Tab, BackTab, Backspace, Other };

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;

  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// Terminals report presses only; the kinds exist for backends that report more.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  std::string character;  // with code Char: one character, UTF-8
  Modifiers modifiers;
  KeyKind kind = KeyKind::Press;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

inline KeyEvent char_key(std::string_view character, Modifiers modifiers = {}) {
  return KeyEvent{KeyCode::Char, std::string(character), modifiers, KeyKind::Press};
}
inline KeyEvent named_key(KeyCode code, Modifiers modifiers = {}) {
  return KeyEvent{code, {}, modifiers, KeyKind::Press};
}

// The window changed size; the next frame is drawn at the new size.
struct Resize {
  friend bool operator==(const Resize&, const Resize&) = default;
};

// The terminal has gone (a closed pane or window that sent no SIGHUP): its input failed
// with EIO or ended.
struct HangUp {
  friend bool operator==(const HangUp&, const HangUp&) = default;
};

using TerminalEvent = std::variant<KeyEvent, Resize, HangUp>;

}  // namespace orvane::tui
