#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"

namespace orvane::testing {

// A program run in a real terminal: a tmux server of its own, one window of a fixed
// size, a shell that prints "shell before" and then runs the program with exactly the
// given environment, its standard error going to a file. When the program ends the
// shell writes its exit status and the terminal's mode (stty -a) to files and waits.
class TerminalSession {
 public:
  TerminalSession(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, int columns = 100, int rows = 40);
  // The program typed at the prompt of an interactive shell instead (dash or bash), whose job
  // control stops it on SIGTSTP and hands it the terminal again on fg. Nothing is written
  // when it ends: ask the shell (shell_output).
  struct InteractiveShell {
    std::string shell = "dash";
  };
  TerminalSession(InteractiveShell, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int columns = 100, int rows = 40);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The window's text, one line per row.
  std::string screen() const;
  // A tmux format of the pane, such as "#{alternate_on}".
  std::string pane(const std::string& format) const;
  // Keys by tmux name ("Enter", "BTab", "C-c"), or literal text.
  void keys(const std::vector<std::string>& names) const;
  void text(const std::string& literal) const;
  void resize(int columns, int rows) const;
  // Interactive shell only: types a command line at the prompt and returns what the command
  // wrote, or nothing when it did not finish within five seconds.
  std::optional<std::string> shell_output(const std::string& command) const;
  // Sends a signal to the program.
  void signal(int number) const;
  // Closes the window as a terminal emulator's close does: tmux closes the terminal's far
  // end, and the kernel hangs it up.
  void kill_session() const;
  void kill_pane() const;
  // Waits up to five seconds for the program's process to be gone (or a zombie).
  bool wait_for_program_gone() const;

  // Waits up to five seconds for the condition; false if it never held.
  bool wait_until(const std::function<bool()>& condition) const;
  bool wait_for_text(const std::string& text) const;
  // Until the program has taken over the terminal (alternate screen on).
  bool wait_for_interface() const;
  // Until the program has ended; then its status, standard error and terminal mode.
  bool wait_for_end() const;
  int status() const;
  std::string err() const;
  std::string terminal_mode() const;

 private:
  ProgramResult tmux(std::vector<std::string> args) const;
  void start_pane(const std::string& command, int columns, int rows) const;
  int program_pid() const;

  TempDir dir_;
  mutable int commands_ = 0;  // typed by shell_output
};

}  // namespace orvane::testing
