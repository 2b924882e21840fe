#include "tui/run_tui.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "file/descriptor.hpp"
#include "state/shared_state.hpp"
#include "support/log_capture.hpp"
#include "tui/terminal/ending_signals.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using tui::char_key;
using tui::KeyCode;
using tui::named_key;

// One answer of next_event: an event, no event in time, an error, or something done
// while the loop waits (a signal arriving, the window changing size).
using Step = std::variant<tui::TerminalEvent, std::nullopt_t, Error, std::function<void()>>;

// A terminal that records every call and fails the step it is told to.
struct Recorder {
  // Includes release from the screen's destructor, so the list shows when run_tui drops the
  // screen.
  std::vector<std::string> calls;
  std::string failing;     // the call that fails, if any
  std::deque<Step> steps;  // answers of next_event, in order
  // Returned by area(); a function step can change it to act as a resize.
  tui::Rect area{0, 0, 100, 40};
  std::vector<tui::Rect> drawn;  // the area of every frame drawn
  bool echo = false;             // also to standard error, for death tests

  // A call is recorded before it fails, which is why a failed step still appears in the expected
  // lists.
  std::expected<void, Error> call(const std::string& name) {
    calls.push_back(name);
    // A death test's child can report only through its output, which EXPECT_EXIT matches against
    // these names.
    if (echo)
      std::fprintf(stderr, "%s\n", name.c_str());
    if (name == failing)
      return std::unexpected(Error(name + " failed"));
    return {};
  }
};

class RecordingScreen final : public tui::Screen {
 public:
  explicit RecordingScreen(Recorder& r) : r_(r) {}
  // Release is recorded from the destructor; its result is dropped, since a destructor cannot
  // return it.
  ~RecordingScreen() override { (void)r_.call("release"); }
  tui::Rect area() override { return r_.area; }
  std::expected<void, Error> clear() override { return r_.call("clear"); }
  std::expected<void, Error> draw(const tui::Buffer& buffer) override {
    // The buffer's area is kept so a test can see the size of each frame drawn.
    r_.drawn.push_back(buffer.area());
    return r_.call("draw");
  }
  std::expected<std::optional<tui::TerminalEvent>, Error> next_event(
      std::chrono::milliseconds timeout) override {
    // Every wait must use the loop's POLL_INTERVAL.
    EXPECT_EQ(timeout, POLL_INTERVAL);
    // The wait is recorded before a step is taken, so even a failed read shows up as event.
    if (auto called = r_.call("event"); !called)
      return std::unexpected(called.error());
    // Function steps run and are consumed without answering, so one wait can run an action and
    // then return the next step. An empty queue ends the run with an error, so a test cannot loop
    // for ever.
    for (;;) {
      if (r_.steps.empty())
        return std::unexpected(Error("no more events"));
      Step step = std::move(r_.steps.front());
      r_.steps.pop_front();
      if (auto* event = std::get_if<tui::TerminalEvent>(&step))
        return *event;
      if (std::holds_alternative<std::nullopt_t>(step))
        return std::nullopt;
      if (auto* error = std::get_if<Error>(&step))
        return std::unexpected(*error);
      std::get<std::function<void()>>(step)();
    }
  }

 private:
  Recorder& r_;
};

class RecordingTerminal final : public tui::Terminal {
 public:
  explicit RecordingTerminal(Recorder& r) : r_(r) {}
  std::expected<void, Error> enable_raw_mode() override { return r_.call("raw on"); }
  std::expected<void, Error> disable_raw_mode() override { return r_.call("raw off"); }
  std::expected<void, Error> enter_alternate_screen() override { return r_.call("alternate on"); }
  std::expected<void, Error> leave_alternate_screen() override { return r_.call("alternate off"); }
  std::expected<std::unique_ptr<tui::Screen>, Error> open_screen() override {
    if (auto called = r_.call("open"); !called)
      return std::unexpected(called.error());
    // The screen shares the recorder, so its calls land in the same list as the terminal's.
    return std::make_unique<RecordingScreen>(r_);
  }

