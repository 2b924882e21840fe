#include "tunnel_client/tunnel_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_program.hpp"
#include "peers/relay_sim.hpp"
#include "runtime/testing.hpp"
#include "support/log_capture.hpp"
#include "support/socket_options.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

constexpr std::string_view TARGET = "orvane::tunnel_client";
constexpr std::string_view KEY = "s3cr\"t";

// A blocking loopback TCP socket that gives up on a read after ten seconds.
class TcpPeer {
 public:
  explicit TcpPeer(int fd) : fd_(fd) {
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  TcpPeer(TcpPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpPeer& operator=(TcpPeer&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~TcpPeer() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // Connects to `address`; nothing when the connection is refused.
  static std::optional<TcpPeer> connect(const tcp::endpoint& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(address.port());
    to.sin_addr.s_addr = htonl(address.address().to_v4().to_uint());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return TcpPeer(fd);
  }

  std::uint16_t local_port() const {
    sockaddr_in self{};
    socklen_t size = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
    return ntohs(self.sin_port);
  }
  // "127.0.0.1:PORT" of this end, as the tunnel's lines name its peer.
  std::string local_text() const { return fmt::format("127.0.0.1:{}", local_port()); }

  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void half_close() const { ::shutdown(fd_, SHUT_WR); }

  // What one read brought; empty at the end of the stream.
  std::string receive_some() const {
    char buffer[4096];
    const auto r = ::recv(fd_, buffer, sizeof buffer, 0);
    return r > 0 ? std::string(buffer, static_cast<std::size_t>(r)) : std::string();
  }

  // Exactly n bytes, or fewer when the stream ended or the read timed out.
  std::string read(std::size_t n) const {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
      const auto r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0)
        break;
      got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Everything up to the end; nothing when the read timed out before it.
  std::optional<std::string> read_to_end() const {
    std::string got;
    char buffer[4096];
    for (;;) {
      const auto r = ::recv(fd_, buffer, sizeof buffer, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET))
        return got;
      if (r < 0)
        return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
};

// The gateway behind the relay: a loopback TCP server whose n-th connection runs the n-th
// handler (the last one serves every later connection).
class Backend {
 public:
  using Handler = std::function<void(const TcpPeer&)>;

  explicit Backend(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listen_fd_, 64);
    socklen_t size = sizeof at;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] {
      for (std::size_t n = 0;; ++n) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
          return;
        const auto& handler = handlers_[std::min(n, handlers_.size() - 1)];
        {
          std::lock_guard lock(mutex_);
          ++active_;
        }
        // Detached, so that a long run does not pile up finished threads.
        std::thread([this, fd, &handler] {
          handler(TcpPeer(fd));
          std::lock_guard lock(mutex_);
          if (--active_ == 0)
            idle_.notify_all();
        }).detach();
      }
    });
  }
  ~Backend() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  std::vector<Handler> handlers_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
  std::thread acceptor_;
};

void echo(const TcpPeer& peer) {
  for (auto bytes = peer.receive_some(); !bytes.empty(); bytes = peer.receive_some())
    peer.send(bytes);
}

// Echoes until the client's end, then says goodbye a little later and closes.
void echo_then_bye(const TcpPeer& peer) {
  echo(peer);
  std::this_thread::sleep_for(200ms);
  peer.send("bye");
}

// The UDP sockets this process holds: one per QUIC endpoint still alive.
std::size_t udp_sockets() {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 10; ++i)
      fields >> field;
    inodes.insert("socket:[" + field + "]");
  }
  std::size_t held = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    held += inodes.contains(std::filesystem::read_symlink(fd.path(), error).string());
  }
  return held;
}

// Bytes handed out by malloc and not yet freed (zero under the sanitizers' allocator).
std::size_t heap_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stoul(line.substr(6));
  return 0;
}

class TunnelTest : public ::testing::Test {
 protected:
  // Starts the simulator (in front of `backend`) and the tunnel to it.
  tcp::endpoint start(RelaySimOptions options,
                      std::vector<Backend::Handler> handlers = {echo_then_bye},
                      std::string key = std::string(KEY)) {
    backend.emplace(std::move(handlers));
    options.tunnel_backend = backend->address();
    if (!options.api_key)
      options.api_key = std::string(KEY);
    sim.emplace(std::move(options));
    failures = std::make_shared<TunnelFailures>();
    auto address = start_tunnel(runtime, TunnelConfig{.quic_url = sim->quic_url(),
                                                      .api_key = std::move(key),
                                                      .service = std::string(TUNNEL_SERVICE),
                                                      .shutdown = signal->subscribe(),
                                                      .failures = failures});
    if (!address)
      throw std::runtime_error(address.error().message());
    return *address;
  }

