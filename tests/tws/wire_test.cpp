#include "tws/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tws/sheet_bytes.hpp"

namespace orvane::tws::wire {
namespace {

using testing::sheet_bytes;

const Contract ABAT{"ABAT", "STK", "SMART", "", "USD"};

// The body of a frame written in the notes' notation, without its length.
std::string body(std::string_view text) {
  return sheet_bytes(text);
}

template <class Message>
Message decoded(std::string_view text) {
  auto message = decode(body(text));
  EXPECT_TRUE(message.has_value()) << (message ? "" : message.error().error.message());
  EXPECT_TRUE(std::holds_alternative<Message>(*message));
  return std::get<Message>(*message);
}

TEST(RequestFrames, MatchTheObservedBytes) {
  struct Case {
    const char* name;
    std::string frame;
    const char* observed;
  };
  const Case cases[] = {
      {"START_API", start_api(7), R"(\x00\x00\x00\x0871\02\07\0\0)"},
      {"reqContractDetails", req_contract_details(1001, ABAT),
       R"(\x00\x00\x00\x289\08\01001\0\0ABAT\0STK\0\0\0\0\0SMART\0\0USD\0\0\0\0\0\0\0)"},
      {"reqMktDepth", req_mkt_depth(1002, ABAT, 10, true),
       R"(\x00\x00\x00\x2b10\05\01002\0\0ABAT\0STK\0\0\0\0\0SMART\0\0USD\0\0\010\01\0\0)"},
      {"reqMktDepth 42", req_mkt_depth(42, ABAT, 10, true),
       R"(\x00\x00\x00\x2910\05\042\0\0ABAT\0STK\0\0\0\0\0SMART\0\0USD\0\0\010\01\0\0)"},
      {"cancelMktDepth", cancel_mkt_depth(1002, true), R"(\x00\x00\x00\x0c11\01\01002\01\0)"},
      {"cancelMktDepth 42", cancel_mkt_depth(42, true), R"(\x00\x00\x00\x0a11\01\042\01\0)"},
      {"reqTickByTickData", req_tick_by_tick(1003, ABAT, "AllLast", 0, false),
       R"(\x00\x00\x00\x2f97\01003\0\0ABAT\0STK\0\0\0\0\0SMART\0\0USD\0\0\0AllLast\00\00\0)"},
      {"cancelTickByTickData", cancel_tick_by_tick(1003), R"(\x00\x00\x00\x0898\01003\0)"},
      {"reqMktData", req_mkt_data(1004, ABAT, "233", false, false),
       R"(\x00\x00\x00\x301\011\01004\0\0ABAT\0STK\0\0\0\0\0SMART\0\0USD\0\0\00\0233\00\00\0\0)"},
      {"cancelMktData", cancel_mkt_data(1004), R"(\x00\x00\x00\x092\01\01004\0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.frame, sheet_bytes(c.observed)) << c.name;
}

TEST(RequestFrames, GreetingAdvertisesVersion176Only) {
  EXPECT_EQ(greeting(), sheet_bytes(R"(API\0\x00\x00\x00\x09v100..176)"));
}

TEST(FrameReader, ReassemblesSplitAndJoinedReads) {
  const auto first = frame({"9", "1", "1"});
  const auto second = frame({"15", "1", "DU123456"});
  const auto stream = first + second;
  // Every cut of the two frames into two reads gives the same two bodies.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader reader;
    std::vector<std::string> bodies;
    for (const auto& part : {stream.substr(0, cut), stream.substr(cut)}) {
      reader.append(part);
      while (auto next = reader.next()) {
        ASSERT_TRUE(next.has_value());
        if (!*next)
          break;
        bodies.emplace_back(**next);
      }
    }
    ASSERT_EQ(bodies.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(bodies[0], first.substr(4));
    EXPECT_EQ(bodies[1], second.substr(4));
    EXPECT_FALSE(reader.holds_partial_frame());
  }
}

TEST(FrameReader, RefusesALengthBeyondTheBoundBeforeItsBytesArrive) {
  FrameReader reader;
  const auto length = static_cast<std::uint32_t>(MAX_FRAME_LENGTH + 1);
  reader.append(std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)});
  const auto next = reader.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(),
            "TWS message length 1048577 exceeds the limit of 1048576 bytes");

