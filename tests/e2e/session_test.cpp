#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_program.hpp"
#include "e2e/terminal_session.hpp"
#include "e2e/viewer_test.hpp"
#include "peers/fake-gateway/fake_gateway.hpp"
#include "peers/fake-gateway/gateway_messages.hpp"
#include "peers/relay_sim.hpp"
#include "tui/pty.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What the market script below puts on the screen: one ladder row whose bid level has two
// market centres (so two sub-rows), the tape row and the volume line.
constexpr const char* LADDER_ROW = "      700 ██████████     3.41 │ 3.42     █████      300";
constexpr const char* FIRST_SUB_ROW = "      500 [ARCA]              │";
constexpr const char* SECOND_SUB_ROW = "      200 [NSDQ]              │";
constexpr const char* TAPE_ROW = " 09:30:01     3.42     100  ARCA";
constexpr const char* VOLUME_LINE = " Vol: 1.2M  VWAP: 3.50";

// A snapshot, a depth insert, a trade and the day's volume, framed for the endpoint: over
// QUIC the snapshot on a stream and the rest as datagrams, over WebSocket all binary. The
// pause lets the snapshot land before the datagrams, which may overtake a stream.
json market_script(bool quic) {
  const json snapshot = {{"type", "snapshot"},
                         {"symbol", "ABAT"},
                         {"bids", json::array({json::array({0, "bid", 3.41, 500, "ARCA"})})},
                         {"asks", json::array({{{"position", 0},
                                                {"side", "ask"},
                                                {"price", 3.42},
                                                {"size", 300},
                                                {"exchange", "ARCA"}}})}};
  const json updates[] = {
      {{"type", "depth"},
       {"symbol", "ABAT"},
       {"position", 1},
       {"operation", 0},
       {"side", "bid"},
       {"price", 3.41},
       {"size", 200},
       {"exchange", "NSDQ"}},
      {{"type", "trade"},
       {"symbol", "ABAT"},
       {"time", "09:30:01"},
       {"price", 3.42},
       {"size", 100},
       {"exchange", "ARCA"}},
      {{"type", "rt_volume"}, {"symbol", "ABAT"}, {"total_volume", 1234567}, {"vwap", 3.5}},
  };
  json steps = json::array();
  steps.push_back(json::object({{quic ? "stream" : "binary", snapshot}}));
  steps.push_back(json::object({{"pause_ms", 200}}));
  for (const auto& update : updates)
    steps.push_back(json::object({{quic ? "datagram" : "binary", update}}));
  return json::object({{"steps", steps}});
}

// The first connection on each endpoint gets the market; later ones (a new symbol) nothing.
std::string market_scenario() {
  return json::object({{"quic", json::array({market_script(true), json::object()})},
                       {"ws", json::array({market_script(false), json::object()})}})
      .dump();
}

std::string subscribe_line(const std::string& symbol) {
  return json{{"action", "subscribe"}, {"symbol", symbol}}.dump();
}

bool has_line(const RelaySim& sim, const std::string& endpoint, const std::string& line) {
  return sim.wait_for(
      [&](const std::vector<SimEvent>& events) {
        for (const auto& event : events) {
          if (event.endpoint == endpoint && event.text() == line)
            return true;
        }
        return false;
      },
      std::chrono::seconds(10));
}

class Sessions : public ViewerTest {
 protected:
  std::unique_ptr<TerminalSession> start_viewer(std::vector<std::string> args) {
    return start(std::move(args), "tmux-256color", 100, 40,
                 {"SSL_CERT_FILE=" + test_ca_file().string()});
  }

  static void expect_market(const TerminalSession& s) {
    for (const char* text : {LADDER_ROW, FIRST_SUB_ROW, SECOND_SUB_ROW, TAPE_ROW, VOLUME_LINE})
      expect_screen(s, text);
    expect_screen(s, "Spread: $0.0100");
  }

  static void quit(const TerminalSession& s) {
    s.text("q");
    ASSERT_TRUE(s.wait_for_end());
    EXPECT_EQ(s.status(), 0);
    EXPECT_EQ(s.err(), "");
    expect_terminal_given_back(s);
  }
};

TEST_F(Sessions, RelayShowsTheMarketAndANewSymbolStartsEmpty) {
  struct Transport {
    const char* protocol;
    const char* endpoint;
  };
  for (const auto& transport : {Transport{"quic", "quic"}, Transport{"ws", "ws"}}) {
    SCOPED_TRACE(transport.protocol);
    RelaySim sim({.scenario = market_scenario(), .wss = true});
    auto s = start_viewer({"ABAT", "--protocol", transport.protocol, "--quic-url", sim.quic_url(),
                           "--remote", sim.wss_url()});
    ASSERT_TRUE(s->wait_for_interface());
    expect_market(*s);
    EXPECT_TRUE(has_line(sim, transport.endpoint, subscribe_line("ABAT")));

    s->text("/");
    expect_screen(*s, " Change Symbol ");
    s->text("msft");
    s->keys({"Enter"});
    EXPECT_TRUE(has_line(sim, transport.endpoint, subscribe_line("MSFT")));
    expect_screen(*s, " MSFT L2 | Waiting for data...");
    const std::string screen = s->screen();
    for (const char* old : {LADDER_ROW, FIRST_SUB_ROW, TAPE_ROW, VOLUME_LINE, "ABAT"})
      EXPECT_EQ(screen.find(old), std::string::npos) << old << " still on\n" << screen;

    quit(*s);
  }
}

