#include "ibkr/market_depth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "ibkr/broker_testing.hpp"
#include "runtime/shutdown_signal.hpp"

namespace orvane::ibkr {
namespace {

TEST(DepthRow, ConvertsByTheSizeSideAndOperationRules) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int32_t operation, side;
    double size;
    BookOperation expected_operation;
    BookSide expected_side;
    std::int64_t expected_size;
  } cases[] = {
      {1, 1, 200.0, BookOperation::Update, BookSide::Bid, 200},
      {0, 0, 199.9, BookOperation::Insert, BookSide::Ask, 199},
      {2, 2, -0.5, BookOperation::Delete, BookSide::Ask, 0},
      {3, 1, std::nan(""), BookOperation::Update, BookSide::Bid, 0},
      {-1, 0, 1e19, BookOperation::Update, BookSide::Ask, MAX},
      // the gateway's "unset" size
      {0, 1, std::numeric_limits<double>::max(), BookOperation::Insert, BookSide::Bid, MAX},
  };
  for (const auto& c : cases) {
    const tws::DepthRowL2 l2{.position = 3,
                             .market_maker = "NSDQ",
                             .operation = c.operation,
                             .side = c.side,
                             .price = 10.5,
                             .size = c.size,
                             .is_smart_depth = true};
    const tws::DepthRowL1 l1{
        .position = 3, .operation = c.operation, .side = c.side, .price = 10.5, .size = c.size};
    for (const auto& [update, exchange] :
         {std::pair{from_market_depth_l2(l2), "NSDQ"}, std::pair{from_market_depth_l1(l1), ""}}) {
      SCOPED_TRACE(::testing::Message() << "operation " << c.operation << " side " << c.side
                                        << " size " << c.size << " exchange '" << exchange << "'");
      EXPECT_EQ(update.exchange, exchange);
      EXPECT_EQ(update.price, 10.5);
      EXPECT_EQ(update.size, c.expected_size);
      EXPECT_EQ(update.position, 3);
      EXPECT_EQ(update.side, c.expected_side);
      EXPECT_EQ(update.operation, c.expected_operation);
    }
  }
}

}  // namespace
}  // namespace orvane::ibkr

namespace orvane::testing {
namespace {

using runtime::ShutdownSignal;

// The records of a stream that holds no reset.
std::vector<DepthUpdate> updates_of(std::vector<DepthRecord> records) {
  std::vector<DepthUpdate> updates;
  for (auto& record : records)
    updates.push_back(std::get<DepthUpdate>(std::move(record)));
  return updates;
}

constexpr const char* DEPTH_RESET_TEXT =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";

class MarketDepth : public BrokerTest {
 protected:
  ibkr::MarketDepthFeed subscribe(const ibkr::BrokerClient& client, const std::string& symbol,
                                  const ShutdownSignal& signal) {
    return ibkr::subscribe_market_depth(runtime, client, symbol, 10, signal.subscribe());
  }
};

TEST_F(MarketDepth, RowsOfBothLevelsArriveInOrderAndNoticesLeaveTheStreamGoing) {
  GatewayScript script;
  script.answers["10"] = {
      depth_l2("3", "NSDQ", "1", "1", "10.5", "200"),
      gateway_error("2152", "Exchanges - Depth: IEX; Need additional market data permissions"),
      depth_l1("0", "0", "0", "1.22", "300"),
      depth_l2("1", "ARCA", "2", "0", "1.24", "12.5"),
      gateway_error("10092", "Deep market data is not supported for this combination"),
  };
  FakeGateway gateway(script);
  ShutdownSignal signal;

  auto feed = subscribe(connect(gateway), "DPTH", signal);
  const auto updates = updates_of(receive_all(feed.depth_rx));

  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].exchange, "NSDQ");
  EXPECT_EQ(updates[0].size, 200);
  EXPECT_EQ(updates[0].position, 3);
  EXPECT_EQ(updates[0].side, BookSide::Bid);
  EXPECT_EQ(updates[0].operation, BookOperation::Update);
  EXPECT_EQ(updates[1].exchange, "");
  EXPECT_EQ(updates[1].price, 1.22);
  EXPECT_EQ(updates[1].side, BookSide::Ask);
  EXPECT_EQ(updates[1].operation, BookOperation::Insert);
  EXPECT_EQ(updates[2].size, 12);
  EXPECT_EQ(updates[2].operation, BookOperation::Delete);
  EXPECT_FALSE(feed.alive->load());
  EXPECT_EQ(
      log.lines_with("DPTH"),
      (std::vector<LogLine>{
          {"INFO", IBKR_TARGET, "Subscribing to market depth for DPTH (10 rows, smart_depth=true)"},
          {"INFO", IBKR_TARGET, "Market depth subscription active for DPTH"},
          {"WARN", IBKR_TARGET,
           "Depth notice for DPTH: Exchanges - Depth: IEX; Need additional market data "
           "permissions"},
          {"WARN", IBKR_TARGET,
           "Depth error for DPTH: TWS error 10092: Deep market data is not supported for "
           "this combination"},
          {"WARN", IBKR_TARGET, "Market depth stream ended for DPTH"},
      }));
  const auto requests = gateway.messages("10");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at(15), "10");  // rows
  EXPECT_EQ(requests[0].fields.at(16), "1");   // SMART depth
}

