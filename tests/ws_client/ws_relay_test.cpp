#include "ws_client/ws_relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/decode.hpp"
#include "peers/process_memory.hpp"
#include "peers/relay_sim.hpp"
#include "runtime/race.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"
#include "support/depth_records.hpp"
#include "support/log_capture.hpp"
#include "text/json_text.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TARGET = "orvane::ws_client";
// Shorter than the real delay, so that reconnects do not keep the tests waiting.
constexpr auto RECONNECT_DELAY = 500ms;

json depth(int position, std::optional<std::uint64_t> seq = std::nullopt) {
  json envelope = json::object();
  if (seq)
    envelope["seq"] = *seq;
  envelope.update(json{{"type", "depth"},
                       {"symbol", "ABAT"},
                       {"position", position},
                       {"operation", 0},
                       {"side", "bid"},
                       {"price", 3.5},
                       {"size", 100},
                       {"exchange", "ARCA"}});
  return envelope;
}

// A scenario whose first market-data connection runs `steps`; later ones send nothing.
std::string ws_steps(json steps) {
  return json{{"ws", json::array({json{{"steps", std::move(steps)}}, json::object()})}}.dump();
}

class WsRelayTest : public ::testing::Test {
 protected:
  FeedChannels start(const std::string& url, std::optional<std::string> key = std::nullopt,
                     bool luld = false, const char* symbol = "ABAT") {
    return start_ws_relay(runtime.executor(), url, symbol, key, luld, signal->subscribe(),
                          WsRelayTimes{.reconnect_delay = RECONNECT_DELAY});
  }

  // The next record within a deadline; nullopt also when the channel ended.
  template <class T>
  std::optional<T> next(runtime::Receiver<T>& receiver, std::chrono::milliseconds within = 10s) {
    return runtime::testing::on_pool(
        runtime,
        [](runtime::Receiver<T>& rx,
           std::chrono::milliseconds wait) -> boost::asio::awaitable<std::optional<T>> {
          runtime::Sleep deadline(co_await boost::asio::this_coro::executor, wait);
          if (co_await runtime::first_ready(rx, deadline) == 1)
            co_return std::nullopt;
          co_return co_await rx.receive();
        }(receiver, within));
  }

  // Whether the channel ends within the deadline, dropping what is still queued.
  template <class T>
  bool ends(runtime::Receiver<T>& receiver, std::chrono::milliseconds within = 10s) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      const bool ended = runtime::testing::on_pool(
          runtime, [](runtime::Receiver<T>& rx) -> boost::asio::awaitable<bool> {
            runtime::Sleep tick(co_await boost::asio::this_coro::executor, 100ms);
            if (co_await runtime::first_ready(rx, tick) == 1)
              co_return false;
            auto got = co_await rx.receive();
            co_return !got.has_value();
          }(receiver));
      if (ended)
        return true;
    }
    return false;
  }

  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  runtime::Runtime runtime = runtime::testing::build_runtime();
  std::optional<runtime::ShutdownSignal> signal{std::in_place};
  LogCapture log;
};

TEST_F(WsRelayTest, KeyTravelsEncodedSubscribesAndShutdownSendsAClose) {
  const std::string key = "a&b=c#d+e f";
  RelaySim sim({.api_key = key, .quic = false, .wss = true});
  auto feed = start(sim.wss_url(), key, true);
  ASSERT_TRUE(
      log.wait_for("INFO", TARGET, "L2 WS connected, subscribed to ABAT (with LULD)", 1, 5s))
      << log.text();
  EXPECT_TRUE(feed.connected->load());
  ASSERT_TRUE(sim.wait_for_event("ws", "text", 2));
  EXPECT_EQ(sim.lines("ws"),
            (std::vector<std::string>{R"({"action":"subscribe","symbol":"ABAT"})",
                                      R"({"action":"subscribe_luld","symbol":"ABAT"})"}));
  const auto connect = sim.events().front();
  EXPECT_EQ(connect.fields["api_key"], key);
  EXPECT_EQ(connect.fields["query"], "api_key=a%26b%3Dc%23d%2Be%20f");

  signal->set(true);
  ASSERT_TRUE(ends(feed.depth_rx));
  EXPECT_FALSE(feed.connected->load());
  EXPECT_TRUE(log.has("INFO", TARGET, "L2 WS task: shutdown signal for ABAT, closing"));
  ASSERT_TRUE(sim.wait_for_event("ws", "close_frame"));
  for (const auto& event : sim.events()) {
    if (event.event == "close_frame") {
      EXPECT_EQ(event.fields["code"], 1005);  // a close frame without payload
    }
  }
  EXPECT_EQ(log.text().find(key), std::string::npos);
}

