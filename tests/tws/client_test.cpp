/*
 * Tests the TWS client against a scripted fake gateway on a local socket. The fixture runs each
 * client coroutine to completion on the runtime's pool with on_pool. Each test builds a
 * GatewayScript that says what the gateway answers during the handshake and for each request type.
 * It then checks both the items the client hands out and the messages and events the gateway
 * recorded. In answers, "$id" is filled with the request's id, even inside "MM$id", which is why
 * the concurrent test can match each row to its own task.
 */
#include "tws/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/fake-gateway/fake_gateway.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/testing.hpp"
#include "support/log_capture.hpp"
#include "tws/sheet_bytes.hpp"

namespace orvane::tws {
namespace {

using boost::asio::awaitable;
using orvane::testing::client_closed;
using orvane::testing::FakeGateway;
using orvane::testing::gateway_close;
using orvane::testing::gateway_raw;
using orvane::testing::gateway_send;
using orvane::testing::GatewayScript;
using orvane::testing::received;
using runtime::testing::on_pool;
using testing::sheet_bytes;

const Contract ABAT{"ABAT", "STK", "SMART", "", "USD"};

// Checked at compile time, so a change to Subscription that breaks the concept fails the build
// instead of a test.
static_assert(runtime::Raceable<Subscription<DepthItem>>, "a stream can be raced against a signal");

class TwsClient : public ::testing::Test {
 protected:
  // Blocks until Client::connect finishes on the pool and returns its error rather than throwing;
  // id 7 is the default that the handshake test expects and that refusal scripts name.
  std::expected<Client, Error> connect(const FakeGateway& gateway, std::int32_t client_id = 7) {
    return on_pool(runtime, Client::connect(runtime.executor(), gateway.address(), client_id));
  }
  // Throws on failure so a test that needs a working client stops with the client's error message
  // instead of dereferencing an empty expected.
  Client connected(const FakeGateway& gateway) {
    auto client = connect(gateway);
    if (!client)
      throw std::runtime_error(client.error().message());
    return std::move(*client);
  }
  // Every item of the stream up to its end.
  template <class Item>
  std::vector<Item> drain(Subscription<Item>& subscription) {
    // Returns only once next() yields an empty optional, so draining a stream the gateway never
    // ends would hang the test.
    return on_pool(runtime, [&]() -> awaitable<std::vector<Item>> {
      std::vector<Item> items;
      while (auto item = co_await subscription.next())
        items.push_back(std::move(*item));
      co_return items;
    }());
  }
  // Stops after count items or at the stream's end, whichever comes first, so a shorter result
  // means the stream ended; used on streams that stay open.
  template <class Item>
  std::vector<Item> take(Subscription<Item>& subscription, std::size_t count) {
    return on_pool(runtime, [&]() -> awaitable<std::vector<Item>> {
      std::vector<Item> items;
      while (items.size() < count) {
        auto item = co_await subscription.next();
        if (!item)
          break;
        items.push_back(std::move(*item));
      }
      co_return items;
    }());
  }
  std::expected<std::vector<ContractDetails>, Error> details(Client& client) {
    return on_pool(runtime, client.contract_details(ABAT));
  }

  // Each test gets its own runtime, so no pool state is shared between tests.
  runtime::Runtime runtime = runtime::testing::build_runtime();
};

TEST_F(TwsClient, HandshakeSendsTheGreetingAndStartApiAndIsReadyAfterTheNextValidId) {
  // Both settings of next_id_first must give the same ready client with the same bytes on the
  // wire.
  for (const bool next_id_first : {false, true}) {
    GatewayScript script;
    script.next_id_first = next_id_first;
    script.split = true;
    FakeGateway gateway(script);
    auto client = connected(gateway);
    EXPECT_EQ(client.server_version(), 176);
    EXPECT_EQ(client.client_id(), 7);

    const auto events = gateway.events();
    // Checked first so the indexing below cannot run past the recorded events; events[0] is not
    // compared.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1].event, "greeting");
    // Exact bytes are compared, so any change to the greeting or to the framing of the next
    // message breaks these two checks.
    EXPECT_EQ(events[1].bytes, sheet_bytes(R"(API\0\x00\x00\x00\x09v100..176)"));
    EXPECT_EQ(events[2].bytes, sheet_bytes(R"(\x00\x00\x00\x0871\02\07\0\0)"));
  }
}

TEST_F(TwsClient, RefusedClientIdGivesTheMarkers) {
  GatewayScript script;
  // Only id 7 is refused, so the same gateway must still accept id 8 below.
  script.refuse_client_ids = {7};
  {
    FakeGateway gateway(script);
    const auto refused = connect(gateway);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "TWS error 326: Unable to connect as the client id is already in use. Retry with a "
              "unique client id.");
    EXPECT_TRUE(connect(gateway, 8).has_value());
  }
  // The same refusal now ends with the gateway closing, and the message reports the close instead
  // of error 326.
  script.refuse_with_eof = true;
  FakeGateway closing(script);
  const auto closed = connect(closing);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(),
            "TWS connection closed by peer during the handshake: early eof");
}