 private:
  Recorder& r_;
};

class RunTui : public ::testing::Test {
 protected:
  RunTui() : state(new_shared_state("ABAT", DisplayDefaults{})) {
    state.connected = make_flag(false);
    state.display_depth->store(5);
  }

  // max depth 10 and the same saved values that the key table tests use.
  UiContext context() const {
    return UiContext{state,
                     SavedSettings{.host = "127.0.0.1",
                                   .port = 4001,
                                   .api_key = "k3y",
                                   .protocol = "quic",
                                   .remote = "wss://relay/api/ws/l2",
                                   .quic_url = "quic://relay:4433"},
                     10};
  }

  // Appends, so a test can queue steps over several calls, as the settings test does.
  void keys(const std::vector<Step>& steps) {
    recorder.steps.insert(recorder.steps.end(), steps.begin(), steps.end());
  }

  // The terminal lives only for the call, while the recorder outlives it for the checks.
  std::expected<UiOutcome, Error> run() {
    RecordingTerminal terminal(recorder);
    return run_tui(context(), terminal);
  }

  SharedState state;
  Recorder recorder;
};

using Calls = std::vector<std::string>;
const UiOutcome QUITS{UiOutcome::Quit{}};
const Calls SET_UP = {"raw on", "alternate on", "open", "clear"};
// Undoes SET_UP in this order, with release from the screen's destructor last.
const Calls RESTORE = {"raw off", "alternate off", "release"};

