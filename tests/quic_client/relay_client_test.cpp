#include "quic_client/relay_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "messages/decode.hpp"
#include "quic_client/relay_fixture.hpp"
#include "support/depth_records.hpp"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The lines of this client's own target.
std::vector<std::string> target_lines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (auto& line : log.texts())
    if (line.find(" orvane::quic_client: ") != std::string::npos)
      lines.push_back(std::move(line));
  return lines;
}

// The end of the simulator's first connection as it saw it.
SimEvent closed_event(const RelaySim& sim) {
  for (auto& event : sim.events())
    if (event.event == "closed")
      return event;
  ADD_FAILURE() << "no closed event";
  return {};
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

// The decoder's own text for a payload, as the DEBUG lines must show it.
std::string decode_error(const std::vector<std::uint8_t>& payload) {
  auto decoded = decode_l2_envelope(payload, MSGPACK_DEPTH_LIMIT);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? "" : decoded.error().message;
}

TEST_F(RelayClientTest, AuthenticatesSubscribesAndClosesWithShutdownOnlyAtTheEnd) {
  struct Case {
    const char* symbol;
    std::optional<std::string> key;
    bool luld;
    std::vector<std::string> lines;
    const char* subscribed;
  };
  const Case cases[] = {
      {"KEYED",
       "s3cr\"t",
       true,
       {R"({"action":"auth","api_key":"s3cr\"t"})", R"({"action":"subscribe","symbol":"KEYED"})",
        R"({"action":"subscribe_luld","symbol":"KEYED"})"},
       "L2 QUIC: authenticated and subscribed to KEYED (with LULD)"},
      {"NOKEY",
       std::nullopt,
       false,
       {R"({"action":"auth","api_key":""})", R"({"action":"subscribe","symbol":"NOKEY"})"},
       "L2 QUIC: authenticated and subscribed to NOKEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    signal.emplace();
    RelaySim sim({.api_key = c.key.value_or("")});
    auto feed = start(sim.quic_url(), c.symbol, c.key, c.luld);
    ASSERT_TRUE(log.wait_for("INFO", TARGET, c.subscribed));
    EXPECT_TRUE(log.has("INFO", TARGET, "L2 QUIC: connected to " + sim.quic_url().substr(7)));
    EXPECT_TRUE(feed.connected->load());
    ASSERT_TRUE(sim.wait_for_event("quic", "line", c.lines.size()));
    EXPECT_EQ(sim.lines("quic"), c.lines);

    ASSERT_TRUE(shut_down(feed));
    EXPECT_FALSE(feed.connected->load());
    ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
    const auto closed = closed_event(sim);
    EXPECT_EQ(closed.fields.value("code", 99), 0);
    EXPECT_EQ(closed.fields.value("reason", ""), "shutdown");
    EXPECT_TRUE(log.has("INFO", TARGET, std::string("L2 QUIC: shutdown signal for ") + c.symbol));
    EXPECT_TRUE(log.has("INFO", TARGET, std::string("L2 QUIC: clean disconnect for ") + c.symbol));
  }
}

TEST_F(RelayClientTest, RefusedAuthReconnectsAfterThreeSecondsUntilShutdownEndsTheWait) {
  RelaySim sim({.api_key = "right"});
  auto feed = start(sim.quic_url(), "REFUSE", "wrong");
  ASSERT_TRUE(log.wait_for(
      "WARN", TARGET,
      R"(L2 QUIC connection error for REFUSE: QUIC auth failed: {"type":"auth","status":"error","message":"invalid api key"})"));
  const auto first_failure = Clock::now();
  ASSERT_TRUE(
      log.wait_for("INFO", TARGET, "L2 QUIC disconnected for REFUSE, reconnecting in 3s..."));
  EXPECT_FALSE(feed.connected->load());
  ASSERT_TRUE(sim.wait_for_event("quic", "auth", 2, 10s));
  EXPECT_GE(Clock::now() - first_failure, RECONNECT_DELAY - 100ms);

  // The second failure's wait is cut short by the signal, without a line of its own.
  ASSERT_TRUE(
      log.wait_for("INFO", TARGET, "L2 QUIC disconnected for REFUSE, reconnecting in 3s...", 2));
  const auto lines_before = target_lines(log).size();
  const auto asked = Clock::now();
  ASSERT_TRUE(shut_down(feed));
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(target_lines(log).size(), lines_before);
}

