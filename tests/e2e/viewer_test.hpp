/*
 * Fixture for interface tests, which run the real program in a TerminalSession with a temporary
 * HOME. start() and start_under_shell() both add --log-file under that home and build the
 * environment from program_env, TERM, LANG and the caller's entries. The static helpers check the
 * screen and the terminal modes once the program has finished. A test can change log_file_name
 * before starting to move the log.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "e2e/terminal_session.hpp"

namespace orvane::testing {

// The real program in tmux with a throw-away HOME and log file.
class ViewerTest : public ::testing::Test {
 protected:
  std::filesystem::path log_path() const { return home_ / log_file_name; }
  std::filesystem::path settings_file() const {
    return home_ / ".config/quillmere/orvane-tui.json";
  }

  // `env` adds to the program's environment ("NAME=value").
  std::unique_ptr<TerminalSession> start(std::vector<std::string> args,
                                         std::string term = "tmux-256color", int columns = 100,
                                         int rows = 40, const std::vector<std::string>& env = {}) {
    return std::make_unique<TerminalSession>(ORVANE_TUI_BINARY, with_log_file(std::move(args)),
                                             viewer_env(term, env), columns, rows);
  }
  // The same, typed at the prompt of an interactive shell with job control.
  std::unique_ptr<TerminalSession> start_under_shell(std::vector<std::string> args,
                                                     const std::string& shell = "dash",
                                                     const std::vector<std::string>& env = {}) {
    return std::make_unique<TerminalSession>(TerminalSession::InteractiveShell{shell},
                                             ORVANE_TUI_BINARY, with_log_file(std::move(args)),
                                             viewer_env("tmux-256color", env));
  }

  // After the program: the shell's own screen is back, in its own mode, with a cursor.
  static void expect_terminal_given_back(const TerminalSession& session) {
    // Alternate screen off and cursor flag on mean the main screen is back with a visible cursor.
    EXPECT_EQ(session.pane("#{alternate_on} #{cursor_flag}"), "0 1");
    const std::string screen = session.screen();
    // The shell's first line still starting the screen shows that the program's output did not
    // overwrite the main screen.
    EXPECT_TRUE(screen.starts_with("shell before\n")) << screen;
    EXPECT_NE(screen.find("shell after"), std::string::npos) << screen;
    expect_shell_modes(session.terminal_mode());
  }

  // `stty -a` shows the modes of a shell's line editing, none of raw mode's.
  static void expect_shell_modes(const std::string& stty) {
    std::istringstream mode(stty);
    std::vector<std::string> words;
    for (std::string word; mode >> word;)
      words.push_back(word.ends_with(';') ? word.substr(0, word.size() - 1) : word);
    for (const char* flag : {"icanon", "echo", "isig", "icrnl", "opost", "ixon"})
      EXPECT_NE(std::find(words.begin(), words.end(), flag), words.end())
          << flag << " is off: " << stty;
  }

  static void expect_screen(const TerminalSession& session, const std::string& text) {
    EXPECT_TRUE(session.wait_for_text(text)) << "no \"" << text << "\" on\n" << session.screen();
  }
  static void expect_gone(const TerminalSession& session, const std::string& text) {
    // Polls for up to five seconds until the text has left the screen.
    EXPECT_TRUE(session.wait_until([&] {
      return session.screen().find(text) == std::string::npos;
    })) << "still \""
        << text << "\" on\n"
        << session.screen();
  }

  std::string log() const { return read_file(log_path()); }

  TempDir home_;
  // log_path() reads this on every call, so a change made before start() moves the log file.
  std::string log_file_name = "orvane.log";  // under home_, for --log-file

 private:
  std::vector<std::string> with_log_file(std::vector<std::string> args) const {
    // The option is appended after the test's own arguments.
    args.push_back("--log-file");
    args.push_back(log_path().string());
    return args;
  }
  std::vector<std::string> viewer_env(const std::string& term,
                                      const std::vector<std::string>& env) const {
    auto full_env = program_env(home_.path());
    // TERM and LANG come after program_env's entries and before the caller's, so the caller's
    // entries come last.
    full_env.push_back("TERM=" + term);
    full_env.push_back("LANG=C.UTF-8");
    full_env.insert(full_env.end(), env.begin(), env.end());
    return full_env;
  }
};

}  // namespace orvane::testing