TEST_F(Sessions, SavingTheWebSocketProtocolReloadsIntoAWebSocketSession) {
  RelaySim sim({.scenario = market_scenario(), .wss = true});
  auto s = start_viewer({"ABAT", "--quic-url", sim.quic_url(), "--remote", sim.wss_url()});
  ASSERT_TRUE(s->wait_for_interface());
  expect_market(*s);
  EXPECT_TRUE(sim.lines("ws").empty());

  s->text("o");
  expect_screen(*s, "Protocol   quic_");
  s->keys({"BSpace", "BSpace", "BSpace", "BSpace"});
  s->text("ws");
  expect_screen(*s, "Protocol   ws_");
  s->keys({"Enter"});
  EXPECT_TRUE(has_line(sim, "ws", subscribe_line("ABAT")));
  expect_gone(*s, " Settings ");
  // The WebSocket endpoint's first connection sends the same market.
  expect_market(*s);
  EXPECT_NE(log().find("Settings reloaded (protocol=ws, remote=" + sim.wss_url()),
            std::string::npos)
      << log();
  quit(*s);
}

// A relay that dies without a word is noticed by the idle timeout (the simulator offers
// one second) and rejoined after the three-second reconnect delay.
TEST_F(Sessions, AKilledQuicRelayIsRejoinedOnceItIsBack) {
  auto scenario = [](const char* time) {
    // Volume every 250 ms keeps the short idle timeout from ending a live connection.
    const json trade = {{"type", "trade"}, {"symbol", "ABAT"}, {"time", time},
                        {"price", 3.43},   {"size", 7},        {"exchange", "ARCA"}};
    const json volume = {
        {"type", "rt_volume"}, {"symbol", "ABAT"}, {"total_volume", 5000}, {"vwap", 3.43}};
    const json keep_alive =
        json::array({json::object({{"pause_ms", 250}}), json::object({{"datagram", volume}})});
    const json steps = json::array({json::object({{"datagram", trade}}),
                                    json::object({{"repeat", 400}, {"steps", keep_alive}})});
    return json::object({{"idle_timeout_ms", 1000},
                         {"quic", json::array({json::object({{"steps", steps}})})}})
        .dump();
  };
  RelaySim first({.scenario = scenario("09:30:00")});
  auto s = start_viewer({"ABAT", "--quic-url", first.quic_url()});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " 09:30:00     3.43       7  ARCA");
  const auto port = first.quic_port();

  first.kill();
  const auto killed = Clock::now();
  RelaySim second({.scenario = scenario("09:31:00"), .quic_port = port});
  EXPECT_TRUE(s->wait_for_text(" ABAT L2 | DISCONNECTED")) << s->screen();
  EXPECT_TRUE(has_line(second, "quic", subscribe_line("ABAT")));
  // Idle timeout, reconnect delay and a margin for the handshake.
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(6));
  expect_screen(*s, " 09:31:00     3.43       7  ARCA");
  expect_gone(*s, "DISCONNECTED");
  quit(*s);
}

// A snapshot of `levels` rows a side, one market centre each: bids from `best_bid` down
// and asks from two cents above it up, a cent apart, at positions from 0.
json book_snapshot(double best_bid, int levels) {
  json bids = json::array();
  json asks = json::array();
  for (int i = 0; i < levels; ++i) {
    bids.push_back(json::array({i, "bid", best_bid - 0.01 * i, 100 * (i + 1), "ARCA"}));
    asks.push_back(json::array({i, "ask", best_bid + 0.02 + 0.01 * i, 100 * (i + 1), "NSDQ"}));
  }
  return {{"type", "snapshot"}, {"symbol", "ABAT"}, {"bids", bids}, {"asks", asks}};
}

// Every connection on each endpoint gets the book and then `after`, framed as
// market_script frames its envelopes.
std::string book_scenario(const json& snapshot, const std::vector<json>& after = {}) {
  auto script = [&](bool quic) {
    json steps = json::array({json::object({{quic ? "stream" : "binary", snapshot}}),
                              json::object({{"pause_ms", 200}})});
    for (const auto& envelope : after)
      steps.push_back(json::object({{quic ? "datagram" : "binary", envelope}}));
    return json::array({json::object({{"steps", steps}})});
  };
  return json::object({{"quic", script(true)}, {"ws", script(false)}}).dump();
}