TEST_F(WsRelayTest, AnswersPingsAndLogsTextsByType) {
  RelaySim sim({.scenario = ws_steps(json::array({
                    json{{"text", R"({"type":"Ping"})"}},
                    json{{"ping", "beat-1"}},
                    json{{"text", R"({"type":"Status","message":"ok"})"}},
                    json{{"text", R"({"type":"ping"})"}},
                    json{{"text", "[1,2]"}},
                    json{{"text", R"({"type":7})"}},
                    json{{"text", "not json at all"}},
                    json{{"binary", depth(0)}},
                })),
                .quic = false,
                .wss = true});
  auto feed = start(sim.wss_url());
  ASSERT_TRUE(is_reset(next(feed.depth_rx)));
  ASSERT_TRUE(as_update(next(feed.depth_rx)).has_value());
  ASSERT_TRUE(sim.wait_for_event("ws", "pong"));
  for (const auto& event : sim.events()) {
    if (event.event == "pong") {
      EXPECT_EQ(event.fields["data"], "beat-1");
    }
  }
  EXPECT_EQ(sim.lines("ws").at(1), R"({"action":"pong"})");
  EXPECT_TRUE(
      log.has("DEBUG", TARGET, R"(L2 WS status message: {"type":"Status","message":"ok"})"));
  for (const char* text : {R"({"type":"ping"})", "[1,2]", R"({"type":7})"})
    EXPECT_TRUE(log.has("DEBUG", TARGET, std::string("L2 WS unknown text message: ") + text))
        << text;
  EXPECT_EQ(log.text().find("not json at all"), std::string::npos);
  signal->set(true);
  EXPECT_TRUE(ends(feed.depth_rx));
}

TEST_F(WsRelayTest, SkipsUndecodableBinariesAndWarnsOfGapsFromTheLastGoodSeq) {
  const std::vector<std::uint8_t> bad = {0xc1};
  const auto decoded = decode_l2_envelope(bad, MSGPACK_DEPTH_LIMIT);
  ASSERT_FALSE(decoded);
  RelaySim sim({.scenario = ws_steps(json::array({
                    json{{"binary", depth(0, 10)}},
                    json{{"binary_hex", "c1"}},
                    json{{"binary", depth(1, 12)}},
                })),
                .quic = false,
                .wss = true});
  auto feed = start(sim.wss_url());
  ASSERT_TRUE(is_reset(next(feed.depth_rx)));
  ASSERT_TRUE(as_update(next(feed.depth_rx)).has_value());
  const auto second = as_update(next(feed.depth_rx));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->position, 1);
  EXPECT_TRUE(
      log.has("DEBUG", TARGET, "Failed to decode msgpack L2 message: " + decoded.error().message));
  EXPECT_TRUE(log.has("WARN", TARGET, "L2 seq gap: 1 messages missed (last=10, got=12)"));
  signal->set(true);
  EXPECT_TRUE(ends(feed.depth_rx));
}

TEST_F(WsRelayTest, CloseFrameLeavesTheConnectionAndReconnectsAfterFiveSeconds) {
  RelaySim sim({.scenario = ws_steps(json::array({json{{"close", json::object()}}})),
                .quic = false,
                .wss = true});
  auto feed = start(sim.wss_url());
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 WS disconnected for ABAT, reconnecting in 5s..."));
  const auto left = Clock::now();
  EXPECT_FALSE(feed.connected->load());
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 WS connected, subscribed to ABAT", 2, 10s));
  EXPECT_GE(Clock::now() - left, RECONNECT_DELAY - 100ms);
  EXPECT_TRUE(feed.connected->load());
  // Each connection opens its records with a reset of the book.
  for (int connection = 0; connection < 2; ++connection)
    EXPECT_TRUE(is_reset(next(feed.depth_rx))) << connection;
  signal->set(true);
  EXPECT_TRUE(ends(feed.depth_rx));
}

TEST_F(WsRelayTest, AGoneReceiverEndsTheTaskWithConnectedStillTrue) {
  RelaySim sim({.scenario = ws_steps(json::array({json{{"binary", depth(0)}}})),
                .quic = false,
                .wss = true});
  auto feed = start(sim.wss_url());
  { auto gone = std::move(feed.depth_rx); }
  ASSERT_TRUE(log.wait_for("DEBUG", TARGET, "Receiver dropped, closing WS"));
  EXPECT_TRUE(ends(feed.trades_rx));
  EXPECT_TRUE(feed.connected->load());
  EXPECT_TRUE(sim.wait_for_event("ws", "close_frame"));
}