TEST_F(TwsClient, OnlyARefusalOfTheClientIdIsOfTheKindClientIdInUse) {
  // Gives an empty optional when the connect succeeds, otherwise the kind of its error.
  const auto kind_of = [&](const GatewayScript& script) {
    FakeGateway gateway(script);
    const auto connected = connect(gateway);
    return connected ? std::optional<ErrorKind>() : connected.error().kind();
  };
  GatewayScript refused;
  refused.refuse_client_ids = {7};
  refused.refusal_message = "Client id taken";  // the code decides, not the words
  EXPECT_EQ(kind_of(refused), ErrorKind::ClientIdInUse);
  // Even when the refusal ends in a close, the kind stays ClientIdInUse.
  refused.refuse_with_eof = true;
  EXPECT_EQ(kind_of(refused), ErrorKind::ClientIdInUse);
  GatewayScript closing;
  // A notice followed by a close during the handshake is also classed as ClientIdInUse.
  closing.before_ready = {
      gateway_send({"4", "2", "-1", "2104", "Market data farm connection is OK", ""}),
      gateway_close()};
  EXPECT_EQ(kind_of(closing), ErrorKind::ClientIdInUse);

  GatewayScript odd_version;
  // A version refusal must stay Other even though the version number equals the refusal code.
  odd_version.server_version = 326;
  EXPECT_EQ(kind_of(odd_version), ErrorKind::Other);
  // A connect that fails at the socket level is Other, whatever its text; the text is printed if
  // the check fails.
  const auto address = fmt::format("127.0.0.1:{}", orvane::testing::unused_port_holding("326"));
  const auto refused_connect = on_pool(runtime, Client::connect(runtime.executor(), address, 7));
  ASSERT_FALSE(refused_connect.has_value());
  EXPECT_EQ(refused_connect.error().kind(), ErrorKind::Other) << refused_connect.error().message();
}

TEST_F(TwsClient, CloseAfterANoticeDuringTheHandshakeCarriesTheGatewaysWords) {
  GatewayScript script;
  // The last notice seen in the handshake is appended in parentheses to the close message, as the
  // expected text shows.
  script.before_ready = {
      gateway_send({"4", "2", "-1", "2104", "Market data farm connection is OK", ""}),
      gateway_close()};
  FakeGateway gateway(script);
  const auto closed = connect(gateway);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(),
            "TWS connection closed by peer during the handshake: early eof (last error 2104: "
            "Market data farm connection is OK)");
}

TEST_F(TwsClient, RefusesServerVersionsOtherThan176) {
  // Versions below, well below and above 176 are refused with the same message, naming the version
  // received.
  for (const int version : {175, 100, 177}) {
    GatewayScript script;
    script.server_version = version;
    FakeGateway gateway(script);
    const auto refused = connect(gateway);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error().message(),
        fmt::format("TWS server version {} is not supported: this client speaks version 176 only",
                    version));
  }
}

TEST_F(TwsClient, ConnectErrorsWithoutAGateway) {
  std::uint16_t port;
  {
    FakeGateway gone;
    port = gone.port();
  }
  const auto refused =
      on_pool(runtime, Client::connect(runtime.executor(), fmt::format("127.0.0.1:{}", port), 7));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("Failed to connect to TWS at 127.0.0.1:{}: Connection refused", port));
  // An address without a port is rejected with its own message, before any connect is tried.
  const auto bad = on_pool(runtime, Client::connect(runtime.executor(), "127.0.0.1", 7));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid TWS address '127.0.0.1': expected host:port");
}