// Whether none of `texts` is on the screen.
bool none_on(const std::string& screen, const std::vector<std::string>& texts) {
  return std::ranges::none_of(
      texts, [&](const std::string& text) { return screen.find(text) != std::string::npos; });
}

// The relay goes away and a new one on the same ports sends a smaller book: the ladder
// holds the new book alone, while the tape and the update count carry on.
TEST_F(Sessions, ARelaysNewConnectionReplacesTheWholeBook) {
  const json trade = {{"type", "trade"}, {"symbol", "ABAT"}, {"time", "09:30:01"},
                      {"price", 25.5},   {"size", 10},       {"exchange", "IEX"}};
  const std::vector<std::string> old_prices = {"20.00", "19.99", "19.98", "19.97", "19.96",
                                               "20.02", "20.03", "20.04", "20.05", "20.06"};
  for (const char* protocol : {"quic", "ws"}) {
    SCOPED_TRACE(protocol);
    RelaySim first({.scenario = book_scenario(book_snapshot(20.00, 5), {trade}), .wss = true});
    auto s = start_viewer({"ABAT", "--protocol", protocol, "--quic-url", first.quic_url(),
                           "--remote", first.wss_url()});
    ASSERT_TRUE(s->wait_for_interface());
    expect_screen(*s, " 19.96 │ 20.06 ");
    expect_screen(*s, " 09:30:01    25.50      10  IEX");
    expect_screen(*s, "Updates: 10");

    first.stop();
    // Until the new connection delivers, the last book stays, marked as disconnected.
    expect_screen(*s, " ABAT L2 | DISCONNECTED");
    expect_screen(*s, " 19.96 │ 20.06 ");
    RelaySim second({.scenario = book_scenario(book_snapshot(30.00, 3)),
                     .wss = true,
                     .quic_port = first.quic_port(),
                     .wss_port = first.wss_port()});
    ASSERT_TRUE(has_line(second, protocol, subscribe_line("ABAT")));
    EXPECT_TRUE(s->wait_until([&] {
      const auto screen = s->screen();
      return screen.find(" 30.00 │ 30.02 ") != std::string::npos &&
             screen.find(" 29.98 │ 30.04 ") != std::string::npos && none_on(screen, old_prices);
    })) << s->screen();
    // The tape stays, and the reset is no update: ten of the old book, six of the new.
    const auto screen = s->screen();
    for (const char* text : {" 09:30:01    25.50      10  IEX", "Spread: $0.0200 | Updates: 16"})
      EXPECT_NE(screen.find(text), std::string::npos) << text << " not on\n" << screen;
    quit(*s);
  }
}

// A gateway that answers the depth, tick-by-tick, market-data and contract requests.
GatewayScript broker_market() {
  GatewayScript script;
  script.answers["10"] = {depth_l2("0", "NSDQ", "0", "1", "1.23", "500"),
                          depth_l2("0", "NSDQ", "0", "0", "1.25", "400")};
  script.answers["97"] = {trade_tick("1735828202", "1.24", "12", "FINRA")};
  script.answers["1"] = {size_tick("8", "123456"),
                         string_tick("48", "1.24;12;1735828202000;123456;1.2;true")};
  script.answers["9"] = {contract_data("EXAMPLE BATTERY TECHNOLOGY", "Industrial", "Batteries"),
                         contract_data_end()};
  return script;
}

TEST_F(Sessions, DirectSessionShowsTheGatewayMarketWithRelayBands) {
  FakeGateway gateway(broker_market());
  const std::string luld =
      R"({"luld": [{"steps": [{"luld": {"limit_up": 1.35, "limit_down": 1.1}}]}]})";
  RelaySim sim({.scenario = luld, .quic = false, .wss = true});
  auto s =
      start_viewer({"ABAT", "--protocol", "direct", "--host", "127.0.0.1", "--port",
                    std::to_string(gateway.port()), "--remote", sim.wss_url(), "--luld-enabled"});
  ASSERT_TRUE(s->wait_for_interface());
  for (const char* text : {"      500 ██████████     1.23 │ 1.25     ████████   400",
                           " 14:30:02     1.24      12  FINRA", " Vol: 123K  VWAP: 1.20",
                           " EXAMPLE BATTERY TECHNOLOGY | Industrial / Batteries",
                           " LULD: ▲1.35 / ▼1.10", "Spread: $0.0200"})
    expect_screen(*s, text);
  quit(*s);
  EXPECT_TRUE(gateway.wait_until(client_closed()));
}

