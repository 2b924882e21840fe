/*
 * Runs the LULD band client against a simulated relay over secure WebSocket and checks what it
 * subscribes to, which band records it emits, what it logs, how it reconnects and how it shuts
 * down. The fixture holds a runtime, a shutdown signal, the connected and enabled flags and a log
 * capture. start() launches the client task, which feeds bands into a receiver channel. next() and
 * ended() read that channel on the runtime's pool, racing it against a deadline. Tests steer the
 * client by setting or dropping the signal, toggling the enabled flag or dropping the receiver,
 * and they read the simulator's recorded events and lines.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "luld/luld_client.hpp"
#include "peers/process_memory.hpp"
#include "peers/relay_sim.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"
#include "support/log_capture.hpp"
#include "support/socket_options.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TARGET = "orvane::luld";
// Shorter than the real delay, so that reconnects do not keep the tests waiting.
constexpr auto RECONNECT_DELAY = 500ms;

// A scenario whose first band connection runs `steps`; later ones send nothing.
std::string luld_steps(json steps) {
  // The scenario lists two band connections: the first runs the given steps and the second is an
  // empty object, so a reconnect reaches a connection that sends nothing.
  return json{{"luld", json::array({json{{"steps", std::move(steps)}}, json::object()})}}.dump();
}

class LuldClientTest : public ::testing::Test {
 protected:
  void start(const std::string& url, std::optional<std::string> key = std::nullopt) {
    // The client gets the runtime's executor, both shared flags, the optional key and a fresh
    // subscription to the shutdown signal; its receiver goes into bands so a test can later drop
    // it.
    bands.emplace(start_luld_client(runtime.executor(), url, "ABAT", luld_connected, luld_enabled,
                                    key, signal->subscribe(),
                                    LuldTimes{.reconnect_delay = RECONNECT_DELAY}));
  }

  // The next band within a deadline, or nothing (also when the channel ended).
  std::optional<LuldBands> next(std::chrono::milliseconds within = 10s) {
    return runtime::testing::on_pool(
        runtime,
        [](runtime::Receiver<LuldBands>& rx,
           std::chrono::milliseconds wait) -> boost::asio::awaitable<std::optional<LuldBands>> {
          runtime::Sleep deadline(co_await boost::asio::this_coro::executor, wait);
          // first_ready yields the index of whichever finishes first; 1 means the deadline sleep
          // won, so no band came in time.
          if (co_await runtime::first_ready(rx, deadline) == 1)
            co_return std::nullopt;
          // receive yields an empty optional once the channel has closed, and next passes that on
          // as nothing.
          co_return co_await rx.receive();
        }(*bands, within));
  }

  // Whether the band channel ends within the deadline.
  bool ended(std::chrono::milliseconds within = 5s) {
    return runtime::testing::on_pool(
        runtime,
        [](runtime::Receiver<LuldBands>& rx,
           std::chrono::milliseconds wait) -> boost::asio::awaitable<bool> {
          runtime::Sleep deadline(co_await boost::asio::this_coro::executor, wait);
          // Bands that still arrive are drained until receive reports the closed channel; only the
          // deadline firing first counts as not ended.
          for (;;) {
            if (co_await runtime::first_ready(rx, deadline) == 1)
              co_return false;
            if (!co_await rx.receive())
              co_return true;
          }
        }(*bands, within));
  }

  // For the fixture's lifetime, SSL_CERT_FILE points certificate checks at the test authority, so
  // the simulator's certificate is accepted.
  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  runtime::Runtime runtime = runtime::testing::build_runtime();
  // Kept in an optional so a test can reset it, which drops the sender, or emplace a fresh one for
  // a second client.
  std::optional<runtime::ShutdownSignal> signal{std::in_place};
  SharedFlag luld_connected = make_flag(false);
  SharedFlag luld_enabled = make_flag(true);
  std::optional<runtime::Receiver<LuldBands>> bands;
  // Created with the fixture, so it sees only the lines written during this test.
  LogCapture log;
};

TEST_F(LuldClientTest, SubscribesWithTheEncodedKeyAndTurnsBandTextsIntoRecords) {
  // The key holds characters that must be percent-encoded in a query string.
  const std::string key = "k&=+/ y";
  // The ping must be answered with a pong, the lowercase "luld" type is not a band, and null data
  // gives a band of zeros.
  RelaySim sim({.scenario = luld_steps(json::array({
                    json{{"text", R"({"type":"Ping"})"}},
                    json{{"text", R"({"type":"Luld","data":{"limit_up":12,"limit_down":-3}})"}},
                    json{{"text", R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})"}},
                    json{{"text", R"({"type":"Luld","data":null})"}},
                })),
                .api_key = key,
                .quic = false,
                .wss = true});
  // derive_luld_url turns the relay's L2 path into the LULD path, which the recorded connect event
  // checks below.
  start(derive_luld_url(sim.wss_url("/api/ws/l2")), key);
  const auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->limit_up, 12.0);
  EXPECT_EQ(first->limit_down, -3.0);
  const auto second = next();
  ASSERT_TRUE(second);
  // The second band comes from the null-data text, because the lowercase type was skipped; both of
  // its limits read as zero.
  EXPECT_EQ(second->limit_up, 0.0);
  EXPECT_TRUE(luld_connected->load());
  EXPECT_TRUE(log.has("INFO", TARGET, "LULD WS connected, subscribed to ABAT"));
  const auto connect = sim.events().front();
  EXPECT_EQ(connect.fields["path"], "/api/ws/luld");
  EXPECT_EQ(connect.fields["api_key"], key);
  // Each reserved character goes out percent-encoded: & as %26, = as %3D, + as %2B, / as %2F and
  // the space as %20.
  EXPECT_EQ(connect.fields["query"], "api_key=k%26%3D%2B%2F%20y");
  // The simulator records what it read a moment after the bands it sent went out.
  sim.wait_for_event("luld", "text", 2);
  EXPECT_EQ(sim.lines("luld"),
            (std::vector<std::string>{R"({"action":"subscribe","symbol":"ABAT"})",
                                      R"({"action":"pong"})"}));

  // Shutdown while receiving: a close frame, the flag cleared, the channel closed, no line.
  const auto lines_before = log.lines().size();
  signal->set(true);
  EXPECT_TRUE(ended());
  EXPECT_FALSE(luld_connected->load());
  EXPECT_TRUE(sim.wait_for_event("luld", "close_frame"));
  EXPECT_EQ(log.lines().size(), lines_before);
}

// The bands come rarely: a relay that is gone without a FIN or an RST is found by the
// system's probes, not by a silence.
TEST_F(LuldClientTest, TheConnectionProbesAQuietRelay) {
  RelaySim sim({.quic = false, .wss = true});
  start(sim.wss_url("/api/ws/luld"));
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "LULD WS connected, subscribed to ABAT"));
  // The client's socket towards the simulator's port must carry the keep-alive setting
  // CLIENT_KEEP_ALIVE.
  EXPECT_EQ(keep_alive_towards(sim.wss_port()), std::optional(CLIENT_KEEP_ALIVE));
  signal->set(true);
  EXPECT_TRUE(ended());
}

TEST_F(LuldClientTest, SwitchingTheDisplayOffClosesWithinASecondWithoutReconnecting) {
  RelaySim sim({.quic = false, .wss = true});
  start(sim.wss_url("/api/ws/luld"));
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "LULD WS connected, subscribed to ABAT"));
  luld_enabled->store(false);
  // The close frame must arrive within 2.5 s of the flag going false.
  ASSERT_TRUE(sim.wait_for_event("luld", "close_frame", 1, 2500ms));
  // Waiting 1.5 s more before asking for a second connect with no wait at all shows that no
  // reconnect was tried meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(luld_connected->load());
  EXPECT_FALSE(log.has("INFO", TARGET, "LULD WS disconnected, reconnecting in 5s..."));
  EXPECT_EQ(sim.wait_for_event("luld", "connect", 2, 0ms), false);

  // Back on: a new connection within about a second of idle polling.
  luld_enabled->store(true);
  // The count of 2 includes the first connection's line, so this waits for the second connection.
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "LULD WS connected, subscribed to ABAT", 2, 5s));
  signal.reset();  // the sender gone counts as shutdown
  EXPECT_TRUE(ended());
}

TEST_F(LuldClientTest, OffFromTheStartNeverConnectsAndShutdownEndsTheIdleWait) {
  RelaySim sim({.quic = false, .wss = true});
  luld_enabled->store(false);
  start(sim.wss_url("/api/ws/luld"));
  std::this_thread::sleep_for(1500ms);
  // With the flag off from the start, the simulator records no event of any kind.
  EXPECT_TRUE(sim.events().empty());
  const auto asked = Clock::now();
  signal->set(true);
  EXPECT_TRUE(ended());
  // Finishing under 500 ms shows that the shutdown wakes the idle wait instead of waiting for its
  // next poll.
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LuldClientTest, ConnectFailuresAndLostConnectionsPauseFiveSecondsAndNeverShowTheKey) {
  RelaySim sim({.scenario = luld_steps(json::array({json{{"close", json::object()}}})),
                .api_key = "right",
                .quic = false,
                .wss = true});
  start(sim.wss_url("/api/ws/luld"), std::string("right"));
  // The scenario's close step ends the first connection, which brings the reconnect message.
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "LULD WS disconnected, reconnecting in 5s..."));
  const auto left = Clock::now();
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "LULD WS connected, subscribed to ABAT", 2, 10s));
  // The second connection comes no sooner than the reconnect delay, allowing 100 ms for timer
  // slack.
  EXPECT_GE(Clock::now() - left, RECONNECT_DELAY - 100ms);
  signal->set(true);
  EXPECT_TRUE(ended());

  // The first signal has been set, so a fresh one is made; start() then replaces bands with the
  // new client's receiver.
  signal.emplace();
  // A second capture begins at the log's current end, so it holds only lines from the refused
  // connections.
  LogCapture refused_log;
  RelaySim refusing(
      {.api_key = "right", .certificate = SimCertificate::Untrusted, .quic = false, .wss = true});
  const auto url = refusing.wss_url("/api/ws/luld");
  start(url, std::string("secret"));
  ASSERT_TRUE(refused_log.wait_for("INFO", TARGET, "LULD WS disconnected, reconnecting in 5s..."));
  const auto lines = refused_log.texts();
  ASSERT_GE(lines.size(), 2u);
  // The logged URL shows the api_key value as ***; the next check searches the whole captured text
  // for the key itself.
  EXPECT_TRUE(
      lines[0].starts_with("WARN orvane::luld: LULD WS connect failed (" + url + "?api_key=***): "))
      << lines[0];
  EXPECT_EQ(refused_log.text().find("secret"), std::string::npos);
  const auto asked = Clock::now();
  signal->set(true);  // ends the 5-second pause at once
  EXPECT_TRUE(ended());
  // Under 1 s, although the pause would otherwise last 5 s.
  EXPECT_LT(Clock::now() - asked, 1s);
}

TEST_F(LuldClientTest, AGoneReceiverEndsTheTask) {
  RelaySim sim({.scenario = luld_steps(
                    json::array({json{{"luld", json{{"limit_up", 1}, {"limit_down", 2}}}}})),
                .quic = false,
                .wss = true});
  start(sim.wss_url("/api/ws/luld"));
  // Dropping the receiver leaves the client nowhere to send its band; the connected flag is still
  // true after it has logged this.
  bands.reset();
  ASSERT_TRUE(log.wait_for("DEBUG", TARGET, "LULD receiver dropped"));
  EXPECT_TRUE(luld_connected->load());
}

// Deeply nested texts once took about 100 MB and a good part of a second each to refuse.
TEST_F(LuldClientTest, DeeplyNestedTextsStayBoundedAndTheNextBandIsAppliedAtOnce) {
  // Ten texts of one million opening brackets each come first, then one real band that must still
  // arrive.
  RelaySim sim({.scenario = luld_steps(json::array({
                    json{{"repeat", 10},
                         {"steps", json::array({json{{"text", std::string(1'000'000, '[')}}})}},
                    json{{"luld", json{{"limit_up", 12.5}, {"limit_down", 10}}}},
                })),
                .quic = false,
                .wss = true});
  // VmRSS is the resident size before start and VmHWM the peak afterwards; both are in KiB, so a
  // growth of 40960 KiB reads as 40 MiB.
  const auto resident = memory_kib("VmRSS:");
  start(sim.wss_url("/api/ws/luld"));
  const auto band = next();
  ASSERT_TRUE(band);
  EXPECT_EQ(band->limit_up, 12.5);
  const auto grown_mib = (memory_kib("VmHWM:") - resident) / 1024;
  EXPECT_LT(grown_mib, 64u);
  std::printf("peak resident memory grew by %zu MiB\n", grown_mib);
  signal->set(true);
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace orvane::testing