  FrameReader at_bound;
  at_bound.append(sheet_bytes(R"(\x00\x10\x00\x00)"));
  const auto waiting = at_bound.next();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(*waiting);
  EXPECT_TRUE(at_bound.holds_partial_frame());
}

TEST(Decode, VersionReply) {
  const auto reply = decode_version_reply(body(R"(176\020250102 09:30:00 EST\0)"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->version, 176);
  EXPECT_EQ(reply->time, "20250102 09:30:00 EST");
}

TEST(Decode, DepthRowsOfBothLevels) {
  const auto l1 = decoded<DepthL1>(R"(12\01\01002\00\00\01\01.22\0200\0)");
  EXPECT_EQ(l1.request_id, 1002);
  EXPECT_EQ(l1.row.position, 0);
  EXPECT_EQ(l1.row.operation, 0);
  EXPECT_EQ(l1.row.side, 1);
  EXPECT_EQ(l1.row.price, 1.22);
  EXPECT_EQ(l1.row.size, 200);

  const auto l2 = decoded<DepthL2>(R"(13\01\042\00\0ARCA\00\00\01.24\0300.5\01\0)");
  EXPECT_EQ(l2.request_id, 42);
  EXPECT_EQ(l2.row.market_maker, "ARCA");
  EXPECT_EQ(l2.row.side, 0);
  EXPECT_EQ(l2.row.price, 1.24);
  EXPECT_EQ(l2.row.size, 300.5);
  EXPECT_TRUE(l2.row.is_smart_depth);
}

TEST(Decode, UnsetPricesReadAsZeroAndUnsetSizesAsNaN) {
  const auto empty = decoded<DepthL1>(R"(12\01\01\00\01\01\0\0\0)");
  EXPECT_EQ(empty.row.price, 0.0);
  EXPECT_TRUE(std::isnan(empty.row.size));
  const auto max = decoded<TickSizeMessage>(R"(2\06\01004\08\01.7976931348623157E308\0)");
  EXPECT_TRUE(std::isnan(max.tick.size));
}

TEST(Decode, TickByTickTrade) {
  const auto tick =
      decoded<TickByTickTrade>(R"(99\01003\02\01735828202\01.24\012.5\03\0FINRA\0 I\0)");
  EXPECT_EQ(tick.request_id, 1003);
  EXPECT_EQ(tick.trade.time.time_since_epoch().count(), 1735828202);
  EXPECT_EQ(tick.trade.price, 1.24);
  EXPECT_EQ(tick.trade.size, 12.5);
  EXPECT_EQ(tick.trade.attributes, 3);
  EXPECT_EQ(tick.trade.exchange, "FINRA");
  EXPECT_EQ(tick.trade.special_conditions, " I");
  // Bid/ask and midpoint ticks are no trades.
  decoded<Skipped>(R"(99\01003\04\01735828202\01.24\0)");
}

TEST(Decode, MarketDataTicks) {
  const auto size = decoded<TickSizeMessage>(R"(2\06\01004\08\0123456.75\0)");
  EXPECT_EQ(size.request_id, 1004);
  EXPECT_EQ(size.tick.tick_type, 8);
  EXPECT_EQ(size.tick.size, 123456.75);
  const auto text = decoded<TickStringMessage>(
      R"(46\06\01004\048\01.235;100;1735828201123;123456.75;1.2201;true\0)");
  EXPECT_EQ(text.tick.tick_type, 48);
  EXPECT_EQ(text.tick.value, "1.235;100;1735828201123;123456.75;1.2201;true");
  // Kinds the streams do not carry, and ids nobody knows, are skipped whole.
  for (const auto* skipped :
       {R"(1\06\01004\04\01.235\0100\00\0)", R"(45\06\01004\049\00\0)",
        R"(81\01004\00.0001\09c0001\03\0)", R"(58\01\01004\01\0)", R"(999\0anything\0)"})
    decoded<Skipped>(skipped);
}

TEST(Decode, ErrorMessageWithItsEscapes) {
  const auto error = decoded<ErrorMessage>(
      R"(4\02\01001\0200\0No security definition has been found for the request\0\0)");
  EXPECT_EQ(error.id, 1001);
  EXPECT_EQ(error.code, 200);
  EXPECT_EQ(error.message, "No security definition has been found for the request");

  struct Case {
    const char* wire;
    const char* text;
  };
  const Case cases[] = {
      {R"(caf\u00e9)", "caf\xc3\xa9"},
      {R"(\u20ac and \ud83d\ude00)", "\xe2\x82\xac and \xf0\x9f\x98\x80"},
      {R"(lone \ud83d and \u12 stay)", R"(lone \ud83d and \u12 stay)"},
  };
  for (const auto& c : cases) {
    const auto escaped =
        decoded<ErrorMessage>("4\\02\\0-1\\02104\\0" + std::string(c.wire) + "\\0\\0");
    EXPECT_EQ(escaped.message, c.text) << c.wire;
  }
}

TEST(Decode, HandshakeMessages) {
  EXPECT_EQ(decoded<NextValidId>(R"(9\01\01\0)").order_id, 1);
}

// The record of the notes' contract-data table, with `sec_ids` pairs.
std::string contract_data(int sec_ids) {
  std::string text =
      R"(10\01001\0ABAT\0STK\0\00\0\0SMART\0USD\0ABAT\0NMS\0NMS-TC\0123456789\00.01\0\0)"
      R"(LMT,MKT\0SMART,NASDAQ\01\00\0EXAMPLE BATTERY TECHNOLOGY\0NASDAQ\0\0Industrial\0)"
      R"(Electrical Equip\0Batteries\0US/Eastern\020250102:0400-20250102:2000\0)"
      R"(20250102:0930-20250102:1600\0\0\0)";
  text += std::to_string(sec_ids) + "\\0";
  for (int i = 0; i < sec_ids; ++i)
    text += R"(ISIN\0US0000000000\0)";
  text += R"(1\0\0\026,26,26\0\0COMMON\00.0001\00.0001\0100\0)";
  return text;
}

TEST(Decode, ContractData) {
  for (const int sec_ids : {0, 1, 3}) {
    const auto data = decoded<ContractData>(contract_data(sec_ids));
    EXPECT_EQ(data.request_id, 1001);
    const auto& d = data.details;
    EXPECT_EQ(d.symbol, "ABAT");
    EXPECT_EQ(d.con_id, 123456789);
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.long_name, "EXAMPLE BATTERY TECHNOLOGY");
    EXPECT_EQ(d.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.industry, "Industrial");
    EXPECT_EQ(d.category, "Electrical Equip");
    EXPECT_EQ(d.subcategory, "Batteries");
    EXPECT_EQ(d.stock_type, "COMMON");
  }
  EXPECT_EQ(decoded<ContractDataEnd>(R"(52\01\01001\0)").request_id, 1001);
}

// An unreadable message names its request once that id has been read, so that the
// request can be told; the connection's own messages (id -1) name none.
TEST(Decode, RefusesMessagesItCannotRead) {
  struct Case {
    std::string body;
    std::string error;
    std::optional<std::int32_t> request_id;
  };
  auto cut_contract = contract_data(1);
  cut_contract.resize(cut_contract.rfind(R"(0.0001\0)"));
  const Case cases[] = {
      {R"(13\01\042\00\0ARCA\00\00\01.24\0)", "TWS message 13 is missing fields", 42},
      {R"(12\01\0x1\00\00\01\01.22\0200\0)", "TWS message 12 has an unreadable integer 'x1'",
       std::nullopt},
      {R"(2\06\01004\08\012,5\0)", "TWS message 2 has an unreadable number '12,5'", 1004},
      {R"(99\01003\02\017358282xx\01.24\012.5\03\0FINRA\0\0)",
       "TWS message 99 has an unreadable integer '17358282xx'", 1003},
      {R"(4\02\01001\021O4\0Farm OK\0\0)", "TWS message 4 has an unreadable integer '21O4'", 1001},
      {R"(4\02\0-1\021O4\0Farm OK\0\0)", "TWS message 4 has an unreadable integer '21O4'",
       std::nullopt},
      {R"(4\02\0-1\0326\0no trailing field)", "TWS message does not end its last field with a NUL",
       std::nullopt},
      {"", "TWS message is empty", std::nullopt},
      {R"(abc\0)", "TWS message has an unreadable id 'abc'", std::nullopt},
      // The peer's bytes stay on one line and short in the text.
      {R"(12\01\01\x0a2\00\00\01\01.22\0200\0)",
       R"(TWS message 12 has an unreadable integer '1\x0a2')", std::nullopt},
      {std::string(50, 'x') + R"(\0)",
       "TWS message has an unreadable id '" + std::string(40, 'x') + "...'", std::nullopt},
      {cut_contract, "TWS message 10 is missing fields", 1001},
      {R"(10\01001\0ABAT\0STK\0\00\0\0SMART\0USD\0ABAT\0NMS\0NMS-TC\0123456789\00.01\0\0)"
       R"(LMT\0SMART\01\00\0N\0NASDAQ\0\0I\0C\0S\0US/Eastern\0\0\0\0\0-1\0)",
       "TWS message 10 has a negative count", 1001},
  };
  for (const auto& c : cases) {
    const auto message = decode(body(c.body));
    ASSERT_FALSE(message.has_value()) << c.body;
    EXPECT_EQ(message.error().error.message(), c.error) << c.body;
    EXPECT_EQ(message.error().request_id, c.request_id) << c.body;
  }
}

TEST(EndsRequest, InformationalCodesAndTheDepthResetLeaveTheRequestOpen) {
  for (const int code : {2100, 2104, 2152, 2999, 399, 10090, 10167, 317})
    EXPECT_FALSE(ends_request(code)) << code;
  for (const int code : {2099, 3000, 162, 200, 300, 309, 322, 354, 1100, 10092, 10189})
    EXPECT_TRUE(ends_request(code)) << code;
}

}  // namespace
}  // namespace orvane::tws::wire
