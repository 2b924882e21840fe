#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end with exactly the given environment ("NAME=value"),
// standard input from /dev/null, and both output streams captured.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);

// Starts a program with exactly the given environment, standard input and output on the
// terminal `tty`, standard error into the file `err`, in a session of its own: the terminal
// is not its controlling one, so no hang-up of it arrives as SIGHUP. Returns its pid.
pid_t start_on_terminal(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int tty, const std::string& err);
// Waits up to `limit` for the program to end: its exit status (128 + signal), or nothing
// (the program is then killed).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// The environment the program gets in tests: HOME, PATH and the sanitizers' options.
std::vector<std::string> program_env(const std::filesystem::path& home);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace orvane::testing
