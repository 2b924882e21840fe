/*
 * Runs the ncurses-backed terminal on a pseudo-terminal whose far end the tests read from and type
 * into, checking both the bytes it writes and the events it decodes. The OnPty fixture opens an 80
 * x 24 pty and sets TERM. Tests that need another terminal type set TERM again before opening a
 * screen, since the outcome of open_screen follows the value set then. The checks cover raw mode
 * and the alternate screen, refused terminal types, frame diffs and colours, key decoding, resize,
 * hang-up, and what releasing a screen writes.
 */
#include "tui/terminal/ncurses_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <string>
#include <vector>

#include "tui/pty.hpp"
#include "tui/screen.hpp"

namespace orvane::tui {

// Declared in KeyEvent's namespace so gtest finds it by argument-dependent lookup when it prints a
// key in a failure message.
void PrintTo(const KeyEvent& key, std::ostream* os);

namespace {

using orvane::testing::Pty;

// The program's terminal on a pseudo-terminal of 80 x 24, as xterm.
class OnPty : public ::testing::Test {
 protected:
  // Input and output both go to the pty's terminal side, so typed bytes reach the screen and
  // written bytes reach take_output.
  OnPty() : pty(80, 24), terminal(pty.terminal(), pty.terminal()) {
    ::setenv("TERM", "xterm-256color", 1);
  }

  // A failed open is reported through a non-fatal check that carries the error's message, and the
  // function then returns null.
  std::unique_ptr<Screen> open() {
    auto screen = terminal.open_screen();
    EXPECT_TRUE(screen) << screen.error().message();
    return screen ? std::move(*screen) : nullptr;
  }

