#include "tui/terminal/ncurses_terminal.hpp"

#include <fcntl.h>
#include <poll.h>

#define NCURSES_NOMACROS
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "text/utf8.hpp"
#include "tui/terminal/key_decoding.hpp"

namespace orvane::tui {

namespace {

constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";

Error system_error(int error_number) {
  return Error(std::strerror(error_number));
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(system_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Code points of a cell's grapheme (well-formed UTF-8, as the buffer keeps it), at most
// what one ncurses cell holds.
std::size_t to_wide(std::string_view symbol, wchar_t (&out)[CCHARW_MAX + 1]) {
  std::size_t count = 0;
  while (!symbol.empty() && count < CCHARW_MAX) {
    const utf8::Decoded character = utf8::decode_trusted(symbol);
    out[count++] = static_cast<wchar_t>(character.code);
    symbol.remove_prefix(character.length);
  }
  out[count] = L'\0';
  return count;
}

// One colour pair per named colour, numbered as the colours are, the background the
// terminal's own.
static_assert(static_cast<int>(Color::Red) == 1 && static_cast<int>(Color::White) == 8);
struct Palette {
  bool colours = false;
  bool bright = false;  // 16 colours or more: DarkGray and White are the bright variants

  void set_up() {
    if (!has_colors() || start_color() == ERR)
      return;
    const bool default_background = use_default_colors() == OK;
    bright = COLORS >= 16;
    const short background = default_background ? -1 : COLOR_BLACK;
    const short foregrounds[] = {COLOR_RED,
                                 COLOR_GREEN,
                                 COLOR_YELLOW,
                                 COLOR_MAGENTA,
                                 COLOR_CYAN,
                                 COLOR_WHITE,
                                 static_cast<short>(bright ? 8 : COLOR_BLACK),
                                 static_cast<short>(bright ? 15 : COLOR_WHITE)};
    for (short i = 0; i < 8; ++i)
      init_pair(static_cast<short>(i + 1), foregrounds[i], background);
    colours = true;
  }

  // The pair and attributes of a style; without bright colours bold stands in for them.
  std::pair<short, attr_t> of(const Style& style) const {
    attr_t attributes = style.bold ? A_BOLD : A_NORMAL;
    if (!colours || style.fg == Color::Default)
      return {0, attributes};
    if (!bright && (style.fg == Color::DarkGray || style.fg == Color::White))
      attributes |= A_BOLD;
    return {static_cast<short>(style.fg), attributes};
  }
};

class NcursesScreen final : public Screen, private CodeSource {
 public:
  static std::expected<std::unique_ptr<Screen>, Error> open(int input_fd, int output_fd) {
    const char* type = std::getenv("TERM");
    if (!type || !*type)
      return std::unexpected(Error("TERM is not set"));
    // newterm leaks its first allocation when the type is unknown; setupterm does not.
    int status = 0;
    if (setupterm(type, output_fd, &status) != OK)
      return std::unexpected(Error(fmt::format("Unknown terminal type '{}'", type)));
    // Without cursor addressing (TERM=dumb) every frame would be written over the last.
    const char* cup = tigetstr("cup");
    const bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    if (!addressable)
      return std::unexpected(Error(fmt::format("Terminal type '{}' cannot move the cursor", type)));
    std::unique_ptr<NcursesScreen> screen(new NcursesScreen(input_fd, output_fd));
    if (!screen->input_ || !screen->output_)
      return std::unexpected(system_error(errno));
    screen->screen_ = newterm(type, screen->output_, screen->input_);
    if (!screen->screen_)
      return std::unexpected(Error(fmt::format("Unknown terminal type '{}'", type)));
    set_term(screen->screen_);
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    // No keypad(): it would switch the terminal's keypad to application mode, where its
    // keys come as escape sequences. The keys' sequences reach the decoder as bytes.
    meta(stdscr, TRUE);
    // Colours first: hiding the cursor sends what they queued, which would otherwise
    // follow the cursor's own sequence on release.
    screen->palette_.set_up();
    screen->cursor_hidden_ = curs_set(0) != ERR;
    return screen;
  }

  ~NcursesScreen() override {
    if (screen_) {
      set_term(screen_);
      if (cursor_hidden_ && !gone_)
        show_cursor();
      delscreen(screen_);
    }
    if (input_)
      std::fclose(input_);
    if (output_)
      std::fclose(output_);
  }

  Rect area() override { return Rect{0, 0, getmaxx(stdscr), getmaxy(stdscr)}; }

  std::expected<void, Error> clear() override {
    if (wclear(stdscr) == ERR || wrefresh(stdscr) == ERR)
      return std::unexpected(Error("Failed to clear the screen"));
    return {};
  }

  std::expected<void, Error> draw(const Buffer& buffer) override {
    const Rect screen = area().intersection(buffer.area());
    for (int y = screen.y; y < screen.bottom(); ++y) {
      for (int x = screen.x; x < screen.right(); ++x) {
        const Cell& cell = buffer.at(x, y);
        if (cell.continuation())
          continue;
        wchar_t text[CCHARW_MAX + 1];
        if (to_wide(cell.symbol, text) == 0)
          continue;
        const auto [pair, attributes] = palette_.of(cell.style);
        cchar_t c;
        setcchar(&c, text, attributes, pair, nullptr);
        // The bottom-right cell is written but reports an error: the cursor cannot move on.
        mvwadd_wch(stdscr, y, x, &c);
      }
    }
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR)
      return std::unexpected(Error("Failed to update the screen"));
    return {};
  }

  std::expected<std::optional<TerminalEvent>, Error> next_event(
      std::chrono::milliseconds timeout) override {
    // ncurses may hold codes already read, and a resize shows only in wgetch.
    auto first = next(std::chrono::milliseconds(0));
    if (!first) {
      pollfd fd{input_fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno != EINTR)
        return std::unexpected(system_error(errno));
      if (ready > 0 && (fd.revents & POLLNVAL))
        return std::unexpected(system_error(EIO));
      const bool hung_up = ready > 0 && (fd.revents & (POLLERR | POLLHUP));
      if (!hung_up || (fd.revents & POLLIN))
        first = next(std::chrono::milliseconds(0));
      if (!first && hung_up) {
        gone_ = true;
        return std::optional<TerminalEvent>(HangUp{});
      }
      if (!first)
        return std::optional<TerminalEvent>();
    }
    return decode_event(*first, *this);
  }

 private:
  NcursesScreen(int input_fd, int output_fd)
      : input_fd_(input_fd),
        output_fd_(output_fd),
        input_(open_copy(input_fd, "r")),
        output_(open_copy(output_fd, "w")) {}

  // ncurses takes streams; a copy of the descriptor keeps fclose off the caller's.
  static FILE* open_copy(int fd, const char* mode) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
      return nullptr;
    FILE* stream = fdopen(copy, mode);
    if (!stream)
      ::close(copy);
    return stream;
  }

  std::optional<int> next(std::chrono::milliseconds wait) override {
    wtimeout(stdscr, static_cast<int>(wait.count()));
    const int code = wgetch(stdscr);
    if (code == ERR)
      return std::nullopt;
    return code;
  }

  void unget(int code) override { ungetch(code); }

  void show_cursor() {
    const char* sequence = tigetstr("cnorm");
    if (!sequence || sequence == reinterpret_cast<char*>(-1))
      return;
    if (auto written = write_all(output_fd_, sequence); !written)
      fmt::print(stderr, "Failed to show the cursor: {}\n", written.error().message());
  }

  int input_fd_;
  int output_fd_;
  FILE* input_;
  FILE* output_;
  SCREEN* screen_ = nullptr;
  bool cursor_hidden_ = false;
  bool gone_ = false;  // a hang-up was reported: nobody is left to see the cursor or an error
  Palette palette_;
};

}  // namespace

NcursesTerminal::NcursesTerminal(int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd) {}

std::expected<void, Error> NcursesTerminal::enable_raw_mode() {
  termios mode{};
  if (tcgetattr(input_fd_, &mode) != 0) {
    // ENOTTY reads "Inappropriate ioctl for device", which names no culprit.
    if (errno == ENOTTY)
      return std::unexpected(Error("Standard input is not a terminal"));
    return std::unexpected(system_error(errno));
  }
  termios raw_mode = mode;
  cfmakeraw(&raw_mode);
  if (tcsetattr(input_fd_, TCSANOW, &raw_mode) != 0)
    return std::unexpected(system_error(errno));
  saved_mode_ = mode;
  return {};
}

std::expected<void, Error> NcursesTerminal::disable_raw_mode() {
  if (!saved_mode_)
    return {};
  if (tcsetattr(input_fd_, TCSANOW, &*saved_mode_) != 0)
    return std::unexpected(system_error(errno));
  saved_mode_.reset();
  return {};
}

std::expected<void, Error> NcursesTerminal::enter_alternate_screen() {
  return write_all(output_fd_, ENTER_ALTERNATE_SCREEN);
}

std::expected<void, Error> NcursesTerminal::leave_alternate_screen() {
  return write_all(output_fd_, LEAVE_ALTERNATE_SCREEN);
}

std::expected<std::unique_ptr<Screen>, Error> NcursesTerminal::open_screen() {
  return NcursesScreen::open(input_fd_, output_fd_);
}

}  // namespace orvane::tui
