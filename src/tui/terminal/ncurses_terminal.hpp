#pragma once

#include <termios.h>
#include <unistd.h>

#include <expected>
#include <memory>
#include <optional>

#include "tui/terminal/terminal.hpp"

// The terminal of the program, by ncursesw (LC_CTYPE must be a UTF-8 locale,
// use_utf8_character_locale at start):
//
//   tui::NcursesTerminal terminal;                  // standard input and output
//   auto outcome = run_tui(std::move(context), terminal);
//
// Raw mode is the termios raw mode of the input; the alternate screen is xterm's
// private mode 1049; the screen is an ncurses SCREEN over the two descriptors, which
// keeps the last frame and sends only the cells that differ from it.
namespace orvane::tui {

class NcursesTerminal final : public Terminal {
 public:
  explicit NcursesTerminal(int input_fd = STDIN_FILENO, int output_fd = STDOUT_FILENO);

  std::expected<void, Error> enable_raw_mode() override;
  std::expected<void, Error> disable_raw_mode() override;
  std::expected<void, Error> enter_alternate_screen() override;
  std::expected<void, Error> leave_alternate_screen() override;
  std::expected<std::unique_ptr<Screen>, Error> open_screen() override;

 private:
  int input_fd_;
  int output_fd_;
  std::optional<termios> saved_mode_;  // the mode before raw mode, while raw mode is on
};

}  // namespace orvane::tui
