#include "bin/orvane-tui/async_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.hpp"
#include "settings/args.hpp"
#include "settings/saved_settings.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace orvane {

namespace {

// The one line per run that names the transport; URLs are logged masked.
std::string mode_line(const std::string& protocol, const Args& args) {
  if (protocol == "quic")
    return fmt::format("QUIC relay mode: {}", mask_api_key(args.quic_url));
  if (protocol == PROTOCOL_QUIC_TUNNEL) {
    return fmt::format("QUIC tunnel mode: {} -> {}", mask_api_key(args.tunnel_quic_url),
                       args.tunnel_ibkr_host.value_or("(not set)"));
  }
  if (protocol == PROTOCOL_DIRECT) {
    return fmt::format("Direct IBKR mode: {}:{} (client_id={})",
                       args.host.value_or(std::string(DEFAULT_BROKER_HOST)),
                       args.port.value_or(DEFAULT_BROKER_PORT), args.client_id);
  }
  return fmt::format("WebSocket relay mode: {}", mask_api_key(args.remote));
}

// Log file, filter and writer; nothing can be logged before this succeeds.
std::expected<void, Error> set_up_logging(const Args& args) {
  auto file = log::create_log_file(args.log_file);
  if (!file)
    return std::unexpected(file.error());

  const std::string directive_text = fmt::format("{}={}", log::PROGRAM_PREFIX, args.log_level);
  const char* env = std::getenv(log::FILTER_ENV);
  auto filter = log::Filter::from_entries(
      env ? env : "", [](std::string_view entry, std::string_view reason) {
        fmt::print(stderr, "ignoring `{}`: {}\n", entry, reason);
      });
  auto directive = log::parse_directive(directive_text);
  if (!directive)
    return std::unexpected(Error(directive.error()));
  filter.add(std::move(*directive));
  log::install(std::move(filter), std::move(*file));
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> async_main(runtime::Runtime& runtime, int argc,
                                                              const char* const* argv) {
  Args args = Args::parse(argc, argv);
  apply_settings(load_settings(), args);

  if (!args.symbol)
    co_return std::unexpected(Error("Symbol is required. Usage: orvane-tui ABAT"));
  const std::string symbol = to_upper_unicode(*args.symbol);

  if (auto logging = set_up_logging(args); !logging)
    co_return logging;

  const std::string protocol = args.direct ? std::string(PROTOCOL_DIRECT) : args.protocol;
  log::logger(log::ORVANE_TUI).info("{}", mode_line(protocol, args));

  // The session loop is not built yet: start-up ends here.
  (void)runtime;
  (void)symbol;
  co_return std::expected<void, Error>{};
}

}  // namespace orvane
