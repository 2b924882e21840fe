/*
 * Starts a whole broker session with start_broker_feed and checks what it yields: depth, trade,
 * volume and contract receivers plus a shared alive flag. It also checks that ending the session
 * cancels every stream and closes the connection, how connection faults and failed connects are
 * logged, and that contract info for a dropped receiver is only logged. The fixture's start builds
 * the target for the fake gateway's port and runs the start coroutine to completion on the pool.
 * Forwarding tasks spawned by the test move data from the receivers into shared-state cells,
 * mirroring the program's sessions.
 */
#include "ibkr_client/broker_feed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ibkr/broker_testing.hpp"
#include "runtime/shutdown_signal.hpp"
#include "state/forwarding.hpp"
#include "state/shared_state.hpp"

namespace orvane::testing {
namespace {

using runtime::ShutdownSignal;

// The broker on loopback at `port`, with the options' default client id and rows.
ibkr::BrokerTarget target_at(std::uint16_t port) {
  // Client id 1100 and 10 rows are the values the log lines later in this file expect.
  return ibkr::BrokerTarget{
      .address = fmt::format("127.0.0.1:{}", port), .client_id = 1100, .rows = 10};
}

class BrokerFeedTest : public BrokerTest {
 protected:
  std::expected<ibkr_client::BrokerFeed, Error> start(const FakeGateway& gateway,
                                                      const std::string& symbol,
                                                      const ShutdownSignal& signal) {
    const ibkr::BrokerTarget target = target_at(gateway.port());
    return on_pool(ibkr_client::start_broker_feed(runtime, symbol, target, signal.subscribe()));
  }
};

// Every request kind gets one answer: one depth row, one trade, one volume and a contract record
// followed by its end. After startup each forwarding cell therefore changes exactly once.
GatewayScript answering_every_request() {
  GatewayScript script;
  script.split = true;
  script.answers["10"] = nlohmann::json::array({depth_l2("0", "NSDQ", "0", "1", "1.23", "500")});
  script.answers["97"] = nlohmann::json::array({trade_tick("1735828202", "1.24", "12.5", "FINRA")});
  script.answers["1"] = nlohmann::json::array({size_tick("8", "123456.75")});
  script.answers["9"] =
      nlohmann::json::array({contract_data("EXAMPLE BATTERY TECHNOLOGY", "Industrial", "Batteries"),
                             contract_data_end()});
  return script;
}

// The session's end, by true or by the sender going, ends the whole broker session.
TEST_F(BrokerFeedTest, SessionEndCancelsEveryStreamAndClosesTheConnection) {
  // The signal is held in an optional so reset() can destroy it mid-test, the "sender gone" case.
  // Each pass gets a fresh LogCapture and gateway so counts do not mix.
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "signal set true");
    LogCapture log;
    FakeGateway gateway(answering_every_request());
    std::optional<ShutdownSignal> signal(std::in_place);

    auto feed = start(gateway, "SESS", *signal);
    ASSERT_TRUE(feed.has_value()) << feed.error().message();
    EXPECT_TRUE(feed->alive->load());

    // The session's forwarding tasks, as the broker sessions start them.
    auto state = new_shared_state("SESS", DisplayDefaults{});
    // The state shares the feed's alive flag, so it reading false after shutdown shows the session
    // marked itself ended.
    state.connected = feed->alive;
    runtime.spawn_detached(forward_depth_updates(std::move(feed->depth_rx), state.book));
    runtime.spawn_detached(
        forward_trades(std::move(feed->trades_rx), state.price_history, state.trades));
    runtime.spawn_detached(
        forward_volume_vwap(std::move(feed->volume_rx), state.volume, state.vwap));
    auto contract_rx = std::move(feed->contract_rx);
    const auto contract = receive(contract_rx);
    ASSERT_TRUE(contract.has_value() && contract->has_value());
    EXPECT_EQ((*contract)->long_name, "EXAMPLE BATTERY TECHNOLOGY");
    EXPECT_FALSE(receive(contract_rx).has_value());  // one value per session, then the end