TEST_F(TwsClient, DepthStreamCarriesRowsNoticesAndErrorsUntilATerminalError) {
  GatewayScript script;
  script.split = true;
  // Eight messages answer the depth request, and they mix rows, notices and errors. 2152 becomes a
  // Notice, but 2200 and 317 become Error items. 10092 ends the stream.
  script.answers["10"] = {
      gateway_send({"13", "1", "$id", "0", "NSDQ", "0", "1", "1.23", "500", "1"}),
      gateway_send({"4", "2", "$id", "2152", "Need additional market data permissions", ""}),
      gateway_send({"12", "1", "$id", "3", "1", "0", "1.25", "12.5"}),
      gateway_send({"4", "2", "$id", "2200", "Something informational", ""}),
      gateway_send({"4", "2", "$id", "317", "Market depth data has been RESET", ""}),
      gateway_send({"13", "1", "$id", "1", "ARCA", "2", "0", "1.24", "300", "1"}),
      gateway_send({"4", "2", "$id", "10092", "Deep market data is not supported", ""}),
      gateway_send({"13", "1", "$id", "2", "ARCA", "0", "0", "1.26", "1", "1"}),
  };
  FakeGateway gateway(script);
  auto client = connected(gateway);
  auto depth = client.market_depth(ABAT, 10, true);
  ASSERT_TRUE(depth.has_value());
  const auto items = drain(*depth);

  // Seven items from eight messages: the last row comes after the terminal 10092 and is never
  // delivered.
  ASSERT_EQ(items.size(), 7u);
  const auto& l2 = std::get<DepthRowL2>(items[0]);
  EXPECT_EQ(l2.market_maker, "NSDQ");
  EXPECT_EQ(l2.side, 1);
  EXPECT_EQ(l2.size, 500);
  EXPECT_EQ(std::get<Notice>(items[1]).code, 2152);
  EXPECT_EQ(std::get<Notice>(items[1]).message, "Need additional market data permissions");
  EXPECT_EQ(std::get<DepthRowL1>(items[2]).position, 3);
  EXPECT_EQ(std::get<Error>(items[3]).message(), "TWS error 2200: Something informational");
  EXPECT_EQ(std::get<Error>(items[4]).message(), "TWS error 317: Market depth data has been RESET");
  // Only the depth reset is told apart, so that the book can be emptied.
  EXPECT_EQ(std::get<Error>(items[4]).kind(), ErrorKind::DepthReset);
  EXPECT_EQ(std::get<Error>(items[3]).kind(), ErrorKind::Other);
  EXPECT_EQ(std::get<DepthRowL2>(items[5]).operation, 2);
  EXPECT_EQ(std::get<Error>(items[6]).message(),
            "TWS error 10092: Deep market data is not supported");

  // The gateway ended the request, so its release sends no cancel.
  depth->release();
  // A second request gets the same scripted answers and ends the same way, so its release sends no
  // cancel either.
  auto more = client.market_depth(ABAT, 5, false);
  drain(*more);
  more->release();
  // Once both depth requests have arrived, there must still be no "11" cancel message.
  ASSERT_TRUE(gateway.wait_until(received("10", 2)));
  EXPECT_TRUE(gateway.messages("11").empty());
}

// More rows than a stream holds: the reader waits for the taker and loses none.
TEST_F(TwsClient, AFullStreamHoldsTheReaderBackAndLosesNothing) {
  // More rows than the stream can hold, per the comment above, so the reader has to wait for the
  // taker.
  constexpr int ROWS = 2500;
  GatewayScript script;
  for (int i = 0; i < ROWS; ++i)
    script.answers["10"].push_back(
        gateway_send({"12", "1", "$id", std::to_string(i), "0", "1", "1.5", "1"}));
  script.answers["10"].push_back(gateway_send({"4", "2", "$id", "10092", "done", ""}));
  FakeGateway gateway(script);
  auto client = connected(gateway);
  auto depth = client.market_depth(ABAT, 10, true);
  ASSERT_TRUE(depth.has_value());
  // The pause lets the reader fill the queue before anything is taken, so the hold-back path is
  // exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the queue fill up
  const auto items = drain(*depth);
  // Every row plus the terminal error, with positions still in order 0..2499, so nothing was
  // dropped or reordered while the reader waited.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(ROWS + 1));
  for (int i = 0; i < ROWS; ++i)
    ASSERT_EQ(std::get<DepthRowL1>(items[i]).position, i);
  EXPECT_TRUE(std::holds_alternative<Error>(items.back()));
}

