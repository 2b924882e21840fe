/*
 * Tests command-line parsing into Args: the defaults, every option's value forms, numeric ranges,
 * the shape of usage errors (status 2, empty out, a usage line in err), version and help output,
 * conversion from ParsedArgs, and how the effective protocol picks a SessionKind. parse puts a
 * program name in front of the given arguments and returns either Args or an Exit that carries a
 * status and output texts. accepted unwraps the Args and records a test failure when the arguments
 * were rejected.
 */
#include "settings/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

std::variant<Args, Args::Exit> parse(std::vector<std::string> arguments) {
  // The program name takes argv[0], so the given arguments start at index 1. The c_str() pointers
  // stay valid because arguments lives until try_parse returns.
  std::vector<const char*> argv{"orvane-tui"};
  for (const auto& a : arguments)
    argv.push_back(a.c_str());
  return Args::try_parse(static_cast<int>(argv.size()), argv.data());
}

Args accepted(std::vector<std::string> arguments) {
  auto result = parse(arguments);
  if (auto* exit = std::get_if<Args::Exit>(&result)) {
    ADD_FAILURE() << "rejected: " << exit->err;
    // On rejection, a default Args is returned so the test goes on and its expectations fail,
    // rather than std::get throwing.
    return {};
  }
  return std::get<Args>(result);
}

TEST(Args, NoArgumentsGiveEveryDefault) {
  const Args a = accepted({});
  EXPECT_FALSE(a.symbol);
  EXPECT_FALSE(a.host);
  EXPECT_FALSE(a.port);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_EQ(a.depth, 10u);
  EXPECT_FALSE(a.luld_enabled || a.chart || a.direct);
  EXPECT_EQ(a.remote, "wss://localhost/api/ws/l2");
  EXPECT_FALSE(a.api_key);
  EXPECT_EQ(a.quic_url, "quic://localhost:4433");
  EXPECT_EQ(a.protocol, "quic");
  EXPECT_EQ(a.tunnel_quic_url, "quic://localhost:4433");
  EXPECT_FALSE(a.tunnel_ibkr_host);
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/orvane-tui.log");
}

TEST(Args, AcceptsEveryValueFormOfTheOptions) {
  // Covers a positional symbol, separate and `=` values, negative numbers, a leading plus on
  // depth, an empty value through `=`, and a value with `&`. protocol and log level keep their
  // case as typed.
  const Args a = accepted({"abat",
                           "--host",
                           "gw",
                           "--port=4002",
                           "--client-id=-5",
                           "--ibkr-rows=-1",
                           "--depth",
                           "+7",
                           "--luld-enabled",
                           "--chart",
                           "--direct",
                           "--remote=",
                           "--api-key",
                           "k&y",
                           "--quic-url",
                           "quic://a:1",
                           "--protocol",
                           "QUIC",
                           "--tunnel-quic-url",
                           "quic://t:2",
                           "--tunnel-ibkr-host",
                           "gw:4001",
                           "--log-level",
                           "TRACE",
                           "--log-file",
                           "/x/y.log"});
  EXPECT_EQ(a.symbol, "abat");
  EXPECT_EQ(a.host, "gw");
  EXPECT_EQ(a.port, 4002);
  EXPECT_EQ(a.client_id, -5);
  EXPECT_EQ(a.ibkr_rows, -1);
  EXPECT_EQ(a.depth, 7u);
  EXPECT_TRUE(a.luld_enabled && a.chart && a.direct);
  EXPECT_EQ(a.remote, "");
  EXPECT_EQ(a.api_key, "k&y");
  EXPECT_EQ(a.quic_url, "quic://a:1");
  EXPECT_EQ(a.protocol, "QUIC");
  EXPECT_EQ(a.tunnel_quic_url, "quic://t:2");
  EXPECT_EQ(a.tunnel_ibkr_host, "gw:4001");
  EXPECT_EQ(a.log_level, "TRACE");
  EXPECT_EQ(a.log_file, "/x/y.log");
}

// Accepted ranges: port 0 to 65535, depth the full unsigned 64-bit range, client_id the full
// signed 32-bit range. Leading zeros still read as decimal, so 007 gives 7.
TEST(Args, NumbersAreDecimalWithinTheFieldsRange) {
  EXPECT_EQ(accepted({"--port", "0"}).port, 0);
  EXPECT_EQ(accepted({"--port", "65535"}).port, 65535);
  EXPECT_EQ(accepted({"--depth", "0"}).depth, 0u);
  EXPECT_EQ(accepted({"--depth", "18446744073709551615"}).depth, 18446744073709551615u);
  EXPECT_EQ(accepted({"--client-id", "-2147483648"}).client_id, -2147483648);
  EXPECT_EQ(accepted({"--client-id", "2147483647"}).client_id, 2147483647);
  EXPECT_EQ(accepted({"--client-id", "-5"}).client_id, -5);
  EXPECT_EQ(accepted({"--depth", "007"}).depth, 7u);
}