// The gateway's "unset" price, the largest double, in a trade takes no room from the others.
TEST_F(Sessions, ATradeAtTheLargestDoubleLeavesTheChartDrawingTheOthers) {
  GatewayScript script;
  script.answers["97"] = {trade_tick("1735828201", "1.7976931348623157E308", "1", "FINRA"),
                          trade_tick("1735828202", "1.24", "12", "FINRA"),
                          trade_tick("1735828203", "1.26", "12", "FINRA"),
                          trade_tick("1735828204", "1.25", "12", "FINRA")};
  FakeGateway gateway(script);
  auto s = start_viewer(
      {"ABAT", "--protocol", "direct", "--port", std::to_string(gateway.port()), "--chart"});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " 14:30:04     1.25      12  FINRA");
  // The labels of the ordinary prices beside the y axis, and the line's braille dots.
  expect_screen(*s, "│1.26│");
  expect_screen(*s, "│1.24│");
  // A braille cell with a dot: U+2801 to U+28FF, "\xe2\xa0\x81" to "\xe2\xa3\xbf".
  const auto dotted = [](const std::string& screen) {
    for (std::size_t at = screen.find('\xe2'); at != std::string::npos && at + 2 < screen.size();
         at = screen.find('\xe2', at + 1)) {
      const auto second = static_cast<unsigned char>(screen[at + 1]);
      if (second >= 0xa0 && second <= 0xa3 && screen.compare(at, 3, "\xe2\xa0\x80") != 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(s->wait_until([&] { return dotted(s->screen()); })) << s->screen();
  quit(*s);
}

// Holds once the gateway or the client has closed a connection.
bool connection_closed(const std::vector<GatewayEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const GatewayEvent& e) {
    return e.event == "closed" || e.event == "gateway_closed";
  });
}

// Each message comes in a sound frame but cannot be read; it costs only itself, and the
// row and the trade behind it reach the screen over the same connection.
TEST_F(Sessions, AnUnreadableGatewayMessageLosesOnlyItself) {
  struct Case {
    const char* name;
    const char* request;  // whose "$id" the message takes
    json message;
    const char* logged;
  };
  const Case cases[] = {
      {"depth row without its smart-depth field", "10",
       gateway_send({"13", "1", "$id", "1", "OLD", "0", "1", "9.99", "5"}),
       "Depth error for ABAT: TWS message 13 is missing fields"},
      {"empty frame", "10", gateway_raw(std::string(4, '\0')),
       "TWS message skipped: TWS message is empty"},
      {"size with a thousands separator", "10", depth_l2("1", "OLD", "0", "1", "9.99", "1,000"),
       "Depth error for ABAT: TWS message 13 has an unreadable number '1,000'"},
      {"tick-by-tick time", "97", trade_tick("17358282xx", "1.24", "12", "FINRA"),
       "Trade tick error for ABAT: TWS message 99 has an unreadable integer '17358282xx'"},
      {"error code", "10",
       gateway_send({"4", "2", "-1", "21O4", "Market data farm connection is OK:usfarm", ""}),
       "TWS message skipped: TWS message 4 has an unreadable integer '21O4'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway(broker_market());
    auto s = start_viewer({"ABAT", "--direct", "--port", std::to_string(gateway.port())});
    ASSERT_TRUE(s->wait_for_interface());
    expect_screen(*s, " 14:30:02     1.24      12  FINRA");

    answer_now(gateway, c.request, json::array({c.message}));
    answer_now(gateway, "10", json::array({depth_l2("0", "NSDQ", "1", "1", "1.23", "800")}));
    answer_now(gateway, "97", json::array({trade_tick("1735828203", "1.26", "7", "ARCA")}));
    expect_screen(*s, "      800 ██████████     1.23 │ 1.25");
    expect_screen(*s, " 14:30:03     1.26       7  ARCA");
    EXPECT_EQ(s->screen().find("DISCONNECTED"), std::string::npos) << s->screen();
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_FALSE(connection_closed(gateway.events()));
    quit(*s);
  }
}

// A day volume without a size leaves the volume line as it was.
TEST_F(Sessions, AVolumeTickWithoutASizeKeepsTheVolumeShown) {
  FakeGateway gateway(broker_market());
  auto s = start_viewer({"ABAT", "--direct", "--port", std::to_string(gateway.port())});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, " Vol: 123K  VWAP: 1.20");

  answer_now(
      gateway, "1",
      json::array({size_tick("8", ""), string_tick("48", "1.26;7;1735828203000;123463;1.3;true")}));
  expect_screen(*s, " Vol: 123K  VWAP: 1.30");
  quit(*s);
}

