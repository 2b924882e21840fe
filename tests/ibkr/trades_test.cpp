/*
 * Drives subscribe_trades and subscribe_rt_volume against a FakeGateway whose script answers each
 * request code with listed messages: "97" for tick-by-tick and "1" for market data. Each test
 * subscribes, reads records from the returned receiver, then ends the stream by setting the
 * ShutdownSignal or by destroying the receiver. It then waits for the matching cancel at the
 * gateway before comparing the log lines that name its symbol. The log is checked last because the
 * subscription tasks write it asynchronously.
 */
#include "ibkr/trades.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ibkr/broker_testing.hpp"
#include "runtime/shutdown_signal.hpp"

namespace orvane::testing {
namespace {

using runtime::ShutdownSignal;

// 2025-01-02 00:00:00 UTC
constexpr long long JAN_2_2025 = 1735776000;

// For example, at(0) is the fixed day's midnight, which the trade stream shows as "00:00:00".
std::string at(long long seconds_after_midnight) {
  return std::to_string(JAN_2_2025 + seconds_after_midnight);
}

class Trades : public BrokerTest {};

// Four answers give three records: the 2152 error between ticks is logged as a warning and the
// stream goes on. Sizes follow size_from_tws, so "0.5" becomes 0 and "12.5" becomes 12.
TEST_F(Trades, TradesBecomeRecordsAndGatewayMessagesLeaveTheStreamGoing) {
  GatewayScript script;
  script.answers["97"] = {
      trade_tick(at(14 * 3600 + 5 * 60 + 9), "1.24", "100", "FINRA"),
      gateway_error("2152", "Need additional market data permissions"),
      trade_tick(at(9 * 3600 + 3 * 60 + 7), "1.25", "0.5", "NSDQ"),
      trade_tick(at(0), "1.26", "12.5", ""),
  };
  FakeGateway gateway(script);
  ShutdownSignal signal;
  auto trades = ibkr::subscribe_trades(runtime, connect(gateway), "TRDS", signal.subscribe());

  std::vector<TradeRecord> records;
  for (int i = 0; i < 3; ++i)
    records.push_back(receive(trades).value());

  EXPECT_EQ(records[0].time, "14:05:09");
  EXPECT_EQ(records[0].exchange, "FINRA");
  EXPECT_EQ(records[0].price, 1.24);
  EXPECT_EQ(records[0].size, 100);
  EXPECT_EQ(records[1].time, "09:03:07");
  EXPECT_EQ(records[1].size, 0);
  EXPECT_EQ(records[2].time, "00:00:00");
  EXPECT_EQ(records[2].exchange, "");
  EXPECT_EQ(records[2].size, 12);
  // Only the tail of the first "97" request is checked, from index 14 on; the fields before it are
  // not compared.
  const auto request = gateway.messages("97").at(0).fields;
  EXPECT_EQ(std::vector(request.begin() + 14, request.end()),
            (std::vector<std::string>{"AllLast", "0", "0"}));

  // After the signal the receiver yields nothing more, and the gateway must still see the
  // tick-by-tick cancel.
  signal.set(true);
  EXPECT_FALSE(receive(trades).has_value());
  ASSERT_TRUE(gateway.wait_until(received(CANCEL_TICK_BY_TICK)));
  EXPECT_EQ(log.lines_with("TRDS"),
            (std::vector<LogLine>{
                {"INFO", IBKR_TARGET, "Subscribing to tick-by-tick trades for TRDS"},
                {"INFO", IBKR_TARGET, "Trade tick subscription active for TRDS"},
                {"WARN", IBKR_TARGET,
                 "Trade tick error for TRDS: TWS error 2152: Need additional market data "
                 "permissions"},
                {"WARN", IBKR_TARGET, "Trade tick stream ended for TRDS"},
            }));
}

// A dropped receiver is found only when the task next has a tick to deliver. Waiting for the "97"
// request first makes sure the subscription exists before the drop, and the tick answered
// afterwards is what triggers the cancel.
TEST_F(Trades, GoneReceiverEndsTheStreamAndCancelsTheRequest) {
  FakeGateway gateway;
  ShutdownSignal signal;
  auto trades = ibkr::subscribe_trades(runtime, connect(gateway), "TGONE", signal.subscribe());
  ASSERT_TRUE(gateway.wait_until(received("97")));
  { auto gone = std::move(trades); }
  answer_now(gateway, "97", nlohmann::json::array({trade_tick(at(0), "1.24", "100", "FINRA")}));

  ASSERT_TRUE(gateway.wait_until(received(CANCEL_TICK_BY_TICK)));
  // The task logs asynchronously, so the test polls until all four lines (subscribing, active,
  // dropped, ended) are present.
  ASSERT_TRUE(eventually([&] { return log.lines_with("TGONE").size() == 4; }));
  const auto lines = log.lines_with("TGONE");
  EXPECT_EQ(lines[2], (LogLine{"DEBUG", IBKR_TARGET, "Trade receiver dropped for TGONE"}));
  EXPECT_EQ(lines[3], (LogLine{"WARN", IBKR_TARGET, "Trade tick stream ended for TGONE"}));
}

class RtVolume : public BrokerTest {
 protected:
  // The next `count` pairs, as (total volume, VWAP).
  std::vector<std::pair<double, double>> pairs(runtime::Receiver<VolumeVwap>& volume, int count) {
    // Each receive is unwrapped with value(), so a stream that ends early fails the test instead
    // of returning fewer pairs.
    std::vector<std::pair<double, double>> taken;
    for (int i = 0; i < count; ++i) {
      const auto pair = receive(volume).value();
      taken.emplace_back(pair.total_volume, pair.vwap);
    }
    return taken;
  }
};

// Only volume ticks ("8") and RT Volume strings ("48") emit pairs, each carrying the other value
// as last seen. The first volume gives (12345, 0) because no VWAP has arrived yet. The four-field
// and empty-VWAP strings, the bid size, the price, the timestamp and the 2104 notice emit nothing,
// which is why exactly four pairs are expected.
TEST_F(RtVolume, PairsCarryTheLatestOfBothValues) {
  GatewayScript script;
  script.answers["1"] = {
      gateway_send({"81", "$id", "0.0001", "9c0001", "3"}),       // tick request parameters
      gateway_send({"1", "6", "$id", "4", "1.235", "100", "0"}),  // last price
      size_tick("0", "500"),                                      // bid size
      size_tick("8", "12345"),
      string_tick("45", "1735828201"),  // last timestamp
      string_tick("48", "1.235;100;1735828201123;123456.75;10.25;true"),
      string_tick("48", "1.235;100;1735828201123;123456.75"),   // four fields
      string_tick("48", ";100;1735828201123;123456.75;;true"),  // empty VWAP
      gateway_error("2104", "Market data farm connection is OK:usfarm"),
      size_tick("8", "12400"),
      string_tick("48", ";0;1735828202000;12400;10.5;false"),  // no price, still a VWAP
  };
  FakeGateway gateway(script);
  ShutdownSignal signal;
  auto volume = ibkr::subscribe_rt_volume(runtime, connect(gateway), "VOLM", signal.subscribe());

  EXPECT_EQ(pairs(volume, 4),
            (std::vector<std::pair<double, double>>{
                {12345.0, 0.0}, {12345.0, 10.25}, {12400.0, 10.25}, {12400.0, 10.5}}));
  // Only the request's fields from index 15 on are compared.
  const auto request = gateway.messages("1").at(0).fields;
  EXPECT_EQ(std::vector(request.begin() + 15, request.end()),
            (std::vector<std::string>{"0", "233", "0", "0", ""}));

  signal.set(true);
  EXPECT_FALSE(receive(volume).has_value());  // nothing else was sent
  ASSERT_TRUE(gateway.wait_until(received(CANCEL_MARKET_DATA)));
  // The 2104 notice leaves no line here: only subscribing, active and ended appear.
  EXPECT_EQ(log.lines_with("VOLM"),
            (std::vector<LogLine>{
                {"INFO", IBKR_TARGET, "Subscribing to RT Volume for VOLM"},
                {"INFO", IBKR_TARGET, "RT Volume subscription active for VOLM"},
                {"WARN", IBKR_TARGET, "RT Volume stream ended for VOLM"},
            }));
}

// A volume tick whose size is unset or unreadable says nothing of the day's volume.
TEST_F(RtVolume, AVolumeTickWithoutASizeLeavesTheVolumeAsItWas) {
  // The empty size is skipped silently, while "1,000" logs one warning. Neither changes the
  // volume, so the later VWAP pairs with 12345.
  GatewayScript script;
  script.answers["1"] = {
      size_tick("8", "12345"),
      size_tick("8", ""),
      size_tick("8", "1,000"),
      string_tick("48", "1.235;100;1735828201123;123456.75;10.25;true"),
  };
  FakeGateway gateway(script);
  ShutdownSignal signal;
  auto volume = ibkr::subscribe_rt_volume(runtime, connect(gateway), "VNAN", signal.subscribe());

  EXPECT_EQ(pairs(volume, 2),
            (std::vector<std::pair<double, double>>{{12345.0, 0.0}, {12345.0, 10.25}}));
  EXPECT_EQ(log.count("WARN", IBKR_TARGET,
                      "RT Volume tick error for VNAN: TWS message 2 has an unreadable number "
                      "'1,000'"),
            1u)
      << log.text();
}

// On this stream the gateway's refusal arrives as a notice that ends the request; the
// notices before it leave the request running and say nothing.
TEST_F(RtVolume, RefusalIsLoggedAsAnErrorWithItsCodeAndText) {
  // The 10167 and 2104 notices are silent; 354 ends the request with an ERROR line. With no data
  // sent, the receiver then yields nothing.
  GatewayScript script;
  script.answers["1"] = {
      gateway_error("10167", "Displaying delayed market data"),
      gateway_error("2104", "Market data farm connection is OK:usfarm"),
      gateway_error("354", "Requested market data is not subscribed"),
  };
  FakeGateway gateway(script);
  ShutdownSignal signal;
  auto volume = ibkr::subscribe_rt_volume(runtime, connect(gateway), "VREF", signal.subscribe());

  EXPECT_FALSE(receive(volume).has_value());  // the task has written its lines
  EXPECT_EQ(log.lines_with("VREF"),
            (std::vector<LogLine>{
                {"INFO", IBKR_TARGET, "Subscribing to RT Volume for VREF"},
                {"INFO", IBKR_TARGET, "RT Volume subscription active for VREF"},
                {"ERROR", IBKR_TARGET,
                 "RT Volume tick error for VREF: TWS error 354: Requested market data is not "
                 "subscribed"},
                {"WARN", IBKR_TARGET, "RT Volume stream ended for VREF"},
            }));
}

// Each case gets its own LogCapture, gateway and signal, so the four lines counted belong to that
// run alone. The DEBUG line names the kind of tick that found the receiver gone.
TEST_F(RtVolume, GoneReceiverNamesTheTickThatFoundIt) {
  const struct {
    nlohmann::json tick;
    const char* line;
  } cases[] = {
      {size_tick("8", "12345"), "Volume receiver dropped for VGONE"},
      {string_tick("48", "1;2;3;4;10.25;true"), "RtVolume receiver dropped for VGONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    FakeGateway gateway;
    ShutdownSignal signal;
    auto volume = ibkr::subscribe_rt_volume(runtime, connect(gateway), "VGONE", signal.subscribe());
    ASSERT_TRUE(gateway.wait_until(received("1")));
    { auto gone = std::move(volume); }
    answer_now(gateway, "1", nlohmann::json::array({c.tick}));

    ASSERT_TRUE(gateway.wait_until(received(CANCEL_MARKET_DATA)));
    ASSERT_TRUE(eventually([&] { return log.lines_with("VGONE").size() == 4; }));
    const auto lines = log.lines_with("VGONE");
    EXPECT_EQ(lines[2], (LogLine{"DEBUG", IBKR_TARGET, c.line}));
    EXPECT_EQ(lines[3], (LogLine{"WARN", IBKR_TARGET, "RT Volume stream ended for VGONE"}));
  }
}

// The client has already ended, so each subscription fails at once. It logs one ERROR starting
// "Failed to subscribe" and never a "stream ended" line. Messages are cut at ": " to drop the
// cause and then sorted, since the two tasks finish in no fixed order.
TEST_F(Trades, RequestsThatCannotBeMadeEndOnlyTheirTask) {
  FakeGateway gateway(closing_on_contract_details());
  const auto client = ended_client(gateway);
  ShutdownSignal signal;

  auto trades = ibkr::subscribe_trades(runtime, client, "TRFS", signal.subscribe());
  auto volume = ibkr::subscribe_rt_volume(runtime, client, "TRFS", signal.subscribe());

  EXPECT_FALSE(receive(trades).has_value());
  EXPECT_FALSE(receive(volume).has_value());
  std::vector<std::string> errors;
  for (const auto& line : log.lines_with("TRFS")) {
    EXPECT_EQ(line.message.find("stream ended"), std::string::npos) << line;
    if (line.level == "ERROR")
      errors.push_back(line.message.substr(0, line.message.find(": ")));
  }
  std::ranges::sort(errors);  // the two tasks run side by side
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to subscribe to RT Volume for TRFS",
                                              "Failed to subscribe to trades for TRFS"}));
}

}  // namespace
}  // namespace orvane::testing
