#include "quic_client/connection_setup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "peers/relay_sim.hpp"
#include "quic_client/quic_url.hpp"
#include "runtime/testing.hpp"

namespace orvane::testing {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// What the auth exchange gave, and the reply lines read after it on the control stream.
struct Exchange {
  std::optional<std::string> error;
  std::vector<std::string> later_lines;
};

awaitable<Exchange> exchange(std::string url, std::optional<std::string> key, int later_lines) {
  const auto target = parse_quic_url(url);
  auto endpoint = quic_client_endpoint(co_await boost::asio::this_coro::executor, RELAY_ALPN);
  if (!target || !endpoint)
    co_return Exchange{.error = "set-up failed", .later_lines = {}};
  auto connection = co_await endpoint->connect(target->address, target->server_name);
  if (!connection)
    co_return Exchange{.error = "connect: " + connection.error().message(), .later_lines = {}};
  auto control = co_await authenticate(*connection, key, "QUIC auth failed: {}");
  if (!control)
    co_return Exchange{.error = control.error().message(), .later_lines = {}};
  Exchange result;
  for (int i = 0; i < later_lines; ++i) {
    auto line = co_await read_reply_line(control->recv);
    result.later_lines.push_back(line ? *line : "error: " + line.error().message());
  }
  co_return result;
}

// The relay expects the key "right"; its n-th connection runs the n-th script.
RelaySimOptions relay(const json& scripts) {
  return {.scenario = json{{"api_key", "right"}, {"quic", scripts}}.dump()};
}

class AuthExchange : public ::testing::Test {
 protected:
  Exchange run(const RelaySim& sim, std::optional<std::string> key, int later_lines = 0) {
    return runtime::testing::on_pool(runtime,
                                     exchange(sim.quic_url(), std::move(key), later_lines));
  }

  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  runtime::Runtime runtime = runtime::testing::build_runtime();
};

TEST_F(AuthExchange, AuthLineIsCompactJsonWithTheKeyOrAnEmptyString) {
  EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(auth_line("k\"\\\n"), "{\"action\":\"auth\",\"api_key\":\"k\\\"\\\\\\n\"}\n");
}

TEST_F(AuthExchange, ReplyLineRules) {
  const std::string longest = "\"ok\"" + std::string(REPLY_LINE_MAX - 4, 'x');
  struct Case {
    const char* name;
    json script;
    std::optional<std::string> error;  // a prefix of the error, or success
  };
  const std::vector<Case> cases = {
      {"4096 bytes and a newline", {{"auth_reply", longest}}, std::nullopt},
      // No newline ever comes: the 4097th byte alone fails the read.
      {"4097 bytes", {{"auth_reply_hex", hex(longest + "y")}}, "Response too large"},
      {"end before the newline",
       {{"auth_reply_hex", hex("\"ok\"")}, {"auth_fin", true}},
       "read_line failed: "},
      {"not UTF-8",
       {{"auth_reply_hex", hex("\"ok\"\xff\n")}},
       "invalid utf-8 sequence of 1 bytes from index 4"},
      {"no marker",
       {{"auth_reply", R"({"status":"ok "})"}},
       R"(QUIC auth failed: {"status":"ok "})"},
      {"marker anywhere", {{"auth_reply", R"(x"ok"y)"}}, std::nullopt},
      {"refused key", json::object(), R"(QUIC auth failed: {"type":"auth","status":"error")"},
  };
  json scripts = json::array();
  for (const auto& c : cases)
    scripts.push_back(c.script);
  RelaySim sim(relay(scripts));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(sim, c.name == std::string("refused key") ? "wrong" : "right");
    if (!c.error) {
      EXPECT_FALSE(result.error.has_value()) << *result.error;
      continue;
    }
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->starts_with(*c.error)) << *result.error;
  }
}

TEST_F(AuthExchange, LinesAreReadByteByByteAndKeepCarriageReturns) {
  RelaySim sim(relay(json::array({{{"auth_reply_hex", hex("\"ok\"\nab\r\ncd\n")}}})));
  const auto result = run(sim, "right", 2);
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_EQ(result.later_lines, (std::vector<std::string>{"ab\r", "cd"}));
}

}  // namespace
}  // namespace orvane::testing
