#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace orvane {

// The relay's URLs as built into the program (the host is a build setting).
std::string default_remote_url();
std::string default_quic_url();

// The protocol values that select a transport, compared exactly; any other
// value selects the WebSocket relay.
inline constexpr std::string_view PROTOCOL_QUIC = "quic";
inline constexpr std::string_view PROTOCOL_QUIC_TUNNEL = "quic-tunnel";
inline constexpr std::string_view PROTOCOL_DIRECT = "direct";

inline constexpr std::int32_t DEFAULT_CLIENT_ID = 1100;
inline constexpr std::int32_t DEFAULT_IBKR_ROWS = 10;
inline constexpr std::uint64_t DEFAULT_DEPTH = 10;
inline constexpr std::string_view DEFAULT_LOG_LEVEL = "info";
inline constexpr std::string_view DEFAULT_LOG_FILE = "/tmp/orvane-tui.log";

// The option values as the parser hands them over, by field identifier.
// Integers stay text here: the parser's own number reading accepts hex, blanks and
// wrap-around, so the checks below decide what a number is. Non-optional fields
// start with their defaults.
struct ParsedArgs {
  std::optional<std::string> symbol, host, port, api_key, tunnel_ibkr_host;
  std::optional<std::string> client_id = std::to_string(DEFAULT_CLIENT_ID);
  std::optional<std::string> ibkr_rows = std::to_string(DEFAULT_IBKR_ROWS);
  std::optional<std::string> depth = std::to_string(DEFAULT_DEPTH);
  std::optional<std::string> remote = default_remote_url();
  std::optional<std::string> quic_url = default_quic_url();
  std::optional<std::string> protocol = std::string(PROTOCOL_QUIC);
  std::optional<std::string> tunnel_quic_url = default_quic_url();
  std::optional<std::string> log_level = std::string(DEFAULT_LOG_LEVEL);
  std::optional<std::string> log_file = std::string(DEFAULT_LOG_FILE);
  CLI::Option* luld_enabled = nullptr;
  CLI::Option* chart = nullptr;
  CLI::Option* direct = nullptr;
};

// The parsed command line. Field order is the declaration order of the options.
struct Args {
  std::optional<std::string> symbol;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::int32_t client_id = DEFAULT_CLIENT_ID;
  std::int32_t ibkr_rows = DEFAULT_IBKR_ROWS;
  std::uint64_t depth = DEFAULT_DEPTH;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = default_remote_url();
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = default_quic_url();
  std::string protocol{PROTOCOL_QUIC};
  std::string tunnel_quic_url = default_quic_url();
  std::optional<std::string> tunnel_ibkr_host;
  std::string log_level{DEFAULT_LOG_LEVEL};
  std::string log_file{DEFAULT_LOG_FILE};

  // Parses the process's command line. Usage errors, --help and --version end
  // the process inside the call (status 2, 0 and 0).
  static Args parse(int argc, const char* const* argv);

  // Parses without ending the process: returns the record, or the exit status
  // and the text the parser would print (for tests and for parse()).
  struct Exit {
    int status;
    std::string out;  // for standard output
    std::string err;  // for standard error
  };
  static std::variant<Args, Exit> try_parse(int argc, const char* const* argv);

  // The command "orvane" with its options, about and version texts, bound to `values`.
  static std::unique_ptr<CLI::App> describe_command(ParsedArgs& values);
  // One declaration for each field, in field order.
  static void declare_options(CLI::App& app, ParsedArgs& values);
  // Takes the values out by field identifier; a non-optional field without a value
  // is the parser's missing-argument error.
  static std::expected<Args, std::string> from_parsed(const ParsedArgs& values);
};

// The transport in force: "direct" whenever the direct flag is on, else the protocol.
std::string effective_protocol(const Args& args);

enum class SessionKind { QuicRelay, QuicTunnel, Direct, WebSocketRelay };

// Chosen by an exact comparison, case-sensitive and untrimmed; any other value, "ws"
// among them, is the WebSocket relay.
SessionKind session_kind(std::string_view protocol);

}  // namespace orvane
