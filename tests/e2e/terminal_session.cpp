/*
 * Drives a program inside a private tmux server whose socket lives in the session's temporary
 * directory. The first constructor writes run.sh, which runs the program through program_command
 * and then records its exit status and stty output. The second starts an interactive shell and
 * types the same command at its prompt. Every query and key goes through tmux(), and the wait
 * helpers poll the screen or files every 20 ms for up to five seconds.
 */
#include "e2e/terminal_session.hpp"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace {

// Every wait_until is bounded by this limit; at one poll per POLL_STEP that is about 250 checks.
constexpr auto WAIT_LIMIT = std::chrono::seconds(5);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);

// Single quotes for sh, with any single quote inside closed, escaped and reopened.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The shell command that runs the program with exactly `env` and writes its pid first.
std::string program_command(const TempDir& dir, const std::string& program,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  // $$ is the pid of the sh -c shell; exec replaces it with env, which replaces itself with the
  // program, so the pid file holds the program's pid. env -i clears everything but the listed
  // entries.
  std::string command = "echo $$ >" + shell_quoted((dir / "pid").string()) + "; exec env -i";
  const auto add = [&command](const std::string& word) {
    command.append(1, ' ').append(shell_quoted(word));
  };
  for (const auto& e : env)
    add(e);
  add(program);
  for (const auto& a : args)
    add(a);
  // The redirection applies to the whole sh -c command, so the program's standard error goes to
  // the err file while its output stays on the terminal.
  return "sh -c " + shell_quoted(command) + " 2>" + shell_quoted((dir / "err").string());
}

}  // namespace

TerminalSession::TerminalSession(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, int columns, int rows) {
  const std::string d = dir_.path().string();
  // The status is written to status.tmp and moved to status only after stty has run, so once
  // status exists both files are complete. exec sleep keeps the pane open so the screen can still
  // be captured after the program ends.
  write_file(dir_ / "run.sh",
             "printf 'shell before\\n'\n" + program_command(dir_, program, args, env) +
                 "\necho $? >" + shell_quoted(d + "/status.tmp") + "\nstty -a >" +
                 shell_quoted(d + "/stty") + "\nmv " + shell_quoted(d + "/status.tmp") + " " +
                 shell_quoted(d + "/status") + "\nprintf 'shell after\\n'\nexec sleep 600\n");
  start_pane("sh " + shell_quoted(d + "/run.sh"), columns, rows);
}

TerminalSession::TerminalSession(InteractiveShell shell, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, int columns, int rows) {
  // bash also gets --norc and --noprofile so that no startup file changes the prompt or the
  // environment.
  const std::string options = shell.shell == "bash" ? " --norc --noprofile -i" : " -i";
  start_pane("env -i PATH=/usr/bin:/bin 'PS1=$ ' " + shell.shell + options, columns, rows);
  if (!wait_for_text("$")) {  // the prompt "$ ", whose blank the capture drops
    const std::string shown = screen();
    // A constructor that throws gets no destructor call, so the tmux server is killed here before
    // the exception leaves.
    tmux({"kill-server"});
    throw std::runtime_error("no prompt from " + shell.shell + ": " + shown);
  }
  // The pid and err files still come from program_command, but in this mode nothing writes a
  // status file.
  text(program_command(dir_, program, args, env));
  keys({"Enter"});
}

