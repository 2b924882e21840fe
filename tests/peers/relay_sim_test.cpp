#include "peers/relay_sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "e2e/run_program.hpp"

namespace orvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the simulator's own quic-go reference client against it.
ProgramResult run_quic_client(const RelaySim& sim, const std::string& key,
                              const std::string& count) {
  return run_program(
      relay_sim_binary().string(),
      {"quic-client", "-url", sim.quic_url(), "-ca", test_ca_file().string(), "-api-key", key,
       "-symbol", "ABAT", "-luld", "-count", count, "-timeout", "10s"},
      {});
}

TEST(RelaySimFixture, RecordsTheControlLinesAndSendsTheScript) {
  RelaySim sim({.scenario = R"({"quic": [{"steps": [
      {"repeat": 3, "steps": [{"datagram": {"type": "depth", "symbol": "ABAT", "position": 0,
          "operation": 0, "side": "bid", "price": 3.41, "size": 100}}]},
      {"stream": {"type": "trade", "symbol": "ABAT", "time": "09:30:00", "price": 3.42,
          "size": 5}}]}]})",
                .api_key = "k&1"});
  EXPECT_EQ(sim.quic_url(), "quic://127.0.0.1:" + std::to_string(sim.quic_port()));

  auto client = run_quic_client(sim, "k&1", "4");
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_THAT(client.out, HasSubstr(R"("envelopes":4)"));
  EXPECT_THAT(client.out, HasSubstr(R"("book_rows":1)"));
  ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
  EXPECT_THAT(sim.lines("quic"), ElementsAre(R"({"action":"auth","api_key":"k&1"})",
                                             R"({"action":"subscribe","symbol":"ABAT"})",
                                             R"({"action":"subscribe_luld","symbol":"ABAT"})"));
  for (const auto& e : sim.events())
    if (e.event == "closed") {
      EXPECT_EQ(e.fields["code"], 0);
      EXPECT_EQ(e.fields["reason"], "shutdown");
    }
}

TEST(RelaySimFixture, ServesWebSocketsOverTlsWithTheTestCa) {
  RelaySim sim({.scenario = R"({"ws": [{"steps": [{"text": "{\"type\":\"Ping\"}"},
      {"wait_line": "pong"},
      {"repeat": 2, "steps": [{"binary": {"type": "rt_volume", "symbol": "ABAT",
          "total_volume": 1000, "vwap": 3.4}}]}]}]})",
                .api_key = "a b",
                .quic = false,
                .wss = true});
  EXPECT_EQ(sim.wss_url(), "wss://127.0.0.1:" + std::to_string(sim.wss_port()) + "/api/ws/l2");
  auto client = run_program(relay_sim_binary().string(),
                            {"ws-client", "-url", sim.wss_url("/api/ws/l2", "localhost"), "-ca",
                             test_ca_file().string(), "-api-key", "a b", "-count", "2"},
                            {});
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_THAT(client.out, HasSubstr(R"("envelopes":2)"));
  EXPECT_THAT(sim.lines("ws"),
              ElementsAre(R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"pong"})"));
  EXPECT_EQ(sim.events().front().fields["query"], "api_key=a%20b");
}

TEST(RelaySimFixture, WrongKeyAndUntrustedCertificateAreRefused) {
  {
    RelaySim sim({.api_key = "right"});
    auto client = run_quic_client(sim, "wrong", "1");
    EXPECT_NE(client.status, 0);
    EXPECT_THAT(client.err, HasSubstr("auth refused"));
  }
  for (auto cert : {SimCertificate::Untrusted, SimCertificate::OtherName}) {
    RelaySim sim({.certificate = cert});
    auto client = run_quic_client(sim, "", "1");
    EXPECT_NE(client.status, 0);
    EXPECT_THAT(client.err, HasSubstr("certificate"));
    EXPECT_TRUE(sim.lines("quic").empty());
  }
}

TEST(RelaySimFixture, StartsAgainOnThePortsOfAKilledOne) {
  RelaySim first({.wss = true});
  auto quic = first.quic_port(), wss = first.wss_port();
  first.kill();
  RelaySim again({.wss = true, .quic_port = quic, .wss_port = wss});
  EXPECT_EQ(again.quic_port(), quic);
  EXPECT_EQ(again.wss_port(), wss);
}

TEST(RelaySimFixture, BadScenarioFailsTheStart) {
  EXPECT_THROW(RelaySim({.scenario = R"({"quic": [{"steps": [{"text": "x"}]}]})"}),
               std::runtime_error);
}

TEST(RelaySimFixture, ScopedEnvRestoresTheOldValue) {
  setenv("ORVANE_FIXTURE_PROBE", "old", 1);
  {
    ScopedEnv env("ORVANE_FIXTURE_PROBE", test_ca_file().string());
    EXPECT_EQ(std::getenv("ORVANE_FIXTURE_PROBE"), test_ca_file().string());
  }
  EXPECT_STREQ(std::getenv("ORVANE_FIXTURE_PROBE"), "old");
  unsetenv("ORVANE_FIXTURE_PROBE");
}

}  // namespace
}  // namespace orvane::testing