    // The wait ends once each forwarding task has applied its single update; read locks a cell's
    // mutex around each access.
    ASSERT_TRUE(eventually([&] {
      const auto read = [](auto& cell, auto use) {
        std::lock_guard lock(cell->mutex);
        return use(cell->value);
      };
      return read(state.book, [](const OrderBook& book) { return book.update_count(); }) == 1 &&
             read(state.trades, [](const Trades& trades) { return trades.size(); }) == 1 &&
             read(state.volume, [](double volume) { return volume; }) == 123456.75;
    }));

    if (drop_sender)
      signal.reset();
    else
      signal->set(true);

    // The predicate looks over the whole event list, so the three cancels and the close may arrive
    // in any order.
    ASSERT_TRUE(gateway.wait_until([](const std::vector<GatewayEvent>& events) {
      return received(CANCEL_DEPTH)(events) && received(CANCEL_TICK_BY_TICK)(events) &&
             received(CANCEL_MARKET_DATA)(events) && client_closed()(events);
    }));
    EXPECT_FALSE(state.connected->load());
    ASSERT_TRUE(eventually([&] { return log.lines_with("released for SESS").size() == 1; }));
    EXPECT_EQ(log.lines_with("released for SESS")[0],
              (LogLine{"INFO", std::string(log::IBKR_CLIENT),
                       "IBKR direct connection released for SESS"}));
    // Each stream must log its end exactly once, whichever way the session ended.
    for (const char* ended :
         {"Market depth stream ended for SESS", "Trade tick stream ended for SESS",
          "RT Volume stream ended for SESS"})
      EXPECT_EQ(log.lines_with(ended).size(), 1u) << ended;
    // The forwarding tasks ended with their channels: nothing holds the cells but us.
    ASSERT_TRUE(eventually([&] {
      // A use count of 1 means the forwarding tasks have returned and released their references to
      // the cells.
      return state.book.use_count() == 1 && state.trades.use_count() == 1 &&
             state.volume.use_count() == 1;
    }));
  }
}

// The gateway closes the connection while the contract-details request is open: a fault
// of the running session.
TEST_F(BrokerFeedTest, ConnectionEndDuringTheSessionIsAWarning) {
  FakeGateway gateway;  // leaves the contract details unanswered
  ShutdownSignal signal;
  auto feed = start(gateway, "ENDS", signal);
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_TRUE(gateway.wait_until(received("9")));
  // Closing from the gateway side while request "9" is open makes the session lose its connection
  // mid-request.
  gateway.push({gateway_close()});

  // The unanswered request fails with the connection, after its end was logged.
  const auto contract = receive(feed->contract_rx);
  ASSERT_TRUE(contract.has_value());
  EXPECT_FALSE(contract->has_value());
  // Both the connection's end (TWS target) and the failed fetch (IBKR target) are warnings, one
  // line each.
  const std::string ended = "TWS connection ended: TWS connection closed by peer";
  EXPECT_EQ(log.count("WARN", std::string(log::TWS), ended), 1u) << log.text();
  EXPECT_EQ(log.count("WARN", IBKR_TARGET,
                      "Failed to fetch contract details for ENDS: TWS connection closed by peer"),
            1u)
      << log.text();
}