// Error 317 tells the client to empty its book before the rows that follow.
TEST_F(Sessions, TheGatewaysDepthResetEmptiesTheBook) {
  auto script = broker_market();
  script.answers["10"] = {
      depth_l2("0", "NSDQ", "0", "1", "10.00", "500"),
      depth_l2("1", "NSDQ", "0", "1", "9.99", "400"),
      depth_l2("0", "NSDQ", "0", "0", "10.05", "300"),
      gateway_error("317",
                    "Market depth data has been RESET. Please empty deep book contents before "
                    "applying any new entries."),
      depth_l2("0", "ARCA", "0", "1", "10.01", "50"),
      depth_l2("0", "ARCA", "0", "0", "10.04", "60"),
  };
  FakeGateway gateway(script);
  auto s = start_viewer({"ABAT", "--direct", "--port", std::to_string(gateway.port())});
  ASSERT_TRUE(s->wait_for_interface());
  expect_screen(*s, "Spread: $0.0300 | Updates: 5");
  const auto screen = s->screen();
  EXPECT_NE(screen.find(" 10.01 │ 10.04 "), std::string::npos) << screen;
  EXPECT_TRUE(none_on(screen, {"9.99", "10.00", "10.05"})) << screen;
  EXPECT_NE(log().find("WARN orvane::ibkr: Depth error for ABAT: TWS error 317: Market depth "
                       "data has been RESET."),
            std::string::npos)
      << log();
  quit(*s);
}

// Holds once the gateway has accepted `count` connections.
EventCheck accepted(std::size_t count) {
  return [count](const std::vector<GatewayEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
             return e.event == "accepted";
           })) >= count;
  };
}

// The form shows the protocol in force, so Enter with nothing changed starts a broker
// session again, not the QUIC relay session of --protocol's default.
TEST_F(Sessions, SavingADirectSessionsSettingsUnchangedReloadsADirectSession) {
  FakeGateway gateway(broker_market());
  auto s = start_viewer({"ABAT", "--direct", "--port", std::to_string(gateway.port())});
  ASSERT_TRUE(s->wait_for_interface());
  ASSERT_TRUE(gateway.wait_until(accepted(1)));

  s->text("o");
  expect_screen(*s, "Protocol   direct_");
  s->keys({"Enter"});
  EXPECT_TRUE(gateway.wait_until(accepted(2)));
  expect_gone(*s, " Settings ");
  EXPECT_NE(log().find("Settings reloaded (protocol=direct, "), std::string::npos) << log();
  quit(*s);
}

// A reload into a broker session that cannot start names the values that the save put
// into the file, not those of the start.
TEST_F(Sessions, ABrokerSessionThatCannotStartAfterASaveNamesTheSavedValues) {
  FakeGateway gateway(broker_market());
  const std::string port = std::to_string(gateway.port());
  write_file(settings_file(), R"({"protocol": "direct", "port": )" + port + "}");
  auto s = start_viewer({"ABAT"});
  ASSERT_TRUE(s->wait_for_interface());
  s->text("o");
  s->keys({"BTab", "BTab"});
  expect_screen(*s, "IBKR Port  " + port + "_");
  s->keys(std::vector<std::string>(port.size(), "BSpace"));
  s->text("9");  // no broker listens there
  s->keys({"Enter"});
  ASSERT_TRUE(s->wait_for_end());
  EXPECT_EQ(s->status(), 1);
  EXPECT_EQ(s->err(),
            "Error: Failed to connect to TWS at 127.0.0.1:9: Connection refused\n"
            "(protocol \"direct\", host \"127.0.0.1\" and port 9 are saved in " +
                settings_file().string() + ")\n");
  expect_terminal_given_back(*s);
}

// The first recorded event of one kind at one endpoint; nothing when there is none.
std::optional<SimEvent> first_event(const RelaySim& sim, std::string_view endpoint,
                                    std::string_view kind) {
  for (auto& event : sim.events()) {
    if (event.endpoint == endpoint && event.event == kind)
      return event;
  }
  return std::nullopt;
}

void expect_shutdown_close(const RelaySim& sim, std::string_view endpoint) {
  ASSERT_TRUE(sim.wait_for_event(endpoint, "closed")) << endpoint;
  const auto closed = first_event(sim, endpoint, "closed");
  EXPECT_EQ(closed->fields.value("code", 99), 0) << closed->fields.dump();
  EXPECT_EQ(closed->fields.value("reason", ""), "shutdown") << closed->fields.dump();
}

// A quit ends the session as a symbol switch does: the peer sees the client's own end,
// not a vanished process.
TEST_F(Sessions, QuittingARelaySessionEndsItCleanlyAtTheRelay) {
  for (const char* protocol : {"quic", "ws"}) {
    SCOPED_TRACE(protocol);
    RelaySim sim({.wss = true});
    auto s = start_viewer(
        {"ABAT", "--protocol", protocol, "--quic-url", sim.quic_url(), "--remote", sim.wss_url()});
    ASSERT_TRUE(s->wait_for_interface());
    ASSERT_TRUE(has_line(sim, protocol, subscribe_line("ABAT")));
    quit(*s);
    if (std::string_view(protocol) == "quic")
      expect_shutdown_close(sim, "quic");
    else
      EXPECT_TRUE(sim.wait_for_event("ws", "close_frame"));
  }
}

// The gateway has the depth, tick-by-tick and market-data requests.
bool requested_market(const std::vector<GatewayEvent>& events) {
  return received("10")(events) && received("97")(events) && received("1")(events);
}

