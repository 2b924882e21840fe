#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "e2e/terminal_session.hpp"
#include "e2e/viewer_test.hpp"
#include "peers/relay_sim.hpp"

namespace orvane::testing {
namespace {

class Interface : public ViewerTest {};

// A QUIC relay whose first connection gets a book of one bid and one ask; later ones nothing.
constexpr const char* ONE_LEVEL_BOOK = R"({"quic": [{"steps": [{"stream": {"type": "snapshot",
  "symbol": "ABAT", "bids": [[0, "bid", 3.41, 500, "ARCA"]], "asks": [[0, "ask", 3.42, 300,
  "ARCA"]]}}]}, {}]})";

TEST_F(Interface, KeysOpenAndClosePopUpsToggleTheViewAndSwitchTheSymbol) {
  auto s = start({"abat"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " ABAT L2 | DISCONNECTED");

  s->text("?");
  expect_screen(*s, " Keybindings ");
  s->text("x");
  expect_gone(*s, " Keybindings ");

  s->text("c");
  expect_screen(*s, " Waiting for trades...");
  s->text("c");
  expect_gone(*s, " Waiting for trades...");

  s->text("l");
  expect_screen(*s, " LULD: connecting...");
  const std::string before = s->screen();
  s->text("+-=-");  // the depth shows only with a book; nothing else may change
  s->text("?");
  expect_screen(*s, " Keybindings ");
  s->keys({"Escape"});
  expect_gone(*s, " Keybindings ");
  EXPECT_EQ(s->screen(), before);

  s->text("o");
  expect_screen(*s, "Protocol   quic_");
  s->keys({"Tab"});
  expect_screen(*s, "Remote URL wss://localhost/api/ws/l2_");
  s->keys({"BTab", "BTab"});
  expect_screen(*s, "API Key    _");
  s->keys({"Escape"});
  expect_gone(*s, " Settings ");

  s->text("/");
  expect_screen(*s, " Change Symbol ");
  s->text("brk.b");
  expect_screen(*s, " Symbol: BRK.B_");
  s->keys({"BSpace", "BSpace", "Enter"});
  expect_screen(*s, " BRK L2 Book ");
  // A new session: the chart and LULD flags are the options' again.
  EXPECT_EQ(s->screen().find(" LULD: connecting..."), std::string::npos) << s->screen();

  s->keys({"C-c"});
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 0);
  EXPECT_EQ(s->err(), "");
  expect_terminal_given_back(*s);
  EXPECT_NE(log().find("  INFO orvane_tui: Switching symbol: ABAT -> BRK\n"), std::string::npos)
      << log();
}