// The gateway's reset is an error item like any other for the log, and a reset of the
// book in line with the rows around it; the rows after it still arrive.
TEST_F(MarketDepth, DepthResetEmptiesTheBookInLineAndTheStreamGoesOn) {
  GatewayScript script;
  script.answers["10"] = {
      depth_l2("0", "NSDQ", "0", "1", "10.00", "500"),
      gateway_error("317", DEPTH_RESET_TEXT),
      depth_l2("0", "ARCA", "0", "1", "10.01", "50"),
  };
  FakeGateway gateway(script);
  ShutdownSignal signal;
  auto feed = subscribe(connect(gateway), "RSET", signal);

  const auto first = receive(feed.depth_rx);
  ASSERT_TRUE(first && std::holds_alternative<DepthUpdate>(*first));
  EXPECT_EQ(std::get<DepthUpdate>(*first).price, 10.00);
  const auto reset = receive(feed.depth_rx);
  ASSERT_TRUE(reset && std::holds_alternative<BookReset>(*reset));
  const auto after = receive(feed.depth_rx);
  ASSERT_TRUE(after && std::holds_alternative<DepthUpdate>(*after));
  EXPECT_EQ(std::get<DepthUpdate>(*after).exchange, "ARCA");
  EXPECT_TRUE(feed.alive->load());
  EXPECT_EQ(log.lines_with("Depth error for RSET"),
            (std::vector<LogLine>{
                {"WARN", IBKR_TARGET,
                 std::string("Depth error for RSET: TWS error 317: ") + DEPTH_RESET_TEXT}}));
  signal.set(true);
  EXPECT_TRUE(receive_all(feed.depth_rx).empty());
}

TEST_F(MarketDepth, RequestThatCannotBeMadeEndsTheTaskWithoutAStreamEndedLine) {
  FakeGateway gateway(closing_on_contract_details());
  ShutdownSignal signal;
  auto feed = subscribe(ended_client(gateway), "RFSD", signal);

  EXPECT_TRUE(receive_all(feed.depth_rx).empty());
  EXPECT_FALSE(feed.alive->load());
  const auto lines = log.lines_with("RFSD");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_TRUE(lines[1].message.starts_with("Failed to subscribe to market depth for RFSD: "))
      << lines[1].message;
}

TEST_F(MarketDepth, ConnectionThatBreaksEndsTheStreamAfterAnErrorLine) {
  const struct {
    const char* name;
    nlohmann::json steps;
  } cases[] = {
      {"closed mid-frame",
       {gateway_raw(std::string("\0\0\0\x1e"
                                "13\0"
                                "1\0",
                                10)),
        gateway_close()}},
      {"length beyond the bound", {gateway_raw(std::string("\x7f\xff\xff\xff", 4))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    GatewayScript script;
    script.answers["10"] = nlohmann::json::array({depth_l2("0", "NSDQ", "0", "1", "1.23", "500")});
    for (const auto& step : c.steps)
      script.answers["10"].push_back(step);
    FakeGateway gateway(script);
    ShutdownSignal signal;

    auto feed = subscribe(connect(gateway), "BRKN", signal);

    EXPECT_EQ(receive_all(feed.depth_rx).size(), 1u);
    EXPECT_FALSE(feed.alive->load());
    const auto lines = log.lines_with("BRKN");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].level, "WARN");
    EXPECT_TRUE(lines[2].message.starts_with("Depth error for BRKN: ")) << lines[2].message;
    EXPECT_EQ(lines[3].message, "Market depth stream ended for BRKN");
  }
}

TEST_F(MarketDepth, GoneReceiverEndsTheStreamAndCancelsTheRequest) {
  FakeGateway gateway;
  ShutdownSignal signal;
  auto feed = subscribe(connect(gateway), "GONE", signal);
  ASSERT_TRUE(gateway.wait_until(received("10")));
  { auto gone = std::move(feed.depth_rx); }
  answer_now(gateway, "10",
             nlohmann::json::array({depth_l2("0", "NSDQ", "0", "1", "1.23", "500")}));

  ASSERT_TRUE(gateway.wait_until(received(CANCEL_DEPTH)));
  EXPECT_EQ(gateway.messages(CANCEL_DEPTH)[0].fields.at(3), "1");  // the SMART depth flag
  ASSERT_TRUE(eventually([&] { return log.lines_with("GONE").size() == 4; }));
  const auto lines = log.lines_with("GONE");
  EXPECT_EQ(lines[2], (LogLine{"DEBUG", IBKR_TARGET, "Depth receiver dropped for GONE"}));
  EXPECT_EQ(lines[3], (LogLine{"WARN", IBKR_TARGET, "Market depth stream ended for GONE"}));
  EXPECT_FALSE(feed.alive->load());
}

// With the channel full the task waits for room; the session's end still ends it.
TEST_F(MarketDepth, SessionEndStopsATaskWaitingForRoom) {
  GatewayScript script;
  for (int row = 0; row < 1005; ++row)
    script.answers["10"].push_back(depth_l2(std::to_string(row), "NSDQ", "0", "1", "1.23", "5"));
  FakeGateway gateway(script);
  ShutdownSignal signal;
  auto feed = subscribe(connect(gateway), "FULL", signal);
  ASSERT_TRUE(eventually([&] { return feed.depth_rx.queued() == DEPTH_CHANNEL_CAPACITY; }));
  EXPECT_TRUE(feed.alive->load());

  signal.set(true);

  ASSERT_TRUE(gateway.wait_until(received(CANCEL_DEPTH)));
  ASSERT_TRUE(eventually([&] { return !log.lines_with("stream ended for FULL").empty(); }));
  EXPECT_FALSE(feed.alive->load());
  const auto updates = updates_of(receive_all(feed.depth_rx));
  ASSERT_EQ(updates.size(), DEPTH_CHANNEL_CAPACITY);  // the waiting row was dropped
  EXPECT_EQ(updates.back().position, 999);
}

}  // namespace
}  // namespace orvane::testing