// The gateway has the three requests' cancels and has seen the connection close.
bool cancelled_and_closed(const std::vector<GatewayEvent>& events) {
  return received("11")(events) && received("98")(events) && received("2")(events) &&
         client_closed()(events);
}

// A broker session of `protocol` ("direct" or "quic-tunnel") against a fake gateway, its
// bands (and in quic-tunnel its tunnel) from the relay simulator.
class BrokerSessions : public Sessions {
 protected:
  struct Peers {
    explicit Peers(bool tunnel)
        : sim({.quic = tunnel, .wss = true, .tunnel_backend = gateway.address()}) {}
    FakeGateway gateway{broker_market()};
    RelaySim sim;
  };

  // Once the viewer runs and every peer has its requests.
  std::unique_ptr<TerminalSession> start_broker_session(std::string_view protocol,
                                                        const Peers& peers) {
    std::vector<std::string> args = {"ABAT",     "--protocol",        std::string(protocol),
                                     "--remote", peers.sim.wss_url(), "--luld-enabled"};
    const std::vector<std::string> endpoint =
        protocol == "quic-tunnel"
            ? std::vector<std::string>{"--tunnel-quic-url",  peers.sim.quic_url(),
                                       "--tunnel-ibkr-host", peers.gateway.address(),
                                       "--api-key",          "k"}
            : std::vector<std::string>{"--host", "127.0.0.1", "--port",
                                       std::to_string(peers.gateway.port())};
    args.insert(args.end(), endpoint.begin(), endpoint.end());
    auto s = start_viewer(args);
    EXPECT_TRUE(s->wait_for_interface());
    EXPECT_TRUE(peers.gateway.wait_until(requested_market));
    EXPECT_TRUE(has_line(peers.sim, "luld", subscribe_line("ABAT")));
    return s;
  }

  // What the session's shutdown leaves at every peer.
  void expect_session_ended(std::string_view protocol, const Peers& peers,
                            std::chrono::milliseconds cancels_within) const {
    EXPECT_TRUE(peers.gateway.wait_until(cancelled_and_closed, cancels_within));
    EXPECT_NE(log().find("IBKR direct connection released for ABAT"), std::string::npos) << log();
    EXPECT_TRUE(peers.sim.wait_for_event("luld", "close_frame"));
    if (protocol == "quic-tunnel")
      expect_shutdown_close(peers.sim, "tunnel");
  }
};

TEST_F(BrokerSessions, QuittingABrokerSessionCancelsReleasesAndClosesEverySocket) {
  for (const char* protocol : {"direct", "quic-tunnel"}) {
    SCOPED_TRACE(protocol);
    const Peers peers(std::string_view(protocol) == "quic-tunnel");
    auto s = start_broker_session(protocol, peers);
    quit(*s);
    expect_session_ended(protocol, peers, std::chrono::seconds(5));
  }
}

// An ending signal ends the session as q does, so that a restart finds the gateway's client
// id free again, and then ends the program with the signal.
TEST_F(BrokerSessions, AnEndingSignalEndsABrokerSessionAsQuittingDoes) {
  for (const char* protocol : {"direct", "quic-tunnel"}) {
    for (const int number : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(protocol) + " " + std::to_string(number));
      const Peers peers(std::string_view(protocol) == "quic-tunnel");
      auto s = start_broker_session(protocol, peers);
      s->signal(number);
      expect_session_ended(protocol, peers, std::chrono::seconds(2));
      ASSERT_TRUE(s->wait_for_end());
      EXPECT_EQ(s->status(), 128 + number);
      EXPECT_EQ(s->err().find("Error"), std::string::npos) << s->err();
      expect_terminal_given_back(*s);
    }
  }
}

// The viewer on a pseudo-terminal of the test's own, which is not its controlling terminal:
// closing the far end sends no SIGHUP, and the viewer's reads fail with EIO.
TEST_F(BrokerSessions, ATerminalThatHasGoneEndsTheSessionAsAHangUp) {
  const Peers peers(false);
  Pty pty(100, 40);
  auto env = program_env(home_.path());
  env.insert(env.end(),
             {"TERM=xterm-256color", "LANG=C.UTF-8", "SSL_CERT_FILE=" + test_ca_file().string()});
  const std::string err_file = (home_ / "err").string();
  const pid_t viewer = start_on_terminal(
      ORVANE_TUI_BINARY,
      {"ABAT", "--direct", "--port", std::to_string(peers.gateway.port()), "--remote",
       peers.sim.wss_url(), "--luld-enabled", "--log-file", log_path().string()},
      env, pty.terminal(), err_file);
  ASSERT_TRUE(peers.gateway.wait_until(requested_market));
  ASSERT_TRUE(has_line(peers.sim, "luld", subscribe_line("ABAT")));
  pty.close_master();

  expect_session_ended("direct", peers, std::chrono::seconds(2));
  const auto status = wait_for_exit(viewer, std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGHUP);
  EXPECT_EQ(read_file(err_file), "");
}