  std::size_t sim_count(std::string_view event) const {
    const auto events = sim->events();
    return static_cast<std::size_t>(std::ranges::count_if(
        events, [&](const SimEvent& e) { return e.endpoint == "tunnel" && e.event == event; }));
  }

  bool has_prefix(std::string_view prefix) const {
    const auto lines = log.texts();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  }

  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  std::optional<Backend> backend;
  std::optional<RelaySim> sim;
  std::optional<runtime::ShutdownSignal> signal{std::in_place};
  std::shared_ptr<TunnelFailures> failures;
  runtime::Runtime runtime = runtime::testing::build_runtime();
  LogCapture log;
};

TEST_F(TunnelTest, ABurstAndALaterConnectionShareOneAuthenticatedConnection) {
  const auto address = start({});
  EXPECT_EQ(address.address().to_string(), "127.0.0.1");
  EXPECT_TRUE(log.has("INFO", TARGET,
                      fmt::format("Tunnel listener bound on 127.0.0.1:{}", address.port())));
  // Nothing connects before the first TCP connection.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim_count("connect"), 0U);

  auto first = TcpPeer::connect(address);
  auto second = TcpPeer::connect(address);
  ASSERT_TRUE(first && second);
  first->send("one");
  second->send("two");
  EXPECT_EQ(first->read(3), "one");
  EXPECT_EQ(second->read(3), "two");
  auto third = TcpPeer::connect(address);
  third->send("three");
  EXPECT_EQ(third->read(5), "three");

  EXPECT_EQ(sim_count("connect"), 1U);
  const auto relay = sim->quic_url().substr(7);
  EXPECT_EQ(log.count("INFO", TARGET,
                      fmt::format("Tunnel connecting to {} ({})", sim->quic_url(), relay)),
            1U);
  EXPECT_EQ(log.count("INFO", TARGET, "Tunnel QUIC connected to " + relay), 1U);
  EXPECT_EQ(log.count("INFO", TARGET, "Tunnel authenticated with " + sim->quic_url()), 1U);
  for (const auto* peer : {&*first, &*second, &*third}) {
    EXPECT_TRUE(log.has("DEBUG", TARGET, "Tunnel accepted TCP from " + peer->local_text()));
    EXPECT_TRUE(log.has("DEBUG", TARGET,
                        fmt::format("Tunnel established: {} -> {} (service: ibkr)",
                                    peer->local_text(), sim->quic_url())));
  }
  EXPECT_EQ(
      sim->lines("tunnel"),
      (std::vector<std::string>{R"({"action":"auth","api_key":"s3cr\"t"})", R"({"service":"ibkr"})",
                                R"({"service":"ibkr"})", R"({"service":"ibkr"})"}));
  EXPECT_FALSE(log.text().find(KEY) != std::string::npos);
}

TEST_F(TunnelTest, ALostConnectionIsMadeAgainByTheNextTcpConnectionOnly) {
  const auto address = start({.scenario = R"({"tunnel": [
      {"steps": [{"wait_line": "ibkr"}, {"pause_ms": 200}, {"close": {"code": 0, "reason": "bye"}}]},
      {}]})"});
  auto first = TcpPeer::connect(address);
  first->send("one");
  EXPECT_EQ(first->read(3), "one");
  // The relay's close ends the carried connection from its side.
  ASSERT_TRUE(sim->wait_for_event("tunnel", "closed"));
  EXPECT_EQ(first->read_to_end(), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim_count("connect"), 1U);
  EXPECT_FALSE(log.has("INFO", TARGET, "Tunnel QUIC connection lost, reconnecting..."));

  auto second = TcpPeer::connect(address);
  second->send("two");
  EXPECT_EQ(second->read(3), "two");
  EXPECT_EQ(sim_count("connect"), 2U);
  EXPECT_EQ(log.count("INFO", TARGET, "Tunnel QUIC connection lost, reconnecting..."), 1U);
  EXPECT_EQ(log.count("INFO", TARGET, "Tunnel authenticated with " + sim->quic_url()), 2U);
}