// A gateway that never answers the contract details: the session's end, by true or by the
// sender going, gives the request up, and the connection closes with the session.
TEST_F(BrokerFeedTest, SessionEndGivesUpAnUnansweredContractRequestAndClosesTheConnection) {
  // Unlike a connection fault, ending the session turns the open contract request into a DEBUG
  // line only. The receiver gets an empty optional and then its end.
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "signal set true");
    LogCapture log;
    FakeGateway gateway;
    std::optional<ShutdownSignal> signal(std::in_place);
    auto feed = start(gateway, "ENDS", *signal);
    ASSERT_TRUE(feed.has_value()) << feed.error().message();
    ASSERT_TRUE(gateway.wait_until(received("9")));

    if (drop_sender)
      signal.reset();
    else
      signal->set(true);

    ASSERT_TRUE(gateway.wait_until(client_closed()));
    const auto contract = receive(feed->contract_rx);
    ASSERT_TRUE(contract.has_value());
    EXPECT_FALSE(contract->has_value());
    EXPECT_FALSE(receive(feed->contract_rx).has_value());
    EXPECT_TRUE(log.has("DEBUG", IBKR_TARGET,
                        "Contract details request for ENDS given up at the session's end"));
    // Neither the request nor the connection's end says more (the streams' ended lines do).
    for (const auto& line : log.lines()) {
      // "ontract details" matches both capitalisations of the word, so every contract line and
      // every TWS-target line must be DEBUG.
      if (line.message.find("ontract details") != std::string::npos ||
          line.target == std::string(log::TWS))
        EXPECT_EQ(line.level, "DEBUG") << line;
    }
  }
}

// Only the connect and subscribe lines are kept, because the tasks' own lines interleave with
// them. Their order must be connecting, connected, then depth, trades and volume.
TEST_F(BrokerFeedTest, StartLogsTheSubscriptionsAfterTheConnection) {
  FakeGateway gateway(answering_every_request());
  ShutdownSignal signal;
  auto feed = start(gateway, "ORDR", signal);
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  const std::string ibkr(log::IBKR);
  // The tasks' own lines come in between, in no fixed order.
  std::vector<LogLine> lines;
  for (auto& line : log.lines()) {
    if (line.message.starts_with("Connect") || line.message.starts_with("Subscribing"))
      lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines,
            (std::vector<LogLine>{
                {"INFO", ibkr, "Connecting to IBKR at " + gateway.address() + " (client_id=1100)"},
                {"INFO", ibkr, "Connected to IBKR at " + gateway.address()},
                {"INFO", ibkr, "Subscribing to market depth for ORDR (10 rows, smart_depth=true)"},
                {"INFO", ibkr, "Subscribing to tick-by-tick trades for ORDR"},
                {"INFO", ibkr, "Subscribing to RT Volume for ORDR"},
            }));
}

// closed_port gives a port nothing listens on. The single "Connecting" line shows that no
// subscription starts and that start itself logs no error line.
TEST_F(BrokerFeedTest, ConnectionErrorIsReturnedAndNothingStarts) {
  ShutdownSignal signal;
  const std::uint16_t port = closed_port();
  const ibkr::BrokerTarget target = target_at(port);
  auto feed = on_pool(ibkr_client::start_broker_feed(runtime, "NONE", target, signal.subscribe()));
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"INFO", std::string(log::IBKR),
                                                fmt::format("Connecting to IBKR at 127.0.0.1:{} "
                                                            "(client_id=1100)",
                                                            port)}}));
}

// With the receiver destroyed before the task runs, the task still logs the contract as "symbol:
// long name | category / subcategory" at INFO. No other line follows, not even one about the
// dropped receiver.
TEST_F(BrokerFeedTest, ContractValueForAGoneReceiverIsDroppedSilently) {
  GatewayScript script;
  script.answers["9"] = nlohmann::json::array(
      {contract_data("EXAMPLE", "Industrial", "Batteries"), contract_data_end()});
  FakeGateway gateway(script);
  auto [sender, receiver] =
      runtime::Channel<std::optional<ContractInfo>>(CONTRACT_CHANNEL_CAPACITY);
  { auto gone = std::move(receiver); }

  ShutdownSignal signal;
  on_pool(ibkr_client::contract_info_task("GONE", connect(gateway), std::move(sender),
                                          signal.subscribe()));

  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"INFO", std::string(log::IBKR),
                                                "GONE: EXAMPLE | Industrial / Batteries"}}));
}

}  // namespace
}  // namespace orvane::testing