TEST_F(RelayClientTest, UrlErrorsRepeatEveryThreeSeconds) {
  auto feed = start("http://127.0.0.1:4433", "BADURL");
  const auto error = "L2 QUIC connection error for BADURL: QUIC URL must start with quic://";
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 QUIC disconnected for BADURL, reconnecting in 3s...",
                           2, 10s));
  EXPECT_EQ(log.count("WARN", TARGET, error), 2u);
  ASSERT_TRUE(shut_down(feed));
}

TEST_F(RelayClientTest, ShutdownBeforeTheFirstPassConnectsNothing) {
  RelaySim sim;
  auto shutdown = signal->subscribe();  // a signal without receivers stores nothing
  signal->set(true);
  auto feed = start_quic_relay(runtime.executor(), sim.quic_url(), "EARLY", std::nullopt, false,
                               std::move(shutdown));
  ASSERT_TRUE(ends(feed.depth_rx));
  EXPECT_TRUE(ends(feed.luld_rx));
  EXPECT_EQ(target_lines(log),
            std::vector<std::string>{
                "INFO orvane::quic_client: L2 QUIC task: shutdown before connect for EARLY"});
  EXPECT_TRUE(sim.events().empty());
}

TEST_F(RelayClientTest, ShutdownDuringTheHandshakeAbandonsIt) {
  RelaySim sim({.scenario = R"({"quic_silent": true})"});
  auto feed = start(sim.quic_url(), "SILENT");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(shut_down(feed));
  EXPECT_EQ(
      target_lines(log),
      std::vector<std::string>{"INFO orvane::quic_client: L2 QUIC: clean disconnect for SILENT"});
}

TEST_F(RelayClientTest, SignalSenderGoneWhileFalseCountsAsShutdown) {
  RelaySim sim;
  auto feed = start(sim.quic_url(), "ORPHAN");
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 QUIC: authenticated and subscribed to ORPHAN"));
  signal.reset();
  ASSERT_TRUE(ends(feed.depth_rx));
  EXPECT_TRUE(log.has("INFO", TARGET, "L2 QUIC: shutdown signal for ORPHAN"));
  ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
  EXPECT_EQ(closed_event(sim).fields.value("reason", ""), "shutdown");
}

// A signal set back to false once abandoned the handshake, or ended the task in its delay.
TEST_F(RelayClientTest, ASignalSetBackToFalseIsNoShutdown) {
  {
    SCOPED_TRACE("during the handshake");
    RelaySim sim({.scenario = R"({"quic_silent": true})"});
    auto feed = start(sim.quic_url(), "SILENT");
    std::this_thread::sleep_for(200ms);
    signal->set(false);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(target_lines(log).empty()) << log.text();
    ASSERT_TRUE(shut_down(feed));
  }
  {
    SCOPED_TRACE("during the reconnect delay");
    signal.emplace();
    RelaySim sim({.api_key = "right"});
    auto feed = start(sim.quic_url(), "REFUSE", "wrong");
    ASSERT_TRUE(
        log.wait_for("INFO", TARGET, "L2 QUIC disconnected for REFUSE, reconnecting in 3s..."));
    signal->set(false);
    EXPECT_TRUE(sim.wait_for_event("quic", "auth", 2, 10s));
    ASSERT_TRUE(shut_down(feed));
  }
}