TEST_F(TunnelTest, AFailedCarriedConnectionIsClosedAndTheSlotStaysAsItWas) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string key;
    std::string failure;
    std::size_t connects;  // after two TCP connections
    std::size_t closed;    // a refused connection is released at once; a shared one stays
  };
  const Case cases[] = {
      {"refused key", "{}", "wrong",
       R"(Tunnel auth failed: {"type":"auth","status":"error","message":"invalid api key"})", 2, 2},
      {"reply without the marker",
       R"({"tunnel": [{"service_reply": "{\"status\":\"error\",\"message\":\"connected later\"}"}]})",
       std::string(KEY),
       R"(Tunnel handshake failed: {"status":"error","message":"connected later"})", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signal.emplace();
    const auto address = start({.scenario = c.scenario}, {echo_then_bye}, c.key);
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      auto peer = TcpPeer::connect(address);
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->read_to_end(), "");
      EXPECT_TRUE(log.wait_for(
          "WARN", TARGET,
          fmt::format("Tunnel session from {} ended: {}", peer->local_text(), c.failure)));
    }
    EXPECT_EQ(sim_count("connect"), c.connects);
    if (c.closed > 0) {
      EXPECT_TRUE(sim->wait_for_event("tunnel", "closed", c.closed));
    }
    EXPECT_EQ(sim_count("closed"), c.closed);
  }
}

TEST_F(TunnelTest, WhyTheLatestCarriedConnectionFailedIsKnownOnceItsTcpConnectionCloses) {
  const auto address = start({.scenario = R"({"tunnel": [
      {"auth_reply": "{\"status\":\"error\",\"message\":\"try later\"}"}, {}]})"});
  EXPECT_FALSE(failures->latest());
  auto refused = TcpPeer::connect(address);
  ASSERT_TRUE(refused);
  refused->send("greeting");
  EXPECT_EQ(refused->read_to_end(), "");
  // Looked at as soon as the close is seen: nothing waits for the tunnel's task to go on.
  const auto failure = failures->latest();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), R"(Tunnel auth failed: {"status":"error","message":"try later"})");

  // A carried connection that opens clears it before its first byte.
  auto carried = TcpPeer::connect(address);
  ASSERT_TRUE(carried);
  carried->send("one");
  EXPECT_EQ(carried->read(3), "one");
  EXPECT_FALSE(failures->latest());
}

TEST_F(TunnelTest, CarriedBytesGoOutWithoutWaitingForAcks) {
  const auto address = start({});
  auto peer = TcpPeer::connect(address);
  ASSERT_TRUE(peer);
  peer->send("one");
  EXPECT_EQ(peer->read(3), "one");
  // The accepted socket is the one whose remote end is the peer.
  EXPECT_EQ(no_delay_towards(peer->local_port()), std::optional<bool>(true));
}

TEST_F(TunnelTest, BytesSentWithTheReplyLineReachTheTcpPeerFirst) {
  const auto address = start({.scenario = R"({"tunnel": [{"after_reply_hex": "68 69 21"}]})"});
  auto peer = TcpPeer::connect(address);
  peer->send("echo");
  EXPECT_EQ(peer->read(7), "hi!echo");
}

TEST_F(TunnelTest, EachDirectionEndsOnItsOwnAndTheOtherGoesOn) {
  std::mutex mutex;
  std::string heard;
  // The gateway speaks first and ends its side, then listens to the end.
  auto greet_then_listen = [&](const TcpPeer& peer) {
    peer.send("hi");
    peer.half_close();
    auto rest = peer.read_to_end();
    std::lock_guard lock(mutex);
    heard = rest.value_or("(timed out)");
  };
  const auto address = start({}, {echo_then_bye, greet_then_listen});

  // The TCP peer ends first: the relay's side still brings the echo and the goodbye.
  auto client_first = TcpPeer::connect(address);
  client_first->send("hello");
  client_first->half_close();
  EXPECT_EQ(client_first->read_to_end(), "hellobye");
  EXPECT_TRUE(log.wait_for("DEBUG", TARGET,
                           fmt::format("Tunnel closed: {} (tcp->quic: Ok(5), quic->tcp: Ok(8))",
                                       client_first->local_text())));

  // The gateway ends first: the TCP peer can still send.
  auto gateway_first = TcpPeer::connect(address);
  EXPECT_EQ(gateway_first->read_to_end(), "hi");
  gateway_first->send("late");
  gateway_first->half_close();
  EXPECT_TRUE(log.wait_for("DEBUG", TARGET,
                           fmt::format("Tunnel closed: {} (tcp->quic: Ok(4), quic->tcp: Ok(2))",
                                       gateway_first->local_text())));
  ASSERT_TRUE(sim->wait_for_event("tunnel", "carrier_closed", 2));
  backend.reset();  // waits for the gateway's handlers
  EXPECT_EQ(heard, "late");
}