TEST_F(TwsClient, ReleasesSendTheCancelsAndTheLastHandleClosesTheConnection) {
  FakeGateway gateway;
  std::set<std::string> cancels;
  {
    auto client = connected(gateway);
    // The copy shares the connection; requests go out through either handle, and the connection
    // lasts until the last handle goes.
    auto copy = client;
    auto depth = client.market_depth(ABAT, 10, true);
    auto trades = copy.tick_by_tick(ABAT, "AllLast", 0, false);
    auto ticks = client.market_data(ABAT, "233", false, false);
    ASSERT_TRUE(depth && trades && ticks);
    // The market-data request "1" is sent last, so once it has arrived the three requests are on
    // the wire and their ids can be read.
    ASSERT_TRUE(gateway.wait_until(received("1")));
    const auto depth_id = std::to_string(depth->request_id());
    // Expected cancels in the form built below: the type, then the fields after field 1, or after
    // field 0 for "98".
    cancels = {"11/" + depth_id + "/1", "98/" + std::to_string(trades->request_id()),
               "2/" + std::to_string(ticks->request_id())};
    // The depth request carries its id in field 2, the same position the cancel carries it.
    EXPECT_EQ(gateway.messages("10").at(0).fields.at(2), depth_id);
    // A row the gateway sends later still reaches the open stream.
    gateway.push({gateway_send({"12", "1", depth_id, "4", "0", "1", "1.5", "7"})});
    const auto later = take(*depth, 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(std::get<DepthRowL1>(later[0]).position, 4);
    depth->release();
    trades->release();
    { auto gone = std::move(*ticks); }
    client = copy;  // one handle left
  }
  // Both handles are destroyed at the end of the scope above, so the gateway must see the client
  // close.
  ASSERT_TRUE(gateway.wait_until(client_closed()));
  std::set<std::string> seen;
  const auto events = gateway.events();
  for (const auto& event : events) {
    if (event.event != "message" ||
        (event.fields[0] != "11" && event.fields[0] != "98" && event.fields[0] != "2"))
      continue;
    std::string text = event.fields[0];
    // Field 1 is skipped for "11" and "2" but kept for "98", so the text matches the forms in
    // cancels.
    for (std::size_t i = event.fields[0] == "98" ? 1 : 2; i < event.fields.size(); ++i)
      text += "/" + event.fields[i];
    seen.insert(text);
  }
  EXPECT_EQ(seen, cancels);
  // "closed" being the last event means every cancel reached the gateway before the connection
  // closed.
  EXPECT_EQ(events.back().event, "closed");
}

TEST_F(TwsClient, TradesAndMarketDataTicks) {
  GatewayScript script;
  // Answers to the tick-by-tick request "97": two trades, then 10189, which ends that stream as
  // its third item.
  script.answers["97"] = {
      gateway_send({"99", "$id", "2", "1735828202", "1.24", "12.5", "3", "FINRA", " I"}),
      gateway_send({"99", "$id", "1", "1735828203", "1.25", "100", "0", "NSDQ", ""}),
      gateway_send({"4", "2", "$id", "10189", "Failed to request tick-by-tick data", ""}),
  };
  // Six messages answer the market-data request but only four items come out. The first two
  // messages add none. 354 is the last item, delivered as a Notice, and the stream ends there.
  script.answers["1"] = {
      gateway_send({"81", "$id", "0.0001", "9c0001", "3"}),
      gateway_send({"1", "6", "$id", "4", "1.235", "100", "0"}),
      gateway_send({"2", "6", "$id", "8", "123456.75"}),
      gateway_send({"46", "6", "$id", "48", "1.235;100;1735828201123;123456.75;1.2201;true"}),
      gateway_send({"4", "2", "$id", "10167", "Displaying delayed market data", ""}),
      gateway_send({"4", "2", "$id", "354", "Requested market data is not subscribed", ""}),
  };
  FakeGateway gateway(script);
  auto client = connected(gateway);
  auto trades = client.tick_by_tick(ABAT, "AllLast", 0, false);
  auto ticks = client.market_data(ABAT, "233", false, false);
  ASSERT_TRUE(trades && ticks);

  const auto trade_items = drain(*trades);
  ASSERT_EQ(trade_items.size(), 3u);
  const auto& first = std::get<Trade>(trade_items[0]);
  // The time's count equals the raw field, so the clock counts whole seconds.
  EXPECT_EQ(first.time.time_since_epoch().count(), 1735828202);
  EXPECT_EQ(first.price, 1.24);
  EXPECT_EQ(first.size, 12.5);
  EXPECT_EQ(first.exchange, "FINRA");
  EXPECT_EQ(std::get<Trade>(trade_items[1]).exchange, "NSDQ");
  EXPECT_EQ(std::get<Error>(trade_items[2]).message(),
            "TWS error 10189: Failed to request tick-by-tick data");

  const auto tick_items = drain(*ticks);
  ASSERT_EQ(tick_items.size(), 4u);
  EXPECT_EQ(std::get<SizeTick>(tick_items[0]).tick_type, 8);
  EXPECT_EQ(std::get<SizeTick>(tick_items[0]).size, 123456.75);
  EXPECT_EQ(std::get<StringTick>(tick_items[1]).value,
            "1.235;100;1735828201123;123456.75;1.2201;true");
  EXPECT_EQ(std::get<Notice>(tick_items[2]).code, 10167);
  EXPECT_EQ(std::get<Notice>(tick_items[3]).code, 354);
}

TEST_F(TwsClient, ContractDetailsAnswers) {
  // Builds one contract-details record with only the long name and industry varying, each at a
  // fixed field position.
  const auto record = [](std::string long_name, std::string industry) {
    std::vector<std::string> fields = {"10",        "$id",        "ABAT",
                                       "STK",       "",           "0",
                                       "",          "SMART",      "USD",
                                       "ABAT",      "NMS",        "NMS-TC",
                                       "123456789", "0.01",       "",
                                       "LMT",       "SMART",      "1",
                                       "0",         long_name,    "NASDAQ",
                                       "",          industry,     "Electrical Equip",
                                       "Batteries", "US/Eastern", "",
                                       "",          "",           "",
                                       "1",         "ISIN",       "US0000000000",
                                       "1",         "",           "",
                                       "26",        "",           "COMMON",
                                       "0.0001",    "0.0001",     "100"};
    return gateway_send(std::move(fields));
  };
  struct Case {
    const char* name;
    orvane::testing::GatewaySteps answer;
    std::size_t records;
    const char* error;
  };
  // "52" ends a details answer; error 200 fails the whole request, while the 2104 notice before it
  // is ignored.
  const Case cases[] = {
      {"two records",
       {record("FIRST NAME", "Industrial"), record("SECOND", ""), gateway_send({"52", "1", "$id"})},
       2,
       nullptr},
      {"no records", {gateway_send({"52", "1", "$id"})}, 0, nullptr},
      {"error 200 after a notice",
       {gateway_send({"4", "2", "$id", "2104", "farm OK", ""}),
        gateway_send({"4", "2", "$id", "200", "No security definition has been found", ""})},
       0,
       "TWS error 200: No security definition has been found"},
  };
  for (const auto& c : cases) {
    GatewayScript script;
    script.answers["9"] = c.answer;
    FakeGateway gateway(script);
    auto client = connected(gateway);
    const auto answer = details(client);
    // Error cases check only the message and skip the record checks below.
    if (c.error) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.name;
    ASSERT_EQ(answer->size(), c.records) << c.name;
    // An empty industry field must come through as an empty string, not be dropped or shift later
    // fields.
    if (c.records == 2) {
      EXPECT_EQ((*answer)[0].long_name, "FIRST NAME");
      EXPECT_EQ((*answer)[0].industry, "Industrial");
      EXPECT_EQ((*answer)[1].long_name, "SECOND");
      EXPECT_EQ((*answer)[1].industry, "");
    }
  }
}

TEST_F(TwsClient, AConnectionThatCannotBeReadEndsEveryStreamWithItsReason) {
  struct Case {
    const char* name;
    orvane::testing::GatewaySteps end;
    const char* reason;
  };
  // Each case ends the connection in a different way after the first depth row: raw bytes that
  // stop inside a frame and then a close, a close between frames, or a frame length above the
  // limit.
  const Case cases[] = {
      {"closed mid-frame",
       {gateway_raw(sheet_bytes(R"(\x00\x00\x00\x1e13\01\0)")), gateway_close()},
       "TWS connection closed by peer in the middle of a message: early eof"},
      {"closed between frames", {gateway_close()}, "TWS connection closed by peer"},
      {"length beyond the bound",
       {gateway_raw(sheet_bytes(R"(\x7f\xff\xff\xff)"))},
       "TWS message length 2147483647 exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    GatewayScript script;
    script.answers["10"] = {gateway_send({"12", "1", "$id", "0", "0", "1", "1.22", "200"})};
    for (const auto& step : c.end)
      script.answers["10"].push_back(step);
    FakeGateway gateway(script);
    auto client = connected(gateway);
    // Trades is requested first, and the test waits for "97", so that stream is open when the
    // depth answers end the connection. It gets no answers, so its only item is the reason.
    auto trades = client.tick_by_tick(ABAT, "AllLast", 0, false);
    ASSERT_TRUE(gateway.wait_until(received("97")));
    auto depth = client.market_depth(ABAT, 10, true);
    ASSERT_TRUE(depth && trades);

    const auto depth_items = drain(*depth);
    // One row, then the reason as the terminal error; the same reason ends every open stream.
    ASSERT_EQ(depth_items.size(), 2u) << c.name;
    EXPECT_TRUE(std::holds_alternative<DepthRowL1>(depth_items[0]));
    EXPECT_EQ(std::get<Error>(depth_items[1]).message(), c.reason) << c.name;
    const auto trade_items = drain(*trades);
    ASSERT_EQ(trade_items.size(), 1u) << c.name;
    EXPECT_EQ(std::get<Error>(trade_items[0]).message(), c.reason) << c.name;

    // After the connection fails, new requests fail at once with the closed-connection error, and
    // contract details fails too.
    const auto late = client.market_data(ABAT, "233", false, false);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), "TWS connection is closed");
    const auto answer = details(client);
    ASSERT_FALSE(answer.has_value());
  }
}