// Closing the window (tmux kill-session or kill-pane) hangs the terminal up; the kernel's
// SIGHUP and SIGCONT come a moment later, after the viewer may have read the hang-up itself.
// Every run must end the session whole; the race shows only over several runs.
constexpr int CLOSING_RUNS = 3;

void close_window(const TerminalSession& s, bool pane_only) {
  if (pane_only)
    s.kill_pane();
  else
    s.kill_session();
}

TEST_F(BrokerSessions, ClosingTheTerminalEndsTheSessionWholeEveryTime) {
  for (const char* protocol : {"direct", "quic-tunnel"}) {
    for (const bool pane_only : {false, true}) {
      for (int run = 1; run <= CLOSING_RUNS; ++run) {
        SCOPED_TRACE(std::string(protocol) + (pane_only ? " kill-pane " : " kill-session ") +
                     std::to_string(run));
        const Peers peers(std::string_view(protocol) == "quic-tunnel");
        auto s = start_broker_session(protocol, peers);
        close_window(*s, pane_only);
        expect_session_ended(protocol, peers, std::chrono::seconds(2));
        EXPECT_TRUE(s->wait_for_program_gone());
      }
    }
  }
}

TEST_F(Sessions, ClosingTheTerminalClosesTheQuicConnectionEveryTime) {
  for (const bool pane_only : {false, true}) {
    for (int run = 1; run <= CLOSING_RUNS; ++run) {
      SCOPED_TRACE(std::string(pane_only ? "kill-pane " : "kill-session ") + std::to_string(run));
      RelaySim sim;
      auto s = start_viewer({"ABAT", "--quic-url", sim.quic_url()});
      ASSERT_TRUE(s->wait_for_interface());
      ASSERT_TRUE(has_line(sim, "quic", subscribe_line("ABAT")));
      close_window(*s, pane_only);
      expect_shutdown_close(sim, "quic");
      EXPECT_TRUE(s->wait_for_program_gone());
    }
  }
}

// A stopped viewer told to end: bash's kill %1 sends SIGTERM and then SIGCONT, and another
// shell may send the same pair or a hang-up's. The viewer ends as it would have while running,
// without taking the terminal again: as a background job it would be stopped by SIGTTOU.
TEST_F(Sessions, AStoppedViewerToldToEndEndsItsSessionWithoutTakingTheTerminal) {
  struct Case {
    const char* shell;
    int number;
    bool typed;  // `kill %1` at the shell's prompt, else the signal and SIGCONT from outside
  };
  for (const Case& c :
       {Case{"bash", SIGTERM, true}, Case{"bash", SIGTERM, false}, Case{"bash", SIGHUP, false},
        Case{"dash", SIGTERM, false}, Case{"dash", SIGHUP, false}}) {
    SCOPED_TRACE(std::string(c.shell) + " " + std::to_string(c.number) +
                 (c.typed ? " kill %1" : " and SIGCONT"));
    RelaySim sim;
    auto s = start_under_shell({"ABAT", "--quic-url", sim.quic_url()}, c.shell,
                               {"SSL_CERT_FILE=" + test_ca_file().string()});
    ASSERT_TRUE(s->wait_for_interface());
    ASSERT_TRUE(has_line(sim, "quic", subscribe_line("ABAT")));
    s->signal(SIGTSTP);
    ASSERT_TRUE(s->wait_until([&] { return s->pane("#{alternate_on}") == "0"; }));
    ASSERT_TRUE(s->shell_output("true")) << "the shell takes no command:\n" << s->screen();

    if (c.typed) {
      s->text("kill %1");
      s->keys({"Enter"});
    } else {
      s->signal(c.number);
      s->signal(SIGCONT);
    }
    expect_shutdown_close(sim, "quic");
    EXPECT_TRUE(s->wait_for_program_gone());
    // dash may list the job as it last saw it until a later look reaps the child.
    std::optional<std::string> jobs;
    EXPECT_TRUE(s->wait_until([&] {
      jobs = s->shell_output("jobs");
      return jobs && jobs->find("Stopped") == std::string::npos;
    })) << jobs.value_or(s->screen());
    EXPECT_EQ(s->pane("#{alternate_on} #{cursor_flag}"), "0 1");
    const auto stty = s->shell_output("stty -a");
    ASSERT_TRUE(stty) << s->screen();
    expect_shell_modes(*stty);
  }
}