TEST_F(TunnelTest, ShutdownClosesTheSharedConnectionAndTheListener) {
  struct Case {
    const char* name;
    bool carry_first;
    bool drop_sender;
  };
  for (const auto& c : {Case{"raised after a carried connection", true, false},
                        Case{"sender gone, nothing ever carried", false, true}}) {
    SCOPED_TRACE(c.name);
    signal.emplace();
    const auto address = start({});
    std::optional<TcpPeer> carried;
    if (c.carry_first) {
      carried = TcpPeer::connect(address);
      carried->send("x");
      EXPECT_EQ(carried->read(1), "x");
    }
    if (c.drop_sender)
      signal.reset();
    else
      signal->set(true);
    ASSERT_TRUE(log.wait_for("INFO", TARGET, "Tunnel accept loop shutting down"));
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      refused = !TcpPeer::connect(address);
      if (!refused)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    if (c.carry_first) {
      ASSERT_TRUE(sim->wait_for_event("tunnel", "closed"));
      const auto events = sim->events();
      const auto closed = std::ranges::find_if(
          events, [](const SimEvent& e) { return e.endpoint == "tunnel" && e.event == "closed"; });
      EXPECT_EQ(closed->fields.value("code", 99), 0);
      EXPECT_EQ(closed->fields.value("reason", ""), "shutdown");
      // The carried connection's relay side fails with the connection.
      EXPECT_EQ(carried->read_to_end(), "");
    } else {
      EXPECT_EQ(sim_count("connect"), 0U);
    }
  }
}

// The highest descriptor this process holds.
int highest_descriptor() {
  int highest = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(fd.path().filename().string()));
  return highest;
}

// A lasting accept failure (no descriptors left) used to be retried at once, for ever,
// with a line each time: a full core and a log without bound.
TEST_F(TunnelTest, ALastingAcceptErrorPausesAndWritesAtMostALineASecond) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own: with no descriptor left
  // they take every virtual call for a bad one.
  GTEST_SKIP() << "needs a descriptor table that only the tunnel uses up";
#endif
  const auto address = start({});
  // The peer's socket comes first: connecting it takes no new descriptor.
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest_descriptor()) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  const auto fill = [&] {
    for (int fd = ::dup(peer); fd >= 0; fd = ::dup(peer))
      fillers.push_back(fd);
    return errno;
  };
  const int full = fill();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // A descriptor that another thread held for a moment while the table was filled (a
  // sanitizer's runtime, a library reading a file) comes free later: take it again at
  // once, so that the accept keeps failing.
  for (const auto end = std::chrono::steady_clock::now() + 1500ms;
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(2ms);
    fill();
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  for (const int fd : fillers)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(full, EMFILE);
  ASSERT_EQ(connected, 0);
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 300ms);

  // Once descriptors are free again, the waiting connection is taken.
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&self), &size);
  EXPECT_TRUE(log.wait_for(
      "DEBUG", TARGET, fmt::format("Tunnel accepted TCP from 127.0.0.1:{}", ntohs(self.sin_port)),
      1, 5s));
  ::close(peer);
  std::vector<std::string> errors;
  for (const auto& line : log.texts())
    if (line.starts_with("WARN orvane::tunnel_client: Tunnel accept error: "))
      errors.push_back(line);
  ASSERT_GE(errors.size(), 1u) << log.text();
  EXPECT_LE(errors.size(), 2u) << log.text();
  EXPECT_EQ(errors.front(), "WARN orvane::tunnel_client: Tunnel accept error: " +
                                std::string(std::strerror(EMFILE)));
  if (errors.size() == 2) {
    EXPECT_NE(errors.back().find(" more since the last line)"), std::string::npos) << errors.back();
  }
}