// A message whose frame is sound but whose fields are not loses only itself: its
// request gets it as an error item once the request id was read, the log has it
// otherwise, and the connection and every stream go on, in the handshake as after it.
TEST_F(TwsClient, AMessageThatCannotBeReadIsItsStreamsErrorOrSkipped) {
  orvane::testing::LogCapture log;
  GatewayScript script;
  // The notice's code "21O4" cannot be read as an integer and no request id applies, so it is only
  // logged; the handshake must still finish.
  script.before_ready = {gateway_send({"4", "2", "-1", "21O4", "Farm connection is OK", ""})};
  // The bad integer follows the request id, so it becomes this stream's error item. The raw frame
  // yields the empty-message warning. The row after both must still arrive.
  script.answers["10"] = {
      gateway_send({"12", "1", "$id", "0", "0", "1", "1.22", "200"}),
      gateway_send({"13", "1", "$id", "zero", "NSDQ", "0", "1", "1.23", "500", "1"}),
      gateway_raw(sheet_bytes(R"(\x00\x00\x00\x00)")),
      gateway_send({"12", "1", "$id", "1", "0", "1", "1.21", "100"}),
  };
  script.answers["97"] = {
      gateway_send({"99", "$id", "2", "17358282xx", "1.24", "12", "0", "FINRA", ""}),
      gateway_send({"99", "$id", "2", "1735828202", "1.25", "12", "0", "FINRA", ""}),
  };
  FakeGateway gateway(script);
  auto client = connected(gateway);
  auto depth = client.market_depth(ABAT, 10, true);
  auto trades = client.tick_by_tick(ABAT, "AllLast", 0, false);
  ASSERT_TRUE(depth && trades);

  // take, not drain, because these streams stay open after the bad messages.
  const auto depth_items = take(*depth, 3);
  ASSERT_EQ(depth_items.size(), 3u);
  EXPECT_EQ(std::get<DepthRowL1>(depth_items[0]).position, 0);
  EXPECT_EQ(std::get<Error>(depth_items[1]).message(),
            "TWS message 13 has an unreadable integer 'zero'");
  EXPECT_EQ(std::get<DepthRowL1>(depth_items[2]).position, 1);
  const auto trade_items = take(*trades, 2);
  ASSERT_EQ(trade_items.size(), 2u);
  EXPECT_EQ(std::get<Error>(trade_items[0]).message(),
            "TWS message 99 has an unreadable integer '17358282xx'");
  EXPECT_EQ(std::get<Trade>(trade_items[1]).price, 1.25);
  const std::string tws_target(log::TWS);
  // Each skipped message is logged exactly once, at WARN under the TWS target; the full log is
  // printed on failure.
  for (const char* skipped : {"TWS message skipped: TWS message 4 has an unreadable integer '21O4'",
                              "TWS message skipped: TWS message is empty"})
    EXPECT_EQ(log.count("WARN", tws_target, skipped), 1u) << skipped << "\n" << log.text();

  // Still connected: the releases reach the gateway.
  depth->release();
  trades->release();
  EXPECT_TRUE(gateway.wait_until(received("11")));
  EXPECT_TRUE(gateway.wait_until(received("98")));
}

