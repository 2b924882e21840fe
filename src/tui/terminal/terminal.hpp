#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "error/error.hpp"
#include "tui/terminal/key_event.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/rect.hpp"

// The terminal as the interface loop sees it, so the loop runs against ncurses in the
// program and against a recording stand-in in tests:
//
//   terminal.enable_raw_mode();  terminal.enter_alternate_screen();
//   std::unique_ptr<Screen> screen = *terminal.open_screen();  // full screen, cursor hidden
//   screen->draw(buffer);                     // writes only the cells that changed
//   auto event = screen->next_event(100ms);   // nothing when none came in time
//   screen.reset();                           // shows the cursor again
//   terminal.disable_raw_mode();  terminal.leave_alternate_screen();
//
// Every step reports the terminal's failure as an Error; none of them prints.
namespace orvane::tui {

// The full-screen drawing surface over the terminal, sized to its window. Releasing it
// shows the cursor again; if that fails it writes "Failed to show the cursor: {}" to
// standard error, the only thing that can report it then. Once it has reported a HangUp
// it writes nothing more.
class Screen {
 public:
  virtual ~Screen() = default;

  // The window's size in cells, as of the last event read.
  virtual Rect area() = 0;
  virtual std::expected<void, Error> clear() = 0;
  // Copies the finished buffer onto the screen and sends what changed.
  virtual std::expected<void, Error> draw(const Buffer& buffer) = 0;
  // Waits up to `timeout` for an event and reads it; nothing when none arrived. A terminal
  // that has gone is the event HangUp, not an error.
  virtual std::expected<std::optional<TerminalEvent>, Error> next_event(
      std::chrono::milliseconds timeout) = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual std::expected<void, Error> enable_raw_mode() = 0;
  virtual std::expected<void, Error> disable_raw_mode() = 0;
  // Both write their sequence to the output and flush it.
  virtual std::expected<void, Error> enter_alternate_screen() = 0;
  virtual std::expected<void, Error> leave_alternate_screen() = 0;
  virtual std::expected<std::unique_ptr<Screen>, Error> open_screen() = 0;
};

}  // namespace orvane::tui