// The broker's last words (its cancels) go out after the signal: a carried connection
// still open at shutdown gets to end before the relay connection closes under it.
TEST_F(TunnelTest, ShutdownLetsOpenCarriedConnectionsEndBeforeTheClose) {
  std::mutex mutex;
  std::string heard;
  const auto address = start({}, {[&](const TcpPeer& peer) {
                               auto all = peer.read_to_end();
                               std::lock_guard lock(mutex);
                               heard = all.value_or("(timed out)");
                             }});
  auto carried = TcpPeer::connect(address);
  ASSERT_TRUE(carried);
  carried->send("request;");
  ASSERT_TRUE(sim->wait_for([](const std::vector<SimEvent>& events) {
    return std::ranges::any_of(events, [](const SimEvent& e) {
      return e.endpoint == "tunnel" && e.text() == R"({"service":"ibkr"})";
    });
  }));
  signal->set(true);
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "Tunnel accept loop shutting down"));
  carried->send("cancel;");
  carried->half_close();
  EXPECT_EQ(carried->read_to_end(), "");
  ASSERT_TRUE(sim->wait_for_event("tunnel", "closed"));
  const auto events = sim->events();
  const auto closed = std::ranges::find_if(
      events, [](const SimEvent& e) { return e.endpoint == "tunnel" && e.event == "closed"; });
  EXPECT_EQ(closed->fields.value("reason", ""), "shutdown");
  backend.reset();  // waits for the gateway's handler
  EXPECT_EQ(heard, "request;cancel;");
}

// glibc keeps freed blocks in caches of each thread that mallinfo2 counts as in use;
// they fill over thousands of connections (about 600 KB here, 3.5 KB a reconnect over
// the first hundred) and would hide a real leak. Measured in a fresh run of this test
// without them, what is left is what the program holds.
constexpr std::string_view NO_THREAD_CACHES = "glibc.malloc.tcache_count=0";

bool thread_caches_off() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr &&
         std::string_view(tunables).find(NO_THREAD_CACHES) != std::string_view::npos;
}

// Runs the current test again in a fresh process with the thread caches off.
ProgramResult rerun_without_thread_caches() {
  std::vector<std::string> env;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("GLIBC_TUNABLES="))
      env.emplace_back(*variable);
  }
  env.push_back(fmt::format("GLIBC_TUNABLES={}", NO_THREAD_CACHES));
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return run_program("/proc/self/exe",
                     {fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())},
                     env);
}

// Every authenticated connection used to keep its auth stream, and with it the
// connection, its UDP socket and its buffers (about 200 KB), until the program ended.
TEST_F(TunnelTest, MemoryStaysFlatOverManyReconnects) {
  // Under the sanitizers' allocator there is no heap figure to take.
  if (heap_in_use() > 0 && !thread_caches_off()) {
    const auto run = rerun_without_thread_caches();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (const auto figures = run.out.find("over "); figures != std::string::npos)
      std::printf("%s", run.out.substr(figures, run.out.find('\n', figures) - figures + 1).c_str());
    return;
  }
  const auto address = start({.scenario = R"({"tunnel": [
      {"steps": [{"wait_line": "ibkr"}, {"close": {"code": 0, "reason": "bye"}}]}]})"},
                             {echo});
  // The gateway never ends its side, so each carried connection ends only once the
  // client has seen the relay's close, and the next one must connect anew.
  const auto reconnect = [&] {
    auto peer = TcpPeer::connect(address);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->read_to_end());
  };
  constexpr std::size_t WARM_UP = 5;
  constexpr std::size_t ROUNDS = 100;
  for (std::size_t round = 0; round < WARM_UP; ++round)
    reconnect();
  const auto sockets = udp_sockets();
  const auto heap = heap_in_use();
  const auto resident = resident_kib();
  for (std::size_t round = 0; round < ROUNDS; ++round)
    reconnect();
  // The last hold ends a moment after its connection.
  for (int i = 0; i < 100 && udp_sockets() > sockets; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(udp_sockets(), sockets);
  const auto grown = static_cast<std::ptrdiff_t>(heap_in_use()) - static_cast<std::ptrdiff_t>(heap);
  EXPECT_LT(grown, 64 << 10);
  std::printf("over %zu reconnects: heap in use %+td bytes, resident %zu -> %zu KiB\n", ROUNDS,
              grown, resident, resident_kib());
  EXPECT_EQ(sim_count("connect"), WARM_UP + ROUNDS);
}

}  // namespace
}  // namespace orvane::testing
