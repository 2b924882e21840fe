#pragma once

#include <chrono>
#include <optional>

#include "tui/terminal/key_event.hpp"

// Turns the codes that ncurses reads into key events: bytes (ncurses translates no key
// sequences, so that the keypad stays in the terminal's own mode), KEY_RESIZE, and the
// KEY_* codes of a screen with keypad translation on:
//
//   int first = wgetch(stdscr);              // a byte or a KEY_* code
//   auto event = decode_event(first, codes); // codes hands out what follows it
//   if (event) handle(*event);               // nothing: ill-formed input, dropped
//
// Ctrl+letter arrives as bytes 1 to 26 and is the letter with the control flag (8, 9,
// 10 and 13 are Backspace, Tab and Enter); an ESC followed at once by a key is that key
// with the alt flag; ESC [ Z is Shift+Tab; ESC O and a keypad letter is that keypad key
// (ESC O k is +, ESC O M Enter, ESC O p to ESC O y the digits: a terminal in application
// keypad mode sends them); other ESC [ and ESC O sequences are read to their end and
// reported as Other; a multi-byte UTF-8 character is one Char.
namespace orvane::tui {

// The codes after the first one of an event.
class CodeSource {
 public:
  virtual ~CodeSource() = default;
  // The next code if one arrives within `wait` (zero: only what is already there).
  virtual std::optional<int> next(std::chrono::milliseconds wait) = 0;
  // Hands a code back, to be the next one read.
  virtual void unget(int code) = 0;
};

// How long the rest of a UTF-8 character or an escape sequence may take to arrive;
// a terminal sends them in one write, so this only bridges a split read. A lone Esc
// counts once this much time has passed without a byte behind it.
inline constexpr std::chrono::milliseconds SEQUENCE_WAIT{20};

std::optional<TerminalEvent> decode_event(int first, CodeSource& codes);

}  // namespace orvane::tui
