#include "ibkr/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ibkr/broker_testing.hpp"

namespace orvane::ibkr {
namespace {

TEST(BrokerAddress, DefaultsWhereHostOrPortIsAbsentAndKeepsTheHostAsItStands) {
  const auto address = [](std::optional<std::string> host, std::optional<std::uint16_t> port) {
    return broker_address(host, port);
  };
  EXPECT_EQ(address(std::nullopt, std::nullopt), "127.0.0.1:4001");
  EXPECT_EQ(address("gateway.local", std::nullopt), "gateway.local:4001");
  EXPECT_EQ(address(std::nullopt, 7497), "127.0.0.1:7497");
  EXPECT_EQ(address("::1", 4002), "::1:4002");  // no brackets added
}

}  // namespace
}  // namespace orvane::ibkr

namespace orvane::testing {
namespace {

class ClientIdRetry : public BrokerTest {
 protected:
  std::expected<ibkr::BrokerClient, Error> connect_with_retry(std::string address,
                                                              std::int32_t base) {
    return on_pool(
        ibkr::connect_with_client_id_retry(runtime.executor(), std::move(address), base));
  }
};

TEST_F(ClientIdRetry, IdsInUseAreSkippedUntilTheGatewayAcceptsOne) {
  for (const bool eof : {false, true}) {
    SCOPED_TRACE(eof ? "closed during the handshake" : "error 326");
    LogCapture log;
    GatewayScript script;
    script.refuse_client_ids = {1100, 1101};
    script.refuse_with_eof = eof;
    FakeGateway gateway(script);
    const auto address = gateway.address();

    auto client = connect_with_retry(address, 1100);

    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->client_id(), 1102);
    const std::string target(log::IBKR);
    EXPECT_EQ(
        log.lines(),
        (std::vector<LogLine>{
            {"INFO", target, "Connecting to IBKR at " + address + " (client_id=1100)"},
            {"WARN", target, "Client ID 1100 in use, trying 1101"},
            {"INFO", target, "Connecting to IBKR at " + address + " (client_id=1101, retry 2/10)"},
            {"WARN", target, "Client ID 1101 in use, trying 1102"},
            {"INFO", target, "Connecting to IBKR at " + address + " (client_id=1102, retry 3/10)"},
            {"WARN", target, "Connected with alternate client_id=1102 (original 1100 was in use)"},
        }));
  }
}

TEST_F(ClientIdRetry, FirstIdAcceptedLogsTheConnectedLine) {
  FakeGateway gateway;
  auto client = connect_with_retry(gateway.address(), 1100);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const std::string target(log::IBKR);
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{
          {"INFO", target, "Connecting to IBKR at " + gateway.address() + " (client_id=1100)"},
          {"INFO", target, "Connected to IBKR at " + gateway.address()},
      }));
}

TEST_F(ClientIdRetry, TenIdsInUseGiveTheTenthError) {
  GatewayScript script;
  for (std::int32_t id = 1100; id < 1111; ++id)
    script.refuse_client_ids.push_back(id);
  FakeGateway gateway(script);

  auto client = connect_with_retry(gateway.address(), 1100);

  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message().find("326"), std::string::npos) << client.error().message();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 19u);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto suffix = attempt == 0 ? std::string() : fmt::format(", retry {}/10", attempt + 1);
    EXPECT_EQ(lines[2 * attempt].message, fmt::format("Connecting to IBKR at {} (client_id={}{})",
                                                      gateway.address(), 1100 + attempt, suffix));
  }
  EXPECT_EQ(lines[17],
            (LogLine{"WARN", std::string(log::IBKR), "Client ID 1108 in use, trying 1109"}));
  EXPECT_EQ(gateway.messages("71").size(), 10u);  // START_API: ten attempts, no eleventh
}

TEST_F(ClientIdRetry, ErrorWithoutAMarkerEndsTheAttemptsAtOnce) {
  const auto address = fmt::format("127.0.0.1:{}", closed_port());
  auto client = connect_with_retry(address, 1100);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{"INFO", std::string(log::IBKR),
                                   "Connecting to IBKR at " + address + " (client_id=1100)"}}));
}

// Addresses and ports are not what an error is: "326" in them is no refusal of the id.
TEST_F(ClientIdRetry, AConnectErrorWhoseAddressHolds326IsNoRefusal) {
  for (const auto& address :
       {fmt::format("127.0.0.1:{}", unused_port_holding("326")), std::string("gateway-326")}) {
    SCOPED_TRACE(address);
    LogCapture log;
    auto client = connect_with_retry(address, 1100);
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().message().find("326"), std::string::npos);
    EXPECT_EQ(log.lines(),
              (std::vector<LogLine>{{"INFO", std::string(log::IBKR),
                                     "Connecting to IBKR at " + address + " (client_id=1100)"}}));
  }
}

}  // namespace
}  // namespace orvane::testing