TEST_F(RelayClientTest, DatagramsAndStreamsShareOneSequenceAndBadPayloadsOnlyLog) {
  const std::vector<std::uint8_t> garbage{0xc1, 0xff, 0x00};
  std::vector<std::uint8_t> two = json::to_msgpack(depth_envelope("TWO", 7, 20));
  const auto second = json::to_msgpack(depth_envelope("TWO", 8, 99));
  const auto first_length = two.size();
  two.insert(two.end(), second.begin(), second.end());
  std::string two_hex = fmt::format("{:08x}", first_length);
  for (auto b : two)
    two_hex += fmt::format("{:02x}", b);

  const json steps = json::array({
      {{"datagram", depth_envelope("SEQ", 1, 10)}},
      {{"datagram_hex", "c1 ff 00"}},
      {{"stream", depth_envelope("SEQ", 2, 12)}},
      {{"stream_hex", "00000000"}},
      {{"length_only", 1000001}},
      {{"stream_hex", two_hex}},
      {{"stream", depth_envelope("SEQ", 3, 21)}},
  });
  RelaySim sim({.scenario = steps_scenario(steps)});
  auto feed = start(sim.quic_url(), "SEQ");
  ASSERT_TRUE(is_reset(next(feed.depth_rx).record));
  for (int position : {1, 2, 7, 3}) {
    const auto got = as_update(next(feed.depth_rx).record);
    ASSERT_TRUE(got) << "position " << position;
    EXPECT_EQ(got->position, position);
  }
  EXPECT_EQ(log.count("WARN", TARGET, "L2 QUIC seq gap: 1 messages missed (last=10, got=12)"), 1u);
  EXPECT_EQ(log.count("WARN", TARGET, "L2 QUIC seq gap: 7 messages missed (last=12, got=20)"), 1u);
  EXPECT_TRUE(log.has("DEBUG", TARGET, "Failed to decode QUIC datagram: " + decode_error(garbage)));
  EXPECT_TRUE(
      log.has("DEBUG", TARGET, "Failed to decode QUIC stream payload: " + decode_error({})));
  EXPECT_TRUE(log.has("WARN", TARGET, "QUIC reliable stream payload too large: 1000001 bytes"));
  // The envelope after the first length was never read: 21 follows 20 without a gap.
  EXPECT_EQ(target_lines(log).size(), 7u) << log.text();
  ASSERT_TRUE(shut_down(feed));
}

TEST_F(RelayClientTest, StreamOfExactlyTheLimitIsRead) {
  auto envelope = json::to_msgpack(depth_envelope("BIG", 5, 1));
  envelope.resize(STREAM_PAYLOAD_LIMIT, 0);  // the decoder stops after the first value
  std::string hex = fmt::format("{:08x}", envelope.size());
  hex.reserve(2 * envelope.size() + 8);
  for (auto b : envelope)
    hex += fmt::format("{:02x}", b);
  RelaySim sim({.scenario = steps_scenario(json::array({{{"stream_hex", hex}}}))});
  auto feed = start(sim.quic_url(), "BIG");
  ASSERT_TRUE(is_reset(next(feed.depth_rx).record));
  const auto got = as_update(next(feed.depth_rx).record);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->position, 5);
  ASSERT_TRUE(shut_down(feed));
}

// The relay's reason is its own text: the log escapes its control characters, as any other.
TEST_F(RelayClientTest, RelayCloseIsAReadErrorAndANewConnectionFollows) {
  struct Case {
    const char* reason;
    const char* written;
  };
  const Case cases[] = {
      {"gone\nnow\rthen\u0085end", R"(gone\nnow\rthen\u{85}end)"},
      {"fermé ☕", "fermé ☕"},
  };
  // Each connection closes with the next reason.
  json connections = json::array();
  for (const auto& c : cases)
    connections.push_back(
        {{"steps", json::array({{{"close", {{"code", 7}, {"reason", c.reason}}}}})}});
  connections.push_back(json::object());
  RelaySim sim({.scenario = json{{"quic", connections}}.dump()});
  auto feed = start(sim.quic_url(), "CLOSED");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].written);
    ASSERT_TRUE(log.wait_for("INFO", TARGET,
                             "L2 QUIC disconnected for CLOSED, reconnecting in 3s...", i + 1, 10s));
    const auto error = fmt::format(
        "QUIC datagram read error: QUIC connection closed by peer (application error 7, reason "
        "\"{}\")",
        cases[i].written);
    EXPECT_EQ(log.count("ERROR", TARGET, error), 1u) << log.text();
    EXPECT_EQ(log.count("WARN", TARGET, "L2 QUIC connection error for CLOSED: " + error), 1u);
  }
  // Each connection opens its records with a reset of the book.
  for (std::size_t connection = 0; connection < std::size(cases); ++connection)
    EXPECT_TRUE(is_reset(next(feed.depth_rx).record)) << connection;
  ASSERT_TRUE(
      log.wait_for("INFO", TARGET, "L2 QUIC: authenticated and subscribed to CLOSED", 3, 10s));
  EXPECT_TRUE(feed.connected->load());
  ASSERT_TRUE(shut_down(feed));
}