TEST_F(WsRelayTest, RefusedConnectsRetryAndNeverLogTheKey) {
  struct Case {
    const char* name;
    SimCertificate certificate;
  };
  for (const Case c :
       {Case{"untrusted", SimCertificate::Untrusted}, Case{"other name", SimCertificate::OtherName},
        Case{"wrong key", SimCertificate::Trusted}}) {
    SCOPED_TRACE(c.name);
    signal.emplace();
    LogCapture case_log;
    RelaySim sim({.api_key = "right", .certificate = c.certificate, .quic = false, .wss = true});
    const auto url = sim.wss_url();
    auto feed = start(url, std::string("secret&key"));
    ASSERT_TRUE(
        case_log.wait_for("INFO", TARGET, "L2 WS disconnected for ABAT, reconnecting in 5s..."));
    const auto failed = "WARN orvane::ws_client: L2 WS connect failed (" + url + "?api_key=***): ";
    const auto lines = case_log.texts();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with(failed);
    })) << case_log.text();
    EXPECT_FALSE(feed.connected->load());
    EXPECT_EQ(case_log.text().find("secret"), std::string::npos);
    signal->set(true);
    EXPECT_TRUE(ends(feed.depth_rx));
  }
}

TEST_F(WsRelayTest, ShutdownBeforeTheFirstPassConnectsNothing) {
  RelaySim sim({.quic = false, .wss = true});
  auto shutdown = signal->subscribe();
  signal->set(true);
  auto feed = start_ws_relay(runtime.executor(), sim.wss_url(), "ABAT", std::nullopt, false,
                             std::move(shutdown));
  EXPECT_TRUE(ends(feed.depth_rx));
  EXPECT_TRUE(log.has("INFO", TARGET, "L2 WS task: shutdown before connect for ABAT"));
  EXPECT_TRUE(sim.events().empty());
}

TEST_F(WsRelayTest, SenderGoneBeforeTheFirstPassIsShutdownBeforeConnect) {
  RelaySim sim({.quic = false, .wss = true});
  auto shutdown = signal->subscribe();
  signal.reset();
  auto feed = start_ws_relay(runtime.executor(), sim.wss_url(), "ABAT", std::nullopt, false,
                             std::move(shutdown));
  EXPECT_TRUE(ends(feed.depth_rx));
  EXPECT_TRUE(log.has("INFO", TARGET, "L2 WS task: shutdown before connect for ABAT"));
  EXPECT_FALSE(log.has("INFO", TARGET, "L2 WS task: shutdown during connect for ABAT"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sim.events().empty());
}

// Deeply nested texts once took about 100 MB each to refuse; a long status text went
// into the log whole.
TEST_F(WsRelayTest, HostileTextsStayBoundedAndTheNextEnvelopeIsAppliedAtOnce) {
  const std::string status = R"({"type":"Status","message":")" + std::string(5000, 'm') + "\"}";
  RelaySim sim({.scenario = ws_steps(json::array({
                    json{{"text", status}},
                    json{{"repeat", 10},
                         {"steps", json::array({json{{"text", std::string(1'000'000, '[')}}})}},
                    json{{"binary", depth(4)}},
                })),
                .quic = false,
                .wss = true});
  const auto resident = memory_kib("VmRSS:");
  auto feed = start(sim.wss_url());
  ASSERT_TRUE(is_reset(next(feed.depth_rx)));
  const auto applied = as_update(next(feed.depth_rx));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->position, 4);
  const auto grown_mib = (memory_kib("VmHWM:") - resident) / 1024;
  EXPECT_LT(grown_mib, 64u);
  EXPECT_TRUE(log.has("DEBUG", TARGET, "L2 WS status message: " + logged_text(status)));
  EXPECT_LT(logged_text(status).size(), 300u);
  // Refused as texts that are not JSON are: without a line.
  EXPECT_EQ(log.text().find("L2 WS unknown text message"), std::string::npos);
  std::printf("peak resident memory grew by %zu MiB\n", grown_mib);
  signal->set(true);
  EXPECT_TRUE(ends(feed.depth_rx));
}

}  // namespace
}  // namespace orvane::testing
