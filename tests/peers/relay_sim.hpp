#pragma once

// Starts the relay simulator (tests/peers/relay-sim) for one test and reads back what
// it recorded:
//
//   RelaySim sim({.scenario = R"({"quic": [{"steps": [{"datagram": {...}}]}]})"});
//   ScopedEnv trust("SSL_CERT_FILE", test_ca_file().string());
//   ... connect a client to sim.quic_url() ...
//   ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
//   EXPECT_EQ(sim.lines("quic")[0], R"({"action":"auth","api_key":""})");
//
// The simulator listens on free loopback ports, reports them before the constructor
// returns, and is stopped by the destructor (or exits by itself if the test dies).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

// The test certificate authority that the build makes once: the trusted CA file goes
// into SSL_CERT_FILE; the untrusted one is for tests that want it trusted instead.
std::filesystem::path test_ca_file();
std::filesystem::path untrusted_ca_file();

// The simulator program itself, for its reference clients ("quic-client", "ws-client").
std::filesystem::path relay_sim_binary();

// Which server certificate the simulator presents.
enum class SimCertificate {
  Trusted,    // localhost and 127.0.0.1, signed by test_ca_file()
  Untrusted,  // the same names, signed by untrusted_ca_file()
  OtherName,  // only "wrong.example", signed by test_ca_file()
};

struct RelaySimOptions {
  std::string scenario = "{}";           // the scenario as JSON text (README.md)
  std::optional<std::string> api_key{};  // the key the endpoints expect; none: any key
  SimCertificate certificate = SimCertificate::Trusted;
  bool quic = true;  // QUIC market data and tunnel (one port, by ALPN)
  bool wss = false;  // WebSocket over TLS
  bool ws = false;   // plain WebSocket
  // Fixed ports instead of free ones, to start a simulator again where one was stopped.
  std::uint16_t quic_port = 0;
  std::uint16_t wss_port = 0;
  std::uint16_t ws_port = 0;
  std::string tunnel_backend{};           // "127.0.0.1:PORT" the tunnel joins connections to
  std::string mode = "scenario";          // or "demo", "flood"
  std::vector<std::string> extra_args{};  // e.g. {"-flood-count", "1000"}
};

// One recorded event: a line or text received, a connection opened or closed, ...
struct SimEvent {
  std::string endpoint;  // "quic", "ws", "luld", "tunnel"
  std::int64_t connection = 0;
  std::string event;      // "connect", "line", "text", "closed", ...
  nlohmann::json fields;  // the whole recorded object

  // The "text" member (a control line or WebSocket text), or "" without one.
  std::string text() const;
};

class RelaySim {
 public:
  // Throws std::runtime_error when the simulator does not start.
  explicit RelaySim(RelaySimOptions options = {});
  ~RelaySim();
  RelaySim(const RelaySim&) = delete;
  RelaySim& operator=(const RelaySim&) = delete;

  std::uint16_t quic_port() const { return quic_port_; }
  std::uint16_t wss_port() const { return wss_port_; }
  std::uint16_t ws_port() const { return ws_port_; }
  std::string quic_url() const;  // "quic://127.0.0.1:PORT"
  std::string wss_url(std::string_view path = "/api/ws/l2",
                      std::string_view host = "127.0.0.1") const;
  std::string ws_url(std::string_view path = "/api/ws/l2",
                     std::string_view host = "127.0.0.1") const;

  std::vector<SimEvent> events() const;
  // The texts of the lines (QUIC) or text messages (WebSocket) an endpoint received, in order.
  std::vector<std::string> lines(std::string_view endpoint) const;
  // Waits until `done` holds for the events recorded so far; false after the timeout.
  bool wait_for(const std::function<bool(const std::vector<SimEvent>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits for `count` events of one kind at one endpoint.
  bool wait_for_event(std::string_view endpoint, std::string_view event, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Stops the simulator and waits for it; the destructor does it too. Its QUIC
  // connections are closed first (quic-go sends the close), its WebSockets dropped.
  void stop();
  // Ends it at once with SIGKILL, as a crashed relay: clients are told nothing.
  void kill();

 private:
  struct Files;
  void end(int signal);

  std::unique_ptr<Files> files_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t quic_port_ = 0;
  std::uint16_t wss_port_ = 0;
  std::uint16_t ws_port_ = 0;
};

// Sets an environment variable for a scope and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvane::testing