TEST_F(Interface, SavingTheSettingsWritesTheFileAndReloadsIt) {
  auto s = start({"ABAT", "--api-key", "k3y"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " ABAT L2 | DISCONNECTED");
  s->text("o");
  expect_screen(*s, "API Key    ***");
  s->keys({"Tab"});
  s->text("?api_key=zz");
  s->keys({"BTab", "BTab"});
  s->keys({"BSpace", "BSpace", "BSpace"});
  s->text("s3cret");
  s->keys({"Enter"});
  ASSERT_TRUE(s->wait_until([&] { return log().find("Settings reloaded") != std::string::npos; }))
      << log();
  expect_gone(*s, " Settings ");
  EXPECT_NE(log().find("  INFO orvane_tui: Settings reloaded (protocol=quic, "
                       "remote=wss://localhost/api/ws/l2?api_key=***, quic=quic://localhost:4433, "
                       "tunnel_quic=quic://localhost:4433)\n"),
            std::string::npos)
      << log();

  // The new session shows the saved key, masked.
  s->text("o");
  s->keys({"Tab"});
  expect_screen(*s, "Remote URL wss://localhost/api/ws/l2?api_key=**_");
  EXPECT_EQ(s->screen().find("zz"), std::string::npos);
  EXPECT_EQ(s->screen().find("s3cret"), std::string::npos);
  s->keys({"BTab", "BTab"});
  expect_screen(*s, "API Key    ******_");
  // An ESC with a key right behind it is that key with alt: let the Esc arrive alone.
  s->keys({"Escape"});
  expect_gone(*s, " Settings ");
  s->text("q");
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 0);
  expect_terminal_given_back(*s);

  const std::string saved = read_file(settings_file());
  EXPECT_NE(saved.find(R"("api_key": "s3cret")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("remote": "wss://localhost/api/ws/l2?api_key=zz")"), std::string::npos)
      << saved;
  EXPECT_EQ(log().find("s3cret"), std::string::npos) << log();
  EXPECT_EQ(log().find("zz"), std::string::npos) << log();
}

// A key inside a URL is masked as the API Key field masks it; what is typed and saved is not.
TEST_F(Interface, AKeyInsideAUrlIsMaskedInThePopUpAndSavedAsTyped) {
  auto s = start({"ABAT", "--remote", "ws://127.0.0.1:1/api/ws/l2?a=1&api_key=EMBED1&b=2"});
  ASSERT_TRUE(s->wait_for_interface());
  s->text("o");
  // The pop-up cuts the URL's last character and the cursor at its border.
  expect_screen(*s, "Remote URL ws://127.0.0.1:1/api/ws/l2?a=1&api_key=******&b=");
  s->keys({"Tab"});
  s->text("3");
  EXPECT_EQ(s->screen().find("EMBED1"), std::string::npos) << s->screen();
  s->keys({"Enter"});
  ASSERT_TRUE(s->wait_until([&] { return log().find("Settings reloaded") != std::string::npos; }))
      << log();
  s->text("q");
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 0);
  const std::string saved = read_file(settings_file());
  EXPECT_NE(saved.find(R"("remote": "ws://127.0.0.1:1/api/ws/l2?a=1&api_key=EMBED1&b=23")"),
            std::string::npos)
      << saved;
}

// A key's value runs to the next '&' or '#', whatever else it holds: the relay takes it so,
// and no character of it is drawn or logged.
TEST_F(Interface, AKeyHoldingQuestionMarksAndSlashesIsMaskedWholeAndReachesTheRelayAsTyped) {
  const std::string remote_key = "R1?T/A:I=L@";
  const std::string quic_key = "Q2?T/A:I=L@";
  RelaySim sim({.api_key = remote_key, .quic = false, .ws = true});
  const std::string remote = sim.ws_url("/l2") + "?api_key=" + remote_key + "&b=2";
  auto s = start({"ABAT", "--protocol", "ws", "--remote", remote, "--quic-url",
                  "quic://127.0.0.1:9/?api_key=" + quic_key});
  ASSERT_TRUE(s->wait_for_interface());
  ASSERT_TRUE(sim.wait_for_event("ws", "connect"));
  const auto connect = sim.events().front();
  EXPECT_EQ(connect.fields["api_key"], remote_key);
  EXPECT_EQ(connect.fields["query"], "api_key=" + remote_key + "&b=2");

  s->text("o");
  expect_screen(*s, "Remote URL " + sim.ws_url("/l2") + "?api_key=***********&b=2");
  expect_screen(*s, "QUIC URL   quic://127.0.0.1:9/?api_key=***********");
  for (const char* part : {"R1", "Q2", "T/A", "I=L@"})
    EXPECT_EQ(s->screen().find(part), std::string::npos) << part << " on\n" << s->screen();
  s->keys({"Escape"});
  expect_gone(*s, " Settings ");
  s->text("q");
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 0);

  const std::string log_text = log();
  EXPECT_NE(log_text.find("WebSocket relay mode: " + sim.ws_url("/l2") + "?api_key=***&b=2\n"),
            std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("T/A"), std::string::npos) << log_text;
}

// The keypad stays in the terminal's normal mode, where its keys are the typed ones.
TEST_F(Interface, KeypadKeysAreTheKeysTheyStandFor) {
  for (const char* term : {"xterm-256color", "tmux-256color"}) {
    SCOPED_TRACE(term);
    RelaySim sim({.scenario = ONE_LEVEL_BOOK});
    auto s = start({"ABAT", "--depth", "5", "--ibkr-rows", "20", "--quic-url", sim.quic_url()},
                   term, 100, 40, {"SSL_CERT_FILE=" + test_ca_file().string()});
    ASSERT_TRUE(s->wait_for_interface());
    expect_screen(*s, " ABAT L2 | Depth: 5 | ");
    EXPECT_EQ(s->pane("#{keypad_flag} #{keypad_cursor_flag}"), "0 0");

    s->keys({"KP+"});
    expect_screen(*s, " ABAT L2 | Depth: 6 | ");
    s->keys({"KP-"});
    expect_screen(*s, " ABAT L2 | Depth: 5 | ");
    s->keys({"KP/"});
    expect_screen(*s, " Change Symbol ");
    s->text("msft");
    s->keys({"KPEnter"});
    expect_screen(*s, " MSFT L2 | Waiting for data...");

    s->text("q");
    ASSERT_TRUE(s->wait_for_end());
    EXPECT_EQ(s->status(), 0);
    EXPECT_EQ(s->err(), "");
  }
}

// The frame is UTF-8 whatever the environment's locale (env -i leaves LC_ALL and LC_CTYPE
// unset, so LANG decides).
TEST_F(Interface, ANonUtf8LocaleStillDrawsTheFrame) {
  for (const char* lang : {"LANG=C", "LANG=POSIX"}) {
    SCOPED_TRACE(lang);
    auto s = start({"ABAT"}, "tmux-256color", 100, 40, {lang});
    ASSERT_TRUE(s->wait_for_interface());
    expect_screen(*s, "┌ ABAT L2 Book ─");
    expect_screen(*s, "     Size  Bar          Price │ Price          Bar  Size");
    expect_screen(*s, " ─────────────────────────────┼──────────────────────────────");
    expect_screen(*s, "└─");
    s->text("q");
    ASSERT_TRUE(s->wait_for_end());
    EXPECT_EQ(s->status(), 0);
    EXPECT_EQ(s->err(), "");
  }
}

TEST_F(Interface, AResizeRedrawsAtTheNewSize) {
  auto s = start({"ABAT"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " ABAT L2 | DISCONNECTED");
  s->text("c");
  expect_screen(*s, " Waiting for trades...");
  s->resize(80, 24);
  ASSERT_TRUE(s->wait_until([&] {
    const std::string screen = s->screen();
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines.size() == 24 && lines[23].starts_with("└") && lines[0].ends_with("┐");
  })) << s->screen();
  EXPECT_NE(s->screen().find(" Waiting for trades..."), std::string::npos) << s->screen();
  s->text("q");
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 0);
}

TEST_F(Interface, SignalsThatEndTheProgramGiveTheTerminalBack) {
  for (const int number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(number);
    auto s = start({"ABAT"});
    ASSERT_TRUE(s->wait_for_interface());
    expect_screen(*s, " ABAT L2 | DISCONNECTED");
    s->signal(number);
    ASSERT_TRUE(s->wait_for_end());
    EXPECT_EQ(s->status(), 128 + number);
    expect_terminal_given_back(*s);
  }
}

// A log read through a pipe whose reader goes away: the next line fails to be written, and
// the program goes on.
TEST_F(Interface, ALogPipeWhoseReaderHasGoneDoesNotEndTheProgram) {
  log_file_name = "log.fifo";
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
  const int reader = ::open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto s = start({"ABAT"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " ABAT L2 | DISCONNECTED");
  ::close(reader);

  s->text("/msft");
  s->keys({"Enter"});  // logs the switch
  expect_screen(*s, " MSFT L2 | DISCONNECTED");
  s->text("q");
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 0);
  EXPECT_EQ(s->err(), "");
  expect_terminal_given_back(*s);
}

// Job control: stopped, the shell has its own modes back; continued, the interface is whole
// again and takes keys.
TEST_F(Interface, AStoppedProgramLeavesTheShellItsModesAndFgTakesTheTerminalAgain) {
  auto s = start_under_shell({"ABAT"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " ABAT L2 | DISCONNECTED");

  s->signal(SIGTSTP);
  ASSERT_TRUE(s->wait_until([&] { return s->pane("#{alternate_on}") == "0"; }));
  const auto stopped = s->shell_output("stty -a");
  ASSERT_TRUE(stopped) << "the shell takes no command:\n" << s->screen();
  expect_shell_modes(*stopped);
  EXPECT_EQ(s->pane("#{cursor_flag}"), "1");

  s->text("fg");
  s->keys({"Enter"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " ABAT L2 | DISCONNECTED");
  expect_screen(*s, "v0.5.36");  // the bottom border: the whole frame, not just what changed
  s->text("c");
  expect_screen(*s, " Waiting for trades...");

  s->text("q");
  ASSERT_TRUE(s->wait_until([&] { return s->pane("#{alternate_on}") == "0"; }));
  EXPECT_EQ(s->shell_output("echo $?"), "0\n");
  const auto after = s->shell_output("stty -a");
  ASSERT_TRUE(after) << s->screen();
  expect_shell_modes(*after);
  EXPECT_EQ(s->pane("#{cursor_flag}"), "1");
}

TEST_F(Interface, ASetUpFailureGivesTheTerminalBackAndReportsTheError) {
  struct Case {
    const char* term;
    const char* err;
  };
  for (const Case& c :
       {Case{"no-such-terminal", "Error: Unknown terminal type 'no-such-terminal'\n"},
        Case{"dumb", "Error: Terminal type 'dumb' cannot move the cursor\n"}}) {
    SCOPED_TRACE(c.term);
    auto s = start({"ABAT"}, c.term);
    ASSERT_TRUE(s->wait_for_end());
    EXPECT_EQ(s->status(), 1);
    EXPECT_EQ(s->err(), c.err);
    expect_terminal_given_back(*s);
  }
}

}  // namespace
}  // namespace orvane::testing