Calls concat(std::initializer_list<Calls> parts) {
  Calls all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A turn is a draw followed by a wait. The nullopt step is a turn with no key, so q on the second
// wait quits after two draws.
TEST_F(RunTui, DrawsEveryTurnAndGivesTheTerminalBackOnQuit) {
  keys({std::nullopt, char_key("q")});
  EXPECT_EQ(run(), QUITS);
  EXPECT_EQ(recorder.calls, concat({SET_UP, {"draw", "event", "draw", "event"}, RESTORE}));
}

// Only what succeeded is undone. A failed raw on restores nothing, a failed alternate on turns raw
// off only, and a failed open restores both without release, since no screen exists yet.
TEST_F(RunTui, SetUpFailureUndoesOnlyTheStepsDone) {
  struct Case {
    std::string failing;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"raw on", {"raw on"}},
      {"alternate on", {"raw on", "alternate on", "raw off"}},
      {"open", {"raw on", "alternate on", "open", "raw off", "alternate off"}},
      {"clear", concat({SET_UP, RESTORE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh recorder per case clears the calls, steps and failing name left by the previous one.
    recorder = Recorder{};
    recorder.failing = c.failing;
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.failing + " failed");
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

TEST_F(RunTui, TerminalErrorsEndTheRunAfterTheRestore) {
  struct Case {
    std::string name;
    std::string failing;
    std::vector<Step> steps;
    std::string error;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"drawing", "draw", {}, "draw failed", concat({SET_UP, {"draw"}, RESTORE})},
      {"waiting", "event", {}, "event failed", concat({SET_UP, {"draw", "event"}, RESTORE})},
      {"reading",
       "",
       {Error("read failed")},
       "read failed",
       concat({SET_UP, {"draw", "event"}, RESTORE})},
      // An error while giving the terminal back replaces the result; a failed raw-mode
      // switch also skips leaving the alternate screen.
      {"raw mode off after quit",
       "raw off",
       {char_key("q")},
       "raw off failed",
       concat({SET_UP, {"draw", "event", "raw off", "release"}})},
      {"raw mode off after an error",
       "raw off",
       {Error("read failed")},
       "raw off failed",
       concat({SET_UP, {"draw", "event", "raw off", "release"}})},
      {"alternate screen",
       "alternate off",
       {char_key("q")},
       "alternate off failed",
       concat({SET_UP, {"draw", "event"}, RESTORE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = Recorder{};
    recorder.failing = c.failing;
    keys(c.steps);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

// +, c and l change depth, chart and LULD, and / opens symbol input. The function step shrinks the
// area during a wait, before Resize arrives. Then b, r and k are upper-cased to BRK, and Enter
// switches to it. Nine events give nine draws, because the function step is not a wait of its own.
TEST_F(RunTui, KeysWriteTheSharedValuesAndResizeChangesNothingButTheSize) {
  keys({char_key("+"), char_key("c"), char_key("l"), char_key("/"), std::function<void()>([this] {
          recorder.area = tui::Rect{0, 0, 60, 20};
        }),
        tui::Resize{}, char_key("b"), char_key("r"), char_key("k"), named_key(KeyCode::Enter)});
  EXPECT_EQ(run(), (UiOutcome{UiOutcome::SwitchSymbol{"BRK"}}));
  // 5 + 1 from the single + key.
  EXPECT_EQ(state.display_depth->load(), 6u);
  EXPECT_TRUE(state.show_chart->load());
  EXPECT_TRUE(state.luld_enabled->load());
  // One frame per turn; the frame after the resize has the new size.
  ASSERT_EQ(recorder.drawn.size(), 9u);
  // Frame 4 was drawn before the wait in which the area changed, so it still has the old size.
  EXPECT_EQ(recorder.drawn[4], (tui::Rect{0, 0, 100, 40}));
  EXPECT_EQ(recorder.drawn[5], (tui::Rect{0, 0, 60, 20}));
}

// The released q is skipped, the following l still acts, and the error ends the run; the LULD flag
// shows the loop went on past the release.
TEST_F(RunTui, ReleasedKeysAreIgnored) {
  auto released = char_key("q");
  released.kind = tui::KeyKind::Release;
  keys({released, char_key("l"), Error("stop")});
  EXPECT_FALSE(run());
  EXPECT_TRUE(state.luld_enabled->load());
}

// The settings file below a HOME of the test's own.
class SavingSettings : public RunTui {
 protected:
  // HOME points at a directory named after the process id and is emptied first, so the saved file
  // stays away from any real settings. The old value is put back on destruction.
  SavingSettings() {
    home = fs::temp_directory_path() / ("orvane-run-tui-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    if (const char* old = std::getenv("HOME"))
      old_home = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~SavingSettings() override {
    if (old_home)
      ::setenv("HOME", old_home->c_str(), 1);
    else
      ::unsetenv("HOME");
    fs::remove_all(home);
  }
  fs::path file() const { return home / ".config/quillmere/orvane-tui.json"; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path home;
  std::optional<std::string> old_home;
};

// o opens the form on field 0. Two Tabs reach the QUIC URL, and one Backspace per byte empties it.
// Two BackTabs return to the protocol, where x is appended. The written file puts the form's
// values first and writes the emptied QUIC URL as null. It keeps the file's depth and tunnel
// entries but not colour.
TEST_F(SavingSettings, EnterSavesTheFormOverTheLoadedFileAndEndsWithReload) {
  fs::create_directories(file().parent_path());
  std::ofstream(file())
      << R"({"quic_url": "quic://old:1", "depth": 25, "tunnel_quic_url": "quic://t:2",
      "tunnel_ibkr_host": "gw:4001", "colour": "red"})";
  keys({char_key("o"), named_key(KeyCode::Tab), named_key(KeyCode::Tab)});
  for (std::size_t i = 0; i < std::string("quic://relay:4433").size(); ++i)
    keys({named_key(KeyCode::Backspace)});
  keys({named_key(KeyCode::BackTab), named_key(KeyCode::BackTab), char_key("x"),
        named_key(KeyCode::Enter)});
  EXPECT_EQ(run(), (UiOutcome{UiOutcome::ReloadSettings{}}));
  EXPECT_EQ(read(file()), R"({
  "host": "127.0.0.1",
  "port": 4001,
  "api_key": "k3y",
  "protocol": "quicx",
  "remote": "wss://relay/api/ws/l2",
  "quic_url": null,
  "depth": 25,
  "tunnel_quic_url": "quic://t:2",
  "tunnel_ibkr_host": "gw:4001"
})");
}

TEST_F(SavingSettings, AFailedWriteStillEndsWithReload) {
  // A plain file named .config stops the settings folder from being created, so the save fails.
  std::ofstream(home / ".config") << "a file where the folder should be";
  keys({char_key("o"), named_key(KeyCode::Enter)});
  // The run still ends with a reload, so a failed save does not keep the form open.
  EXPECT_EQ(run(), (UiOutcome{UiOutcome::ReloadSettings{}}));
}

TEST_F(SavingSettings, AFailedWriteIsLoggedAtWarnWithTheSystemsError) {
  std::ofstream(home / ".config") << "a file where the folder should be";
  const testing::LogCapture log;
  keys({char_key("o"), named_key(KeyCode::Enter)});
  EXPECT_EQ(run(), (UiOutcome{UiOutcome::ReloadSettings{}}));
  // The warning names the folder and the system's message for ENOTDIR, the error from creating a
  // folder below a plain file.
  EXPECT_EQ(log.lines(), (std::vector<testing::LogLine>{{"WARN", "orvane_tui",
                                                         "Failed to create settings folder " +
                                                             file().parent_path().string() + ": " +
                                                             os_message(ENOTDIR)}}));
}

TEST_F(SavingSettings, EscClosesTheFormWithoutSaving) {
  // x goes into the form, but Esc discards it; q then quits from Normal, and no file is written.
  keys({char_key("o"), char_key("x"), named_key(KeyCode::Esc), char_key("q")});
  EXPECT_EQ(run(), QUITS);
  EXPECT_FALSE(fs::exists(file()));
}

// A signal that ends the program while the interface runs ends the run once the terminal
// is given back; it is still caught while the caller ends the session (a second one changes
// nothing), and then the caller ends the program with it.
TEST_F(RunTui, EndingSignalsEndTheRunAfterTheTerminalIsGivenBack) {
  // Each signal is raised inside a wait. The echoed call names let the expected output show that
  // the restore finished before the child died by that signal.
  for (const int number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(number);
    EXPECT_EXIT(
        {
          recorder.echo = true;
          keys({std::function<void()>([number] { std::raise(number); }), std::nullopt});
          if (run() == (UiOutcome{UiOutcome::EndedBySignal{number}})) {
            // Still caught at this point, so the message after it must print.
            std::raise(number);
            std::fprintf(stderr, "ended by the signal\n");
            // Only this call kills the child with the signal, as KilledBySignal requires.
            tui::end_with_signal(number);
          }
          std::exit(0);
        },
        ::testing::KilledBySignal(number),
        "event\nraw off\nalternate off\nrelease\nended by the signal\n$");
  }
}

// A terminal that has gone ends the run as a hang-up does; what fails while giving it back
// is nobody's to hear.
TEST_F(RunTui, ATerminalThatHasGoneEndsTheRunAsAHangUp) {
  // With no failure, or with either restore step failing, a hang-up still ends the run as SIGHUP,
  // and the screen is still released last.
  for (const char* failing : {"", "raw off", "alternate off"}) {
    SCOPED_TRACE(failing);
    recorder = Recorder{};
    recorder.failing = failing;
    keys({tui::HangUp{}});
    EXPECT_EQ(run(), (UiOutcome{UiOutcome::EndedBySignal{SIGHUP}}));
    EXPECT_EQ(recorder.calls.back(), "release");
  }
}

// Closing a window hangs the terminal up before the kernel's SIGHUP arrives: the run that read
// the hang-up leaves SIGHUP caught, so the session's shutdown runs before the signal acts.
TEST_F(RunTui, AHangUpReadBeforeItsSignalLeavesTheSignalCaught) {
  EXPECT_EXIT(
      {
        keys({tui::HangUp{}});
        if (run() == (UiOutcome{UiOutcome::EndedBySignal{SIGHUP}})) {
          // Still caught, so the shutdown message prints before end_with_signal ends the child.
          std::raise(SIGHUP);
          std::fprintf(stderr, "shut down\n");
          tui::end_with_signal(SIGHUP);
        }
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "shut down\n$");
}

}  // namespace
}  // namespace orvane