TEST(Args, UsageErrorsExitWithStatusTwoAndAUsageLine) {
  // Rejected input includes out-of-range values, signs on unsigned fields, hex, leading spaces,
  // fractions, exponents, empty numbers, unknown or short options, a missing value, values that
  // look like options (even -h), `=` on flags, repeated options, a second symbol, and invalid
  // UTF-8 in a symbol or a value.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "abc"},
      {"--port", "0x10"},
      {"--port", " 1"},
      {"--depth", "-1"},
      {"--depth", "1.5"},
      {"--depth", "18446744073709551616"},
      {"--client-id", "2147483648"},
      {"--client-id", "1e3"},
      {"--ibkr-rows", ""},
      {"--bogus"},
      {"-p", "4001"},
      {"-x"},
      {"--port"},
      {"--protocol", "--direct"},
      {"--remote", "--chart"},
      {"--remote", "-h"},
      {"--host", "-x"},
      {"--chart=true"},
      {"--direct=false"},
      {"--luld-enabled="},
      {"--port", "4001", "--port", "4002"},
      {"--chart", "--chart"},
      {"ABAT", "XYZ"},
      {"AB\xff"},
      {"--host", "\xc3"},
  };
  for (const auto& c : cases) {
    auto result = parse(c);
    auto* exit = std::get_if<Args::Exit>(&result);
    std::string shown;
    for (const auto& a : c)
      shown += a + " ";
    ASSERT_NE(exit, nullptr) << "accepted: " << shown;
    EXPECT_EQ(exit->status, 2) << shown;
    // Nothing goes to out on a usage error; all of the text is in err.
    EXPECT_TRUE(exit->out.empty()) << shown;
    EXPECT_NE(exit->err.find("Usage: orvane [OPTIONS] [SYMBOL]"), std::string::npos) << exit->err;
  }
}

// A dash followed by digits is taken as a value, unlike -x or -h after an option that needs one.
TEST(Args, NegativeNumbersAreValuesNotOptions) {
  EXPECT_EQ(accepted({"--client-id", "-5"}).client_id, -5);
  EXPECT_EQ(accepted({"--ibkr-rows", "-1"}).ibkr_rows, -1);
}

// from_parsed returns an error naming the field that has no value. With only client_id reset, that
// field is client_id.
TEST(Args, FieldWithoutValueIsTheMissingArgumentError) {
  ParsedArgs values;
  values.client_id.reset();
  EXPECT_EQ(Args::from_parsed(values).error(),
            "the following required argument was not provided: client_id");
  // Flags that were never declared have no value either.
  EXPECT_EQ(Args::from_parsed(ParsedArgs{}).error(),
            "the following required argument was not provided: luld_enabled");
}

TEST(Args, VersionPrintsNameAndVersionText) {
  // Both the short and the long flag exit with status 0 and print to out alone.
  for (const char* flag : {"-V", "--version"}) {
    auto result = parse({flag});
    const auto& exit = std::get<Args::Exit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "orvane 0.5.36 (3708fd80)\n");
    EXPECT_EQ(exit.err, "");
  }
}

// -h exits with status 0 and puts the help text on out.
TEST(Args, HelpListsTheOptionsInOrderWithTheirTexts) {
  auto result = parse({"-h"});
  const auto& exit = std::get<Args::Exit>(result);
  EXPECT_EQ(exit.status, 0);
  const std::string& help = exit.out;
  EXPECT_TRUE(help.starts_with("Level II market depth viewer\n")) << help;
  const std::vector<std::string> in_order = {
      "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
      "--host HOST",
      "--port PORT",
      "--client-id CLIENT_ID",
      "--ibkr-rows IBKR_ROWS",
      "--depth DEPTH",
      "--luld-enabled",
      "--chart",
      "--remote REMOTE",
      "--api-key API_KEY",
      "API key for quillmere-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
      "URL as ?api_key=<key>",
      "--direct",
      "--quic-url QUIC_URL",
      "--protocol PROTOCOL",
      "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)",
      "--tunnel-quic-url TUNNEL_QUIC_URL",
      "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol "
      "quic-tunnel",
      "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
      "--log-level LOG_LEVEL",
      "Log level (trace, debug, info, warn, error)",
      "--log-file LOG_FILE",
      "Log file path",
  };
  std::size_t at = 0;
  // Each text is searched for from the end of the previous match, so a text that is present but
  // out of order fails.
  for (const auto& text : in_order) {
    const auto found = help.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << help;
    at = found + text.size();
  }
}

// session_kind compares the exact string. Any other case, padding or an empty string falls back to
// WebSocketRelay.
TEST(SessionKind, ChosenByAnExactComparisonOfTheEffectiveProtocol) {
  struct Case {
    const char* protocol;
    SessionKind kind;
  };
  const Case cases[] = {
      {"quic", SessionKind::QuicRelay},        {"quic-tunnel", SessionKind::QuicTunnel},
      {"direct", SessionKind::Direct},         {"ws", SessionKind::WebSocketRelay},
      {"QUIC", SessionKind::WebSocketRelay},   {" quic", SessionKind::WebSocketRelay},
      {"quic ", SessionKind::WebSocketRelay},  {"", SessionKind::WebSocketRelay},
      {"Direct", SessionKind::WebSocketRelay},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_kind(c.protocol), c.kind) << '"' << c.protocol << '"';

  Args args;
  args.protocol = "ws";
  EXPECT_EQ(effective_protocol(args), "ws");
  // The direct flag overrides the protocol option in effective_protocol.
  args.direct = true;
  EXPECT_EQ(effective_protocol(args), "direct");
}

}  // namespace
}  // namespace orvane
