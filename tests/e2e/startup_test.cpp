/*
 * Runs the built program as a child process for each case and checks its exit status, standard
 * error and log file at startup. Each test gets a fresh temporary HOME from the Startup fixture.
 * run() starts the program with standard input that is not a terminal, so it ends on its own
 * before the interface. run_and_quit() starts it inside a TerminalSession, types "q" once the
 * alternate screen is on, and reads the status and standard error from files the session's shell
 * writes. complete() adds the log file option and the shared environment to both paths, and
 * expect_only_mode_line() checks the log's first line and that it is the program's only line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "e2e/run_program.hpp"
#include "e2e/terminal_session.hpp"
#include "peers/fake-gateway/fake_gateway.hpp"
#include "peers/relay_sim.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The real binary with a throw-away HOME and log file per case.
class Startup : public ::testing::Test {
 protected:
  // Both paths are built from home_, so each test's log and saved settings stay inside its own
  // temporary directory; settings_file is where the settings tests write the JSON the program then
  // reads.
  fs::path log_path() const { return home_ / "orvane.log"; }
  fs::path settings_file() const { return home_ / ".config/quillmere/orvane-tui.json"; }

  // Runs to an end that comes before the interface (standard input is not a terminal).
  ProgramResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                    bool default_log_file = true) {
    // complete() edits args and env in place, so the caller's environment entries come before the
    // common ones from program_env.
    complete(args, env, default_log_file);
    return run_program(ORVANE_TUI_BINARY, args, env);
  }

  // Runs in a terminal and quits at once from the interface.
  ProgramResult run_and_quit(std::vector<std::string> args, std::vector<std::string> env = {},
                             bool default_log_file = true) {
    complete(args, env, default_log_file);
    // TERM and LANG are appended after the fixture's environment, which gives every terminal case
    // the same terminal type and a UTF-8 locale.
    env.push_back("TERM=tmux-256color");
    env.push_back("LANG=C.UTF-8");
    TerminalSession session(ORVANE_TUI_BINARY, args, env);
    // A session that ends before the alternate screen, such as a direct session that cannot
    // connect, gets no key; wait_for_end() still collects its status.
    if (session.wait_for_interface())
      session.text("q");
    EXPECT_TRUE(session.wait_for_end()) << session.screen();
    // Nothing reads standard output in a terminal, so out is left empty; status and err come from
    // the files written by the session's shell.
    return ProgramResult{session.status(), "", session.err()};
  }

  // Tests that pass their own --log-file set default_log_file to false, so the option appears only
  // once on the command line.
  void complete(std::vector<std::string>& args, std::vector<std::string>& env,
                bool default_log_file) const {
    if (default_log_file) {
      args.push_back("--log-file");
      args.push_back(log_path().string());
    }
    // The common environment is derived from the fixture's home directory, so the program's HOME
    // is the test's temporary one.
    const auto common = program_env(home_.path());
    env.insert(env.end(), common.begin(), common.end());
  }

  // The lines of the program's own target; the sessions' clients write under theirs.
  std::string program_lines() const {
    std::string lines;
    // Only lines containing " orvane_tui: " are kept, so lines that other targets write into the
    // same file do not count.
    std::istringstream log(read_file(log_path()));
    for (std::string line; std::getline(log, line);)
      if (line.find(" orvane_tui: ") != std::string::npos)
        lines += line + "\n";
    return lines;
  }

  // The log file begins with the mode line, the one info line of orvane_tui.
  void expect_only_mode_line(const std::string& message) {
    const std::string log = read_file(log_path());
    // "2026-12-16T02:43:00.123456Z  INFO orvane_tui: ...\n": digits where the pattern has 9.
    const std::string stamp = "9999-99-99T99:99:99.999999Z";
    // Checked first so that log[i] stays in range for every index below stamp.size() and at least
    // one character follows the stamp.
    ASSERT_GT(log.size(), stamp.size()) << log;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      if (stamp[i] == '9') {
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(log[i]))) << log;
      } else {
        ASSERT_EQ(log[i], stamp[i]) << log;
      }
    }
    // The message must follow the stamp directly, with two spaces before INFO, and must end the
    // first line.
    const std::string line = "  INFO orvane_tui: " + message + "\n";
    EXPECT_EQ(log.substr(stamp.size(), line.size()), line) << log;
    const std::string lines = program_lines();
    // One newline among the program's lines means exactly one line from its target, so any further
    // line fails even when the first line matches.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  }

  // googletest builds a new fixture for each TEST_F, so every test starts with an empty home
  // directory.
  TempDir home_;
};

// Help and version exit before the log file is opened, so the path passed with --log-file is never
// created.
TEST_F(Startup, HelpAndVersionGoToStandardOutputWithStatusZero) {
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Level II market depth viewer"), std::string::npos);
  EXPECT_EQ(help.err, "");
  auto version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvane 0.5.36 (3708fd80)\n");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(Startup, UsageErrorsEndWithStatusTwoBeforeAnythingElse) {
  // Every argument set has at least two elements, so args[1] can label a failure; each one must
  // end with status 2 and the usage line before any log file exists.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"ABAT", "--port", "65536"},
                                             {"ABAT", "XYZ"},
                                             {"-p", "4001", "ABAT"},
                                             {"ABAT", "--chart=1"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: orvane [OPTIONS] [SYMBOL]"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(log_path()));
  }
}

// A missing symbol ends with status 1, not the usage status 2; the second run shows that an
// existing log is neither truncated nor appended to.
TEST_F(Startup, MissingSymbolIsAnErrorThatLeavesTheLogFileAlone) {
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Symbol is required. Usage: orvane-tui ABAT\n");
  EXPECT_FALSE(fs::exists(log_path()));

  write_file(log_path(), "earlier run\n");
  EXPECT_EQ(run({}).status, 1);
  EXPECT_EQ(read_file(log_path()), "earlier run\n");
}

// An unknown level is only found after the log file is opened, so unlike a missing symbol it
// leaves an earlier log truncated to empty.
TEST_F(Startup, UnknownLogLevelLeavesAnEmptyLogFile) {
  write_file(log_path(), "earlier run\n");
  auto r = run({"ABAT", "--log-level", "verbose"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("verbose"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_EQ(read_file(log_path()), "");
}

// false keeps the fixture from adding its own --log-file; the message ends with the system's text
// for a missing directory.
TEST_F(Startup, LogFileInAMissingFolderGivesThePathAndTheSystemsMessage) {
  const auto path = home_ / "no/such/dir/x.log";
  auto r = run({"ABAT", "--log-file", path.string()}, {}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to create log file " + path.string() + ": No such file or directory\n");
}

// The first half checks that a normal run creates the log with permission bits 0600, owner read
// and write only.
TEST_F(Startup, LogFileIsOwnerOnlyAndNeverFollowsASymbolicLink) {
  ASSERT_EQ(run_and_quit({"ABAT"}).status, 0);
  // Zero-initialised so that no field holds garbage if stat fails before the assertion reports it.
  struct stat st {};
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto victim = home_ / "victim";
  write_file(victim, "keep");
  const auto link = home_ / "link.log";
  fs::create_symlink(victim, link);
  // The link's target must keep its content, so the program neither truncated nor wrote through
  // the link.
  auto r = run({"ABAT", "--log-file", link.string()}, {}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to create log file " + link.string() + ": it is a symbolic link\n");
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(Startup, ModeLineNamesTheTransportWithKeysMasked) {
  // One startup per case: the arguments, the expected mode line, the expected status and the
  // expected start of standard error.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;       // relay sessions run until quit; broker sessions without a broker end
    std::string err;  // the start of standard error
  };
  // Loopback addresses only: the sessions really connect.
  const std::vector<Case> cases = {
      {{"abat"}, "QUIC relay mode: quic://localhost:4433", 0, ""},
      {{"abat", "--quic-url", "quic://127.0.0.1:9/?api_key=secret"},
       "QUIC relay mode: quic://127.0.0.1:9/?api_key=***",
       0,
       ""},
      {{"abat", "--protocol", "ws", "--remote", "wss://127.0.0.1:9/api/ws/l2?x=1&api_key=secret"},
       "WebSocket relay mode: wss://127.0.0.1:9/api/ws/l2?x=1&api_key=***",
       0,
       ""},
      {{"abat", "--protocol", "ws", "--remote", "ws://127.0.0.1:9/l2?api_key=k1?T/A:I=L@&b=2"},
       "WebSocket relay mode: ws://127.0.0.1:9/l2?api_key=***&b=2",
       0,
       ""},
      {{"abat", "--quic-url", "quic://127.0.0.1:9/?x=1?api_key=k1?T/A:I=L@#f"},
       "QUIC relay mode: quic://127.0.0.1:9/?x=1?api_key=***#f",
       0,
       ""},
      {{"abat", "--protocol", "QUIC"}, "WebSocket relay mode: wss://localhost/api/ws/l2", 0, ""},
      {{"abat", "--protocol", "quic-tunnel"},
       "QUIC tunnel mode: quic://localhost:4433 -> (not set)",
       1,
       "Error: --tunnel-ibkr-host is required for quic-tunnel mode\n"},
      {{"abat", "--protocol", "quic-tunnel", "--tunnel-quic-url", "quic://127.0.0.1:9?api_key=k",
        "--tunnel-ibkr-host", "gw:4001"},
       "QUIC tunnel mode: quic://127.0.0.1:9?api_key=*** -> gw:4001",
       1,
       "Error: --api-key is required for quic-tunnel mode\n"},
      {{"abat", "--protocol", "direct", "--port", "9"},
       "Direct IBKR mode: 127.0.0.1:9 (client_id=1100)",
       1,
       "Error: "},
      {{"abat", "--direct", "--protocol", "ws", "--host", "127.0.0.2", "--port", "9",
        "--client-id=-5"},
       "Direct IBKR mode: 127.0.0.2:9 (client_id=-5)",
       1,
       "Error: "},
  };
  // Each case runs in a terminal; relay cases reach the interface and quit with 0, tunnel and
  // direct cases end with 1 before it. In the masked cases, a key's value runs up to the next '&'
  // or '#', so "?", "/", ":", "=" and "@" inside it are hidden too, while "&b=2" and "#f" stay. An
  // uppercase "QUIC" protocol gives the WebSocket relay's default line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run_and_quit(c.args);
    // An assertion stops the test at the first case with a wrong status, before its log is
    // checked.
    ASSERT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // starts_with("") holds for any text, so an empty expected prefix needs this exact comparison.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // The mode line is written even for sessions that then fail, as the status-1 cases show.
    expect_only_mode_line(c.message);
  }
}

// Without a terminal, the default QUIC relay line is still logged before the terminal check fails.
TEST_F(Startup, WithoutATerminalTheInterfaceFailsAfterTheModeLine) {
  auto r = run({"ABAT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Standard input is not a terminal\n");
  expect_only_mode_line("QUIC relay mode: quic://localhost:4433");
}

TEST_F(Startup, LevelsComeFromTheOptionAndTheEnvironment) {
  // At warn the info mode line is filtered out, so none of the program's lines reach the file.
  auto warn = run_and_quit({"ABAT", "--log-level", "warn"});
  EXPECT_EQ(warn.status, 0);
  EXPECT_EQ(program_lines(), "");

  // A level written in capitals is accepted as well.
  EXPECT_EQ(run_and_quit({"ABAT", "--log-level", "TRACE"}).status, 0);
  expect_only_mode_line("QUIC relay mode: quic://localhost:4433");

  // A longer prefix in the environment decides for its target.
  EXPECT_EQ(run_and_quit({"ABAT"}, {"SPDLOG_LEVEL=orvane_tui=error"}).status, 0);
  EXPECT_EQ(program_lines(), "");

  // The program's directive replaces an entry for exactly "orvane".
  EXPECT_EQ(run_and_quit({"ABAT"}, {"SPDLOG_LEVEL=orvane=off"}).status, 0);
  expect_only_mode_line("QUIC relay mode: quic://localhost:4433");
}

// The malformed first entry is reported once on standard error, and the entry after it still
// applies, because the mode line is logged at info.
TEST_F(Startup, BadFilterEntriesAreReportedAndSkipped) {
  auto r = run_and_quit({"ABAT"}, {"SPDLOG_LEVEL=verbose,orvane_tui=info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("ignoring `verbose`: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  expect_only_mode_line("QUIC relay mode: quic://localhost:4433");
}

TEST_F(Startup, SavedSettingsOverrideTheCommandLine) {
  // Saved protocol and remote replace --direct from the command line, so a WebSocket relay session
  // starts and quits with 0.
  write_file(settings_file(), R"({"protocol": "ws", "remote": "wss://127.0.0.4:9/api/ws/l2"})");
  EXPECT_EQ(run_and_quit({"ABAT", "--direct"}).status, 0);
  expect_only_mode_line("WebSocket relay mode: wss://127.0.0.4:9/api/ws/l2");

  // No broker listens there, so the direct session ends the program before the interface.
  write_file(settings_file(), R"({"protocol": "direct", "host": "127.0.0.3", "port": 9})");
  // Status 1 because nothing accepts the direct connection on port 9 of the saved host.
  EXPECT_EQ(run_and_quit({"ABAT", "--protocol", "quic"}).status, 1);
  expect_only_mode_line("Direct IBKR mode: 127.0.0.3:9 (client_id=1100)");

  // One bad value discards the whole file.
  write_file(settings_file(), R"({"protocol": "ws", "port": 65536})");
  // The whole file is ignored, including its valid "ws", so the default QUIC relay is used.
  EXPECT_EQ(run_and_quit({"ABAT"}).status, 0);
  expect_only_mode_line("QUIC relay mode: quic://localhost:4433");
}

// The note after the error lists each saved value the failing session used and the file that holds
// it.
TEST_F(Startup, ASessionThatCannotStartNamesTheSavedValuesItUsed) {
  const std::string refused =
      "Error: Failed to connect to TWS at 127.0.0.1:9: Connection refused\n";
  write_file(settings_file(), R"({"protocol": "direct", "port": 9})");
  auto saved = run({"ABAT", "--protocol", "quic"});
  EXPECT_EQ(saved.status, 1);
  // The saved protocol and port are both named, in the order protocol then port, followed by the
  // settings path.
  EXPECT_EQ(saved.err, refused + "(protocol \"direct\" and port 9 are saved in " +
                           settings_file().string() + ")\n");

  // The same failure from the command line alone names no file.
  fs::remove(settings_file());
  auto given = run({"ABAT", "--protocol", "direct", "--port", "9"});
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.err, refused);
}

TEST_F(Startup, AnInterfaceErrorOfASessionOnSavedValuesNamesNoFile) {
  // The broker session starts on the saved values; only the terminal then fails.
  FakeGateway gateway;
  write_file(settings_file(),
             R"({"protocol": "direct", "port": )" + std::to_string(gateway.port()) + "}");
  auto r = run({"ABAT", "--protocol", "quic"});
  EXPECT_EQ(r.status, 1);
  // No note follows, because the failure comes from the terminal and not from the session built on
  // the saved values.
  EXPECT_EQ(r.err, "Error: Standard input is not a terminal\n");
}

TEST_F(Startup, ATunnelThatCannotCarryTheBrokerConnectionIsNamedInTheError) {
  // The key is passed to every case and must never appear in standard error.
  const std::string key = "k3y-never-shown";
  // The relay expects another key, has no gateway behind it, closes the tunnel's connection
  // with words of its own, or is not there at all.
  RelaySim refusing_key({.api_key = "another"});
  RelaySim without_gateway({.api_key = key});
  // It closes once the auth line is in, while the tunnel waits for the reply.
  RelaySim closing({.scenario = R"({"tunnel": [{"auth_silent": true, "steps": [{"close": {"code": 3,
      "reason": "gone\u001b]0;owned\u0007\u001b[2J\r\u009b1m"}}]}]})"});
  struct Case {
    std::string name;
    std::string tunnel_url;
    std::string cause;  // the start of the tunnel's failure
  };
  // Each case expects the start of the cause text that follows the broker error.
  const Case cases[] = {
      {"refused key", refusing_key.quic_url(),
       R"(Tunnel auth failed: {"type":"auth","status":"error","message":"invalid api key"})"},
      {"refused service", without_gateway.quic_url(),
       R"(Tunnel handshake failed: {"status":"error")"},
      {"unreachable relay", "quic://127.0.0.1:9", "QUIC connection failed"},
      // The relay's control characters reach the terminal escaped, as in the log.
      {"closed with a reason", closing.quic_url(),
       R"(read_line failed: QUIC connection closed by peer (application error 3, reason "gone\x1b]0;owned\x07\x1b[2J\r\u{9b}1m"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SSL_CERT_FILE points the program's certificate lookup at the test's CA file, so the
    // simulated relays' certificates can be verified.
    auto r = run({"ABAT", "--protocol", "quic-tunnel", "--tunnel-quic-url", c.tunnel_url,
                  "--tunnel-ibkr-host", "gw:4001", "--api-key", key},
                 {"SSL_CERT_FILE=" + test_ca_file().string()});
    EXPECT_EQ(r.status, 1);
    // The broker's own error stays first; what the tunnel knows is why.
    EXPECT_TRUE(r.err.starts_with("Error: TWS ")) << r.err;
    // The tunnel's failure must appear as the single cause, indented by four spaces, after a blank
    // line and "Caused by:".
    EXPECT_NE(r.err.find("\n\nCaused by:\n    " + c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
    // Taking the byte as unsigned char keeps bytes of 0x80 and above from comparing as negative;
    // newline is the only control byte allowed, and DEL is refused too.
    EXPECT_FALSE(std::ranges::any_of(r.err, [](unsigned char byte) {
      return (byte < 0x20 && byte != '\n') || byte == 0x7f;
    })) << r.err;
  }
}

}  // namespace
}  // namespace orvane::testing
