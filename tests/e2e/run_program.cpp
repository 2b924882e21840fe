/*
 * Process and file helpers for the end-to-end tests. start_on_terminal puts a program on a given
 * terminal in a new session with stderr in a file, and wait_for_exit then reaps it within a
 * deadline. run_program instead runs a program to its end, draining stdout and stderr through
 * pipes. Both use spawn, which builds argv and envp from strings and throws if posix_spawn fails.
 * program_env, TempDir, read_file and write_file supply the environment and the folders and files
 * a test works in.
 */
#include "e2e/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace {

// The pointers point into `texts`' own buffers, so `texts` must outlive the result and must not
// change size. The trailing nullptr ends the list as posix_spawn requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A program killed by a signal reports 128 plus the signal number, as shells do. For example,
// signal 15 gives 143.
int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Spawns with `actions`; throws when it cannot.
pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const posix_spawn_file_actions_t& actions,
            const posix_spawnattr_t* attributes) {
  // argv[0] is the program's path, followed by the caller's arguments.
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than -1, so any nonzero result counts as failure.
  if (posix_spawn(&pid, path.c_str(), &actions, attributes, argv.data(), envp.data()) != 0)
    throw std::runtime_error("spawn failed: " + path);
  return pid;
}

}  // namespace

pid_t start_on_terminal(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int tty, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, tty, 0);
  posix_spawn_file_actions_adddup2(&actions, tty, 1);
  // The err file is truncated on each start, so it holds only this run's stderr.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const pid_t pid = spawn(path, args, env, actions, &attributes);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls every 20 ms. At the deadline it sends SIGKILL and then waits without WNOHANG, so the child
// is reaped before nullopt returns.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_status(status);
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's read ends out of the child. The dup2 onto descriptors 1 and 2
  // gives the child copies that stay open across exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  pid_t pid = -1;
  try {
    pid = spawn(path, args, env, actions, nullptr);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must close here. Otherwise the pipes never reach end of file and the
  // read loop never ends.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProgramResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Draining both pipes in one loop means the child never blocks on a full pipe while the other
  // one is being read. The loop ends once both pipes have closed.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are let through so that read can report the end, by returning 0 or -1,
      // and the stream gets closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // The wait comes after both pipes are drained. Waiting first could deadlock with a child blocked
  // on a full pipe.
  waitpid(pid, &status, 0);
  result.status = exit_status(status);
  return result;
}

std::vector<std::string> program_env(const std::filesystem::path& home) {
  // The environment holds only these variables. Sanitizer options pass through when the test
  // runner has them set.
  std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(pass))
      env.push_back(std::string(pass) + "=" + value);
  }
  return env;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so `pattern` ends up holding the created folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Parent folders are created first. Write errors go unreported.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace orvane::testing
