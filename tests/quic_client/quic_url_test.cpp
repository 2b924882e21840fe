#include "quic_client/quic_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// A resolver that answers from a table and remembers what it was asked.
struct TableResolver {
  std::vector<std::string> asked;

  QuicResolver resolver() {
    return [this](const std::string& host,
                  std::uint16_t port) -> std::expected<std::vector<udp::endpoint>, std::string> {
      asked.push_back(host + " " + std::to_string(port));
      if (host == "broken.test")
        return std::unexpected("Name or service not known");
      if (host == "empty.test")
        return std::vector<udp::endpoint>{};
      return std::vector<udp::endpoint>{udp::endpoint(make_address("127.0.0.9"), port),
                                        udp::endpoint(make_address("127.0.0.1"), port)};
    };
  }
};

TEST(ParseQuicUrl, FailuresCarryTheirTexts) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"QUIC://relay:4433", "QUIC URL must start with quic://"},
      {"quic:/relay:4433", "QUIC URL must start with quic://"},
      {"quic:", "QUIC URL must start with quic://"},
      {"", "QUIC URL must start with quic://"},
      {"quic://", "QUIC URL must include port: "},
      {"quic://relay", "QUIC URL must include port: relay"},
      {"quic://relay:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay:-1", "Invalid port '-1': invalid digit found in string"},
      {"quic://relay:+", "Invalid port '+': invalid digit found in string"},
      {"quic://relay:-", "Invalid port '-': invalid digit found in string"},
      {"quic://relay:4433/", "Invalid port '4433/': invalid digit found in string"},
      {"quic://relay:4433?x=1", "Invalid port '4433?x=1': invalid digit found in string"},
      {"quic://relay:++1", "Invalid port '++1': invalid digit found in string"},
      {"quic://relay:65536", "Invalid port '65536': number too large to fit in target type"},
      // The first offending character decides.
      {"quic://relay:99999x", "Invalid port '99999x': number too large to fit in target type"},
      {"quic://relay:7x99999", "Invalid port '7x99999': invalid digit found in string"},
      {"quic://broken.test:4433",
       "DNS resolution failed for 'broken.test': Name or service not known"},
      {"quic://empty.test:4433", "No addresses found for 'empty.test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TableResolver table;
    const auto target = parse_quic_url(c.url, table.resolver());
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error().message(), c.error);
  }
}

TEST(ParseQuicUrl, FailureTextsMaskKeysAndPasswords) {
  const QuicResolver failing =
      [](const std::string&,
         std::uint16_t) -> std::expected<std::vector<udp::endpoint>, std::string> {
    return std::unexpected("Name or service not known");
  };
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"quic://127.0.0.1:4433?api_key=SECRET",
       "Invalid port '4433?api_key=***': invalid digit found in string"},
      {"quic://127.0.0.1:4433?api_key=k1?T/A=I@L&b=2",
       "Invalid port '4433?api_key=***&b=2': invalid digit found in string"},
      {"quic://relay?API_KEY=SECRET", "QUIC URL must include port: relay?API_KEY=***"},
      {"quic://relay:1#api_key=SE:CRET", "Invalid port '***': invalid digit found in string"},
      {"quic://u:SECRET@relay:4433",
       "DNS resolution failed for 'u:***@relay': Name or service not known"},
  };
  for (const auto& c : cases) {
    const auto target = parse_quic_url(c.url, failing);
    ASSERT_FALSE(target.has_value()) << c.url;
    EXPECT_EQ(target.error().message(), c.error) << c.url;
  }
}

TEST(ParseQuicUrl, LiteralsNeedNoLookupAndNamesTakeTheFirstAddress) {
  const struct {
    const char* url;
    const char* address;
    std::uint16_t port;
    const char* server_name;
    std::vector<std::string> asked;
  } cases[] = {
      {"quic://192.0.2.7:4433", "192.0.2.7", 4433, "192.0.2.7", {}},
      {"quic://[2001:DB8::7]:4433", "2001:db8::7", 4433, "2001:db8::7", {}},
      {"quic://127.0.0.1:+4433", "127.0.0.1", 4433, "127.0.0.1", {}},
      {"quic://::1:4433", "::1", 4433, "::1", {}},
      {"quic://relay:+4433", "127.0.0.9", 4433, "relay", {"relay 4433"}},
      {"quic://relay.test:00080", "127.0.0.9", 80, "relay.test", {"relay.test 80"}},
      {"quic://relay:0", "127.0.0.9", 0, "relay", {"relay 0"}},
      {"quic://a:b:65535", "127.0.0.9", 65535, "a:b", {"a:b 65535"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TableResolver table;
    const auto target = parse_quic_url(c.url, table.resolver());
    ASSERT_TRUE(target.has_value()) << target.error().message();
    EXPECT_EQ(target->address, udp::endpoint(make_address(c.address), c.port));
    EXPECT_EQ(target->server_name, c.server_name);
    EXPECT_EQ(table.asked, c.asked);
  }
}

TEST(ParseQuicUrl, SocketAddressTextBracketsIpv6) {
  EXPECT_EQ(socket_address_text(udp::endpoint(make_address("127.0.0.1"), 4433)), "127.0.0.1:4433");
  EXPECT_EQ(socket_address_text(udp::endpoint(make_address("2001:db8::7"), 1)), "[2001:db8::7]:1");
}

TEST(ParseQuicUrl, SystemResolverFindsLocalhostOnThisMachine) {
  const auto addresses = resolve_with_system("localhost", 4433);
  ASSERT_TRUE(addresses.has_value()) << addresses.error();
  ASSERT_FALSE(addresses->empty());
  EXPECT_TRUE(addresses->front().address().is_loopback());
  EXPECT_EQ(addresses->front().port(), 4433);
}

}  // namespace
}  // namespace orvane
