#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace CLI {
class App;
}

namespace orvane {

// The parsed command line. Field order is the declaration order of the options.
struct Args {
  std::optional<std::string> symbol;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::uint64_t depth = 10;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url;
  std::string protocol = "quic";
  std::string tunnel_quic_url;
  std::optional<std::string> tunnel_ibkr_host;
  std::string log_level = "info";
  std::string log_file = "/tmp/orvane-tui.log";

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
};

// The relay's URLs as built into the program (the host is a build setting).
std::string default_remote_url();
std::string default_quic_url();

// The protocol values that select a transport, compared exactly; any other
// value selects the WebSocket relay.
inline constexpr std::string_view PROTOCOL_QUIC = "quic";
inline constexpr std::string_view PROTOCOL_QUIC_TUNNEL = "quic-tunnel";
inline constexpr std::string_view PROTOCOL_DIRECT = "direct";

inline constexpr const char* PROGRAM_VERSION = "0.5.36 (3708fd80)";

}  // namespace orvane