TEST_F(RelayClientTest, GoneDepthReceiverEndsTheSessionWithoutACloseReason) {
  const json steps = json::array({{{"datagram", depth_envelope("GONE", 1)}}});
  RelaySim sim({.scenario = steps_scenario(steps)});
  auto feed = start(sim.quic_url(), "GONE");
  { auto gone = std::move(feed.depth_rx); }
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 QUIC: clean disconnect for GONE"));
  ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
  EXPECT_EQ(closed_event(sim).fields.value("reason", "?"), "");
  EXPECT_FALSE(log.has("INFO", TARGET, "L2 QUIC: shutdown signal for GONE"));
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 QUIC disconnected for GONE, reconnecting in 3s..."));
  ASSERT_TRUE(sim.wait_for_event("quic", "connect", 2, 10s));
  signal->set(true);
  EXPECT_TRUE(ends(feed.trades_rx));
}

TEST_F(RelayClientTest, RefusedCertificatesAndUnreachableAddressesFailTheConnect) {
  struct Case {
    const char* symbol;
    SimCertificate certificate;
    bool ipv6;
  };
  const Case cases[] = {
      {"UNTRUSTED", SimCertificate::Untrusted, false},
      {"WRONGNAME", SimCertificate::OtherName, false},
      {"IPV6", SimCertificate::Trusted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    signal.emplace();
    const LogCapture case_log;
    RelaySim sim({.certificate = c.certificate});
    const auto url = c.ipv6 ? fmt::format("quic://[::1]:{}", sim.quic_port()) : sim.quic_url();
    auto feed = start(url, c.symbol);
    const auto error =
        fmt::format("WARN orvane::quic_client: L2 QUIC connection error for {}: ", c.symbol);
    ASSERT_TRUE(case_log.wait_for(
        "INFO", TARGET,
        fmt::format("L2 QUIC disconnected for {}, reconnecting in 3s...", c.symbol)));
    EXPECT_TRUE(has_line_starting(case_log.texts(), error)) << case_log.text();
    EXPECT_FALSE(
        has_line_starting(case_log.texts(), "INFO orvane::quic_client: L2 QUIC: connected to"));
    ASSERT_TRUE(shut_down(feed));
  }
}

TEST_F(RelayClientTest, StalledConsumerLosesNoStreamEnvelope) {
  constexpr int count = 3000;
  const json steps = json::array(
      {{{"repeat", count}, {"steps", json::array({{{"stream", depth_envelope("SLOW", 0)}}})}}});
  RelaySim sim({.scenario = steps_scenario(steps)});
  auto feed = start(sim.quic_url(), "SLOW");
  ASSERT_TRUE(log.wait_for("INFO", TARGET, "L2 QUIC: authenticated and subscribed to SLOW"));
  // The depth channel fills and then holds the relay back: it never holds more.
  const auto deadline = Clock::now() + 20s;
  while (feed.depth_rx.queued() < DEPTH_CHANNEL_CAPACITY && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed.depth_rx.queued(), DEPTH_CHANNEL_CAPACITY);
  ASSERT_TRUE(is_reset(next(feed.depth_rx).record));
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(as_update(next(feed.depth_rx).record)) << "after " << i;
  EXPECT_FALSE(has_line_starting(log.texts(), "WARN orvane::quic_client: L2 QUIC seq gap"));
  ASSERT_TRUE(shut_down(feed));
}

TEST_F(RelayClientTest, HostileInputNeverStopsTheConnection) {
  std::string random_hex;
  std::uint32_t state = 12345;
  for (int i = 0; i < 900; ++i) {
    state = state * 1103515245 + 12345;
    random_hex += fmt::format("{:02x}", (state >> 16) & 0xff);
  }
  const json hostile = json::array({
      {{"datagram_hex", random_hex}},
      {{"stream_hex", "00000384" + random_hex}},
      {{"length_only", 500}},
      {{"stream", depth_envelope("HOSTILE", 1)}, {"fin", false}},
  });
  const json steps = json::array({
      {{"repeat", 50}, {"steps", hostile}},
      {{"stream", depth_envelope("HOSTILE", 2)}},  // streams are taken in the order opened
  });
  RelaySim sim({.scenario = steps_scenario(steps)});
  auto feed = start(sim.quic_url(), "HOSTILE");
  int ones = 0;
  ASSERT_TRUE(is_reset(next(feed.depth_rx).record));
  for (;;) {
    const auto got = as_update(next(feed.depth_rx).record);
    ASSERT_TRUE(got);
    if (got->position == 2)
      break;
    ++ones;
  }
  EXPECT_EQ(ones, 50);
  EXPECT_FALSE(
      has_line_starting(log.texts(), "WARN orvane::quic_client: L2 QUIC connection error"));
  ASSERT_TRUE(shut_down(feed));
}

}  // namespace
}  // namespace orvane::testing