// A gateway that never answers the contract details and, like a real one, refuses a
// client id that an open connection holds: each switch ends the session and its
// connection, so every new session gets the base id again.
TEST_F(Sessions, SymbolSwitchesCloseEachBrokerConnectionThoughContractDetailsGoUnanswered) {
  constexpr int SWITCHES = 12;
  GatewayScript script;
  script.refuse_ids_in_use = true;
  FakeGateway gateway(script);
  auto s = start_viewer(
      {"ABAT", "--direct", "--host", "127.0.0.1", "--port", std::to_string(gateway.port())});
  ASSERT_TRUE(s->wait_for_interface());
  ASSERT_TRUE(gateway.wait_until(received("9")));
  for (int i = 1; i <= SWITCHES; ++i) {
    const std::string symbol = "SYM" + std::string(1, static_cast<char>('A' + i - 1));
    SCOPED_TRACE(symbol);
    s->text("/");
    expect_screen(*s, " Change Symbol ");
    s->text(symbol);
    s->keys({"Enter"});
    ASSERT_TRUE(gateway.wait_until(received("9", static_cast<std::size_t>(i) + 1)));
    // The earlier session's connection closed as its session ended.
    ASSERT_TRUE(gateway.wait_until(client_closed(static_cast<std::size_t>(i))));
    expect_screen(*s, " " + symbol + " L2 Book ");
  }
  EXPECT_TRUE(s->wait_for_interface());  // still running
  const auto start_api = gateway.messages("71");
  ASSERT_EQ(start_api.size(), static_cast<std::size_t>(SWITCHES) + 1);
  for (const auto& message : start_api)
    EXPECT_EQ(message.fields.at(2), "1100");
  const std::string text = log();
  EXPECT_EQ(text.find("in use"), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed to fetch contract details"), std::string::npos) << text;
  quit(*s);
  EXPECT_TRUE(gateway.wait_until(client_closed(static_cast<std::size_t>(SWITCHES) + 1)));
}

// The tunnel closes the carried connection as the session ends; an unanswered
// contract-details request is given up before that and warns of nothing.
TEST_F(Sessions, QuittingATunnelSessionGivesUpUnansweredContractDetailsSilently) {
  FakeGateway gateway;  // never answers the contract details
  RelaySim sim({.tunnel_backend = gateway.address()});
  auto s = start_viewer({"ABAT", "--protocol", "quic-tunnel", "--tunnel-quic-url", sim.quic_url(),
                         "--tunnel-ibkr-host", gateway.address(), "--api-key", "k"});
  ASSERT_TRUE(s->wait_for_interface());
  ASSERT_TRUE(gateway.wait_until(received("9")));
  quit(*s);
  expect_shutdown_close(sim, "tunnel");
  EXPECT_TRUE(gateway.wait_until(client_closed()));
  const std::string text = log();
  EXPECT_NE(text.find("IBKR direct connection released for ABAT"), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed to fetch contract details"), std::string::npos) << text;
  EXPECT_EQ(text.find("WARN orvane::tws:"), std::string::npos) << text;
}

// A peer's text that holds a line feed stays inside its event's line: the peer cannot start
// a line of its own in the log.
TEST_F(Sessions, APeersTextWithALineFeedIsLoggedInOneLine) {
  const std::string forged = "2026-01-01T00:00:00.000000Z ERROR orvane_tui: Error: forged";
  constexpr std::size_t STAMP_LENGTH = 27;  // "2026-01-01T00:00:00.000000Z"
  // A Status text must be JSON, so its line feed can only stand between tokens.
  const json status_step = {{"text", "{\"type\":\"Status\",\n\"" + forged + "\":1}"}};
  const json scenario =
      json::object({{"ws", json::array({json::object({{"steps", json::array({status_step})}})})}});
  RelaySim sim({.scenario = scenario.dump(), .quic = false, .wss = true});
  GatewayScript script = broker_market();
  script.answers["9"] = {contract_data("EXAMPLE BATTERY\n" + forged, "Industrial", "Batteries"),
                         contract_data_end()};
  FakeGateway gateway(script);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string event;  // the whole line after the time stamp
  };
  const Case cases[] = {
      {"relay status",
       {"--protocol", "ws", "--remote", sim.wss_url()},
       R"( DEBUG orvane::ws_client: L2 WS status message: {"type":"Status",\n")" + forged +
           R"(":1})"},
      {"contract long name",
       {"--direct", "--port", std::to_string(gateway.port())},
       R"(  INFO orvane::ibkr: ABAT: EXAMPLE BATTERY\n)" + forged + " | Industrial / Batteries"},
  };
  const std::regex event_line(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)"
                              R"( (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"ABAT", "--log-level", "debug"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto s = start_viewer(args);
    ASSERT_TRUE(s->wait_for_interface());
    EXPECT_TRUE(s->wait_until([&] { return log().find("forged") != std::string::npos; }));
    quit(*s);

    std::istringstream lines(log());
    std::vector<std::string> forged_lines;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, event_line)) << line;
      EXPECT_FALSE(line.starts_with(forged)) << line;
      if (line.find("forged") != std::string::npos)
        forged_lines.push_back(line);
    }
    ASSERT_EQ(forged_lines.size(), 1u) << log();
    EXPECT_EQ(forged_lines[0].substr(STAMP_LENGTH), c.event);
  }
}

}  // namespace
}  // namespace orvane::testing
