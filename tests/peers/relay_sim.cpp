#include "peers/relay_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e/run_program.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 20s;
constexpr auto STOP_TIMEOUT = 5s;

std::filesystem::path ca_dir() {
  return ORVANE_TEST_CA_DIR;
}

std::pair<std::string, std::string> certificate_files(SimCertificate certificate) {
  switch (certificate) {
    case SimCertificate::Untrusted:
      return {"untrusted.pem", "untrusted.key"};
    case SimCertificate::OtherName:
      return {"other-name.pem", "other-name.key"};
    case SimCertificate::Trusted:
      break;
  }
  return {"server.pem", "server.key"};
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("relay simulator: " + what);
}

}  // namespace

std::filesystem::path test_ca_file() {
  return ca_dir() / "ca.pem";
}
std::filesystem::path untrusted_ca_file() {
  return ca_dir() / "untrusted-ca.pem";
}

std::filesystem::path relay_sim_binary() {
  return ORVANE_RELAY_SIM_BINARY;
}

std::string SimEvent::text() const {
  auto it = fields.find("text");
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct RelaySim::Files {
  TempDir dir;
};

RelaySim::RelaySim(RelaySimOptions options) : files_(std::make_unique<Files>()) {
  auto scenario = files_->dir / "scenario.json";
  write_file(scenario, options.scenario);
  auto [cert, key] = certificate_files(options.certificate);

  std::vector<std::string> args{ORVANE_RELAY_SIM_BINARY,
                                "serve",
                                "-cert",
                                (ca_dir() / cert).string(),
                                "-key",
                                (ca_dir() / key).string(),
                                "-scenario",
                                scenario.string(),
                                "-record",
                                (files_->dir / "record.jsonl").string(),
                                "-mode",
                                options.mode,
                                "-exit-on-stdin-eof"};
  auto add = [&args](std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
  };
  if (options.api_key)
    add("-api-key", *options.api_key);
  auto loopback = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  if (options.quic)
    add("-quic", loopback(options.quic_port));
  if (options.wss)
    add("-wss", loopback(options.wss_port));
  if (options.ws)
    add("-ws", loopback(options.ws_port));
  if (!options.tunnel_backend.empty())
    add("-tunnel-backend", options.tunnel_backend);
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    fail(std::strerror(errno));
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0)
    fail(std::strerror(errno));
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  // Read the listening lines up to "ready".
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (buffer.find("ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      stop();
      fail("no ready line within " + std::to_string(START_TIMEOUT.count()) + " s");
    }
    char chunk[512];
    auto n = read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      stop();
      fail("exited before it was ready (see its standard error)");
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::istringstream lines(buffer);
  std::string word, name, address;
  while (lines >> word && word == "listening" && lines >> name >> address) {
    if (name == "quic")
      quic_port_ = port_of(address);
    if (name == "wss")
      wss_port_ = port_of(address);
    if (name == "ws")
      ws_port_ = port_of(address);
  }
}

RelaySim::~RelaySim() {
  stop();
}

void RelaySim::stop() {
  end(SIGTERM);
}

void RelaySim::kill() {
  end(SIGKILL);
}

void RelaySim::end(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0)
    close(std::exchange(stdin_fd_, -1));
  if (stdout_fd_ >= 0)
    close(std::exchange(stdout_fd_, -1));
}

std::string RelaySim::quic_url() const {
  return "quic://127.0.0.1:" + std::to_string(quic_port_);
}

std::string RelaySim::wss_url(std::string_view path, std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(wss_port_) + std::string(path);
}

std::string RelaySim::ws_url(std::string_view path, std::string_view host) const {
  return "ws://" + std::string(host) + ":" + std::to_string(ws_port_) + std::string(path);
}

std::vector<SimEvent> RelaySim::events() const {
  std::vector<SimEvent> out;
  std::ifstream in(files_->dir / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      continue;  // a line still being written
    out.push_back(SimEvent{j.value("ep", ""), j.value("conn", std::int64_t{0}),
                           j.value("event", ""), std::move(j)});
  }
  return out;
}

std::vector<std::string> RelaySim::lines(std::string_view endpoint) const {
  std::vector<std::string> out;
  for (const auto& e : events())
    if (e.endpoint == endpoint && (e.event == "line" || e.event == "text"))
      out.push_back(e.text());
  return out;
}

bool RelaySim::wait_for(const std::function<bool(const std::vector<SimEvent>&)>& done,
                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(events()))
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool RelaySim::wait_for_event(std::string_view endpoint, std::string_view event, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<SimEvent>& events) {
        std::size_t n = 0;
        for (const auto& e : events)
          n += e.endpoint == endpoint && e.event == event;
        return n >= count;
      },
      timeout);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str()))
    old_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace orvane::testing