  // Declared before terminal so it is built first: terminal's constructor takes its descriptor.
  Pty pty;
  NcursesTerminal terminal;
};

// Raw mode must clear canonical input, echo, signal keys, CR-to-NL translation and flow control.
// Switching it off must restore the local, input and output flags exactly as they were. The
// alternate screen is then checked by the exact bytes of one enter and one leave.
TEST_F(OnPty, RawModeOnAndOffGivesBackTheModeAsItWas) {
  termios before{};
  ASSERT_EQ(tcgetattr(pty.terminal(), &before), 0);
  ASSERT_TRUE(terminal.enable_raw_mode());
  termios raw{};
  ASSERT_EQ(tcgetattr(pty.terminal(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  ASSERT_TRUE(terminal.disable_raw_mode());
  termios after{};
  ASSERT_EQ(tcgetattr(pty.terminal(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  ASSERT_TRUE(terminal.enter_alternate_screen());
  ASSERT_TRUE(terminal.leave_alternate_screen());
  EXPECT_EQ(pty.take_output(), "\x1b[?1049h\x1b[?1049l");
}

// /dev/null opens for reading but is not a terminal, so enabling raw mode on it must fail with
// this message.
TEST_F(OnPty, RawModeOnSomethingElseThanATerminalFails) {
  const int null = ::open("/dev/null", O_RDONLY);
  NcursesTerminal not_a_terminal(null, pty.terminal());
  auto raw = not_a_terminal.enable_raw_mode();
  ::close(null);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "Standard input is not a terminal");
}

TEST_F(OnPty, AnUnknownTerminalTypeIsAnError) {
  ::setenv("TERM", "no-such-terminal", 1);
  auto screen = terminal.open_screen();
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().message(), "Unknown terminal type 'no-such-terminal'");
}

// The refusal comes before anything is written, as the empty output shows.
TEST_F(OnPty, ATerminalTypeThatCannotPlaceTheCursorIsRefused) {
  ::setenv("TERM", "dumb", 1);
  auto screen = terminal.open_screen();
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().message(), "Terminal type 'dumb' cannot move the cursor");
  EXPECT_EQ(pty.take_output(), "");
}

// The first draw sends every cell, more than 20 bytes for each of the 24 rows. Drawing the same
// frame again sends nothing. Rewriting four cells on one row must send the new digit in under 40
// bytes, which only a diff against the previous frame allows.
TEST_F(OnPty, WritesOnlyWhatChangedSinceTheLastFrame) {
  auto screen = open();
  ASSERT_TRUE(screen->clear());
  Buffer frame(screen->area());
  ASSERT_EQ(frame.area(), (Rect{0, 0, 80, 24}));
  for (int y = 0; y < 24; ++y)
    frame.set_string(0, y, "│ 101.25  │ 2400 NSDQ ████", fg(Color::Green));
  ASSERT_TRUE(screen->draw(frame));
  EXPECT_GT(pty.take_output().size(), 24u * 20u);

  ASSERT_TRUE(screen->draw(frame));
  EXPECT_EQ(pty.take_output(), "");

  frame.set_string(11, 7, "2500", fg(Color::Green));
  ASSERT_TRUE(screen->draw(frame));
  const std::string changed = pty.take_output();
  EXPECT_NE(changed.find("5"), std::string::npos);
  EXPECT_LT(changed.size(), 40u) << changed;
}

// Each case first draws an empty frame and discards its output, so the second draw sends only the
// one styled cell, and the sequence must come directly before the X.
TEST_F(OnPty, NamedColoursAreTheTerminalsOwn) {
  struct Case {
    const char* term;
    Style style;
    const char* sequence;  // what selects the style, as ncurses writes it
  };
  const std::vector<Case> cases = {
      {"xterm-256color", fg(Color::Red), "\x1b[31m"},
      {"xterm-256color", fg(Color::Green), "\x1b[32m"},
      {"xterm-256color", fg(Color::Yellow), "\x1b[33m"},
      {"xterm-256color", fg(Color::Magenta), "\x1b[35m"},
      {"xterm-256color", fg(Color::Cyan), "\x1b[36m"},
      {"xterm-256color", fg(Color::Gray), "\x1b[37m"},
      {"xterm-256color", fg(Color::DarkGray), "\x1b[90m"},
      {"xterm-256color", fg(Color::White), "\x1b[97m"},
      {"xterm-256color", bold_fg(Color::White), "\x1b[0;1m\x1b[97m"},
      // With eight colours, bold stands in for the bright ones.
      {"screen", fg(Color::DarkGray), "\x1b[0;1m\x0f\x1b[30m"},
      {"screen", fg(Color::White), "\x1b[0;1m\x0f\x1b[37m"},
  };
  for (const auto& c : cases) {
    // Skips the two leading bytes of each sequence so the trace label starts at its printable
    // part.
    SCOPED_TRACE(c.sequence + 2);
    ::setenv("TERM", c.term, 1);
    auto screen = open();
    Buffer frame(screen->area());
    ASSERT_TRUE(screen->draw(frame));
    pty.take_output();
    frame.set_string(3, 2, "X", c.style);
    ASSERT_TRUE(screen->draw(frame));
    const std::string out = pty.take_output();
    EXPECT_NE(out.find(std::string(c.sequence) + "X"), std::string::npos) << out;
  }
}

// The figures of the frame output: what a frame of the interface costs on the line.
TEST(FrameBytes, AnUnchangedFrameSendsNothingAndOneLadderRowLittle) {
  // Uses a 120 x 40 pty of its own, outside the fixture, with a Session holding twenty bid and
  // twenty ask levels that alternate between two exchanges. The printed figures record what a
  // first, an unchanged and a one-row frame cost.
  Pty pty(120, 40);
  ::setenv("TERM", "xterm-256color", 1);
  NcursesTerminal terminal(pty.terminal(), pty.terminal());
  auto opened = terminal.open_screen();
  ASSERT_TRUE(opened) << opened.error().message();
  Screen& screen = **opened;

  orvane::testing::Session session("ABAT");
  // Bids step down by 0.01 from 100.00 and asks step up from 100.01, so the book never crosses;
  // sizes grow with i so that no two rows read alike.
  for (int i = 0; i < 20; ++i) {
    const std::string exchange = i % 2 ? "ARCA" : "NSDQ";
    session.apply(
        {exchange, 100.0 - 0.01 * i, 100 + 37 * i, i, BookSide::Bid, BookOperation::Insert});
    session.apply(
        {exchange, 100.01 + 0.01 * i, 120 + 29 * i, i, BookSide::Ask, BookOperation::Insert});
  }
  session.state.display_depth->store(10);
  Buffer buffer(screen.area());
  // Each call draws the whole interface into the same buffer, sends it, and returns the bytes of
  // that frame alone, because take_output empties what it returns.
  const auto frame = [&] {
    draw_frame(buffer, session.context, session.frame_state, UiMode{});
    EXPECT_TRUE(screen.draw(buffer));
    return pty.take_output().size();
  };
  // Clearing first and discarding the output keeps the clear's bytes out of the first frame's
  // count.
  ASSERT_TRUE(screen.clear());
  pty.take_output();
  const std::size_t first = frame();

  const std::size_t unchanged = frame();
  // The third bid level grows, still below the largest shown: its row changes, and with it
  // the update count and the pressure line.
  session.apply({"NSDQ", 99.98, 300, 2, BookSide::Bid, BookOperation::Update});
  const std::size_t one_row = frame();

  std::printf("frame bytes: first %zu, unchanged %zu, one ladder row changed %zu\n", first,
              unchanged, one_row);
  // The first frame is over 2000 bytes, the repeated one is zero, and one changed level is at most
  // 300 bytes but more than nothing.
  EXPECT_GT(first, 2000u);
  EXPECT_EQ(unchanged, 0u);
  EXPECT_LE(one_row, 300u);
  EXPECT_GT(one_row, 0u);
}

// Each sequence is typed on the far end and must come back as exactly one event within half a
// second. A lone escape is Esc, while escape followed by x is alt+x, and the two Other sequences
// must each decode to a single key rather than several characters.
TEST_F(OnPty, DecodesWhatTheKeyboardSends) {
  auto screen = open();
  struct Case {
    const char* typed;
    std::optional<TerminalEvent> expected;
  };
  const std::vector<Case> cases = {
      {"q", char_key("q")},
      {"\x03", char_key("c", {.control = true})},
      {"\x1b", named_key(KeyCode::Esc)},
      {"\x1bx", char_key("x", {.alt = true})},
      {"\x1b[Z", named_key(KeyCode::BackTab, {.shift = true})},
      {"\x7f", named_key(KeyCode::Backspace)},
      {"\r", named_key(KeyCode::Enter)},
      {"\t", named_key(KeyCode::Tab)},
      {"\xc3\xa9", char_key("\xc3\xa9")},
      {"\x1b[A", named_key(KeyCode::Other)},
      {"\x1bOA", named_key(KeyCode::Other)},
      // The keypad's + and Enter in application mode, and Enter as tmux sends it otherwise.
      {"\x1bOk", char_key("+")},
      {"\x1bOM", named_key(KeyCode::Enter)},
      {"\n", named_key(KeyCode::Enter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    pty.type(c.typed);
    auto event = screen->next_event(std::chrono::milliseconds(500));
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, c.expected);
    // A zero timeout returns at once, so an empty answer here shows the typed bytes were used up
    // by one event and not split.
    auto nothing = screen->next_event(std::chrono::milliseconds(0));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);
  }
}

// After the signal, the next event is Resize, and area() then reports the pty's new 120 x 30 size.
TEST_F(OnPty, AResizeIsAnEventAndTheAreaFollowsIt) {
  auto screen = open();
  pty.resize(120, 30);
  std::raise(SIGWINCH);  // the pty is not this process's controlling terminal
  auto event = screen->next_event(std::chrono::milliseconds(500));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, TerminalEvent(Resize{}));
  EXPECT_EQ(screen->area(), (Rect{0, 0, 120, 30}));
}

// The keypad stays in whatever mode the terminal is in: no keypad-transmit sequence
// (xterm's "\x1b[?1h\x1b=") on opening, no keypad-local one ("\x1b[?1l\x1b>") on release.
TEST_F(OnPty, LeavesTheKeypadModeAlone) {
  for (const char* term : {"xterm-256color", "tmux-256color"}) {
    SCOPED_TRACE(term);
    ::setenv("TERM", term, 1);
    auto screen = open();
    ASSERT_TRUE(screen->clear());
    const std::string opened = pty.take_output();
    // Destroying the screen releases the terminal, so the bytes taken after the reset are what
    // release writes.
    screen.reset();
    const std::string released = pty.take_output();
    for (const char* mode : {"\x1b=", "\x1b>", "\x1b[?1h", "\x1b[?1l"}) {
      EXPECT_EQ(opened.find(mode), std::string::npos) << opened;
      EXPECT_EQ(released.find(mode), std::string::npos) << released;
    }
  }
}

// Release must end with the cursor-on sequence. Once the far end is closed that write fails with
// EIO, and the reason goes to standard error.
TEST_F(OnPty, ReleasingShowsTheCursorOrSaysWhyNot) {
  auto screen = open();
  pty.take_output();
  screen.reset();
  const std::string released = pty.take_output();
  EXPECT_TRUE(released.ends_with("\x1b[?12l\x1b[?25h")) << released;  // cursor on

  screen = open();
  pty.close_master();
  ::testing::internal::CaptureStderr();
  screen.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to show the cursor: Input/output error\n");
}

// The far end closed with no SIGHUP for this process: the read fails with EIO, which is a
// hang-up, and nothing more is written, not even why the cursor stays hidden.
TEST_F(OnPty, ATerminalWhoseFarEndClosedIsAHangUp) {
  auto screen = open();
  pty.close_master();
  // The read failing on the closed far end arrives as a HangUp event, not as an error.
  auto event = screen->next_event(std::chrono::milliseconds(500));
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(*event, TerminalEvent(HangUp{}));
  ::testing::internal::CaptureStderr();
  // Unlike the case where the far end closed without a read, release after a hang-up writes no
  // message.
  screen.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orvane::tui