void TerminalSession::start_pane(const std::string& command, int columns, int rows) const {
  // -d starts the session detached, with a window of the given size and the command as its only
  // pane.
  auto started = tmux(
      {"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), command});
  if (started.status != 0)
    throw std::runtime_error("tmux new-session failed: " + started.err);
}

TerminalSession::~TerminalSession() {
  tmux({"kill-server"});
}

ProgramResult TerminalSession::tmux(std::vector<std::string> args) const {
  // A socket inside dir_ keeps this server apart from any other tmux, and -f /dev/null keeps it
  // from reading a configuration.
  args.insert(args.begin(), {"-S", (dir_ / "tmux.sock").string(), "-f", "/dev/null"});
  // tmux runs with a fixed environment whose HOME is the session's directory.
  return run_program("/usr/bin/tmux", args,
                     {"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "HOME=" + dir_.path().string()});
}

std::string TerminalSession::screen() const {
  return tmux({"capture-pane", "-p"}).out;
}

std::string TerminalSession::pane(const std::string& format) const {
  std::string out = tmux({"display-message", "-p", format}).out;
  // display-message ends its output with one newline, which is removed so a caller can compare
  // with "1" directly.
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

void TerminalSession::keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args{"send-keys"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

void TerminalSession::text(const std::string& literal) const {
  // -l sends the text literally, so words such as "Enter" are typed and not taken as key names.
  tmux({"send-keys", "-l", literal});
}

void TerminalSession::resize(int columns, int rows) const {
  tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::optional<std::string> TerminalSession::shell_output(const std::string& command) const {
  // The counter gives each command its own file names, so a file left by an earlier command cannot
  // satisfy this wait; it is mutable because the method is const.
  const std::string n = std::to_string(++commands_);
  const auto written = dir_ / ("output." + n + ".tmp");
  const auto done = dir_ / ("output." + n);
  text(command + " >" + shell_quoted(written.string()) + " 2>&1; mv " +
       shell_quoted(written.string()) + " " + shell_quoted(done.string()));
  keys({"Enter"});
  // As in run.sh, the output is complete once the mv has made the final name appear.
  if (!wait_until([&] { return std::filesystem::exists(done); }))
    return std::nullopt;
  return read_file(done);
}

// The pid is read from the file on every call; std::stoi throws if the file holds no number.
void TerminalSession::signal(int number) const {
  ::kill(program_pid(), number);
}

void TerminalSession::kill_session() const {
  tmux({"kill-session"});
}

void TerminalSession::kill_pane() const {
  tmux({"kill-pane"});
}

bool TerminalSession::wait_for_program_gone() const {
  // /proc/<pid>/stat begins with the pid, the name in parentheses and then a one-letter state.
  const auto stat = std::filesystem::path("/proc") / std::to_string(program_pid()) / "stat";
  return wait_until([&] {
    // "pid (name) state ...": a zombie has ended, whoever reaps it.
    const std::string line = read_file(stat);
    // The last ')' is used because the program's name may itself contain ')'; the state is two
    // characters after it.
    const auto name_end = line.rfind(')');
    // An empty read is taken to mean the process is gone; a 'Z' state means it has ended but has
    // not yet been reaped.
    return line.empty() || (name_end != std::string::npos && line.substr(name_end + 2, 1) == "Z");
  });
}

int TerminalSession::program_pid() const {
  return std::stoi(read_file(dir_ / "pid"));
}

bool TerminalSession::wait_until(const std::function<bool()>& condition) const {
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(POLL_STEP);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

bool TerminalSession::wait_for_text(const std::string& text) const {
  return wait_until([&] { return screen().find(text) != std::string::npos; });
}

bool TerminalSession::wait_for_interface() const {
  bool shown = false;
  wait_until([&] {
    // The wait also ends when the status file appears, which means the program ended without a
    // screen; only the alternate-screen result is returned. Under an interactive shell no status
    // file is written, so that wait runs the full five seconds.
    shown = pane("#{alternate_on}") == "1";
    return shown || std::filesystem::exists(dir_ / "status");
  });
  return shown;
}

bool TerminalSession::wait_for_end() const {
  return wait_until([&] { return std::filesystem::exists(dir_ / "status"); });
}

int TerminalSession::status() const {
  return std::stoi(read_file(dir_ / "status"));
}

std::string TerminalSession::err() const {
  return read_file(dir_ / "err");
}

std::string TerminalSession::terminal_mode() const {
  return read_file(dir_ / "stty");
}

}  // namespace orvane::testing