// Requests from many tasks at once each get their own id and their own answers.
TEST_F(TwsClient, ConcurrentRequestsKeepTheirStreamsApart) {
  GatewayScript script;
  script.split = true;
  // "$id" in several fields lets each task check that the row it got carries its own id.
  script.answers["10"] = {
      gateway_send({"13", "1", "$id", "$id", "MM$id", "0", "1", "1.5", "$id", "1"}),
      gateway_send({"4", "2", "$id", "10092", "done", ""})};
  script.answers["9"] = {gateway_send({"52", "1", "$id"})};
  FakeGateway gateway(script);
  auto client = connected(gateway);
  constexpr int TASKS = 16;
  // Takes the client by value so each task holds its own handle to the shared connection. It
  // expects one row, the terminal error and then the end, followed by an empty details answer.
  auto task = [](Client client) -> awaitable<bool> {
    auto depth = client.market_depth(ABAT, 10, true);
    if (!depth)
      co_return false;
    const auto id = depth->request_id();
    auto row = co_await depth->next();
    auto error = co_await depth->next();
    auto end = co_await depth->next();
    auto answer = co_await client.contract_details(ABAT);
    co_return row&& std::get<DepthRowL2>(*row).position ==
            id&& std::get<DepthRowL2>(*row).market_maker == "MM" + std::to_string(id) &&
        std::get<DepthRowL2>(*row).size == id&& error&& std::holds_alternative<Error>(*error) &&
        !end && answer && answer->empty();
  };
  const auto all = on_pool(runtime, [&]() -> awaitable<int> {
    // Pending starts each task at once; waiting in creation order still lets all of them run
    // together, and good counts the tasks whose checks all held.
    std::vector<std::unique_ptr<runtime::Pending<bool>>> pending;
    for (int i = 0; i < TASKS; ++i)
      pending.push_back(std::make_unique<runtime::Pending<bool>>(runtime.executor(), task(client)));
    int good = 0;
    for (auto& one : pending) {
      co_await one->async_wait_ready(boost::asio::use_awaitable);
      good += one->take();
    }
    co_return good;
  }());
  EXPECT_EQ(all, TASKS);
  std::set<std::string> ids;
  // Field 2 of each depth request is its id, and 16 distinct ids mean no two tasks shared one.
  for (const auto& request : gateway.messages("10"))
    ids.insert(request.fields.at(2));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(TASKS));
}

}  // namespace
}  // namespace orvane::tws
