#include "bin/orvane-tui/async_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.hpp"
#include "settings/args.hpp"
#include "settings/saved_settings.hpp"
#include "state/shared_state.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"
#include "tui/run_tui.hpp"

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

// The interface's input, filled from the options as the session starts.
UiContext ui_context(const Args& args, const SharedState& state) {
  return UiContext{
      .host = args.host.value_or(std::string(DEFAULT_BROKER_HOST)),
      .api_key = args.api_key.value_or(""),
      .protocol = args.protocol,
      .remote = args.remote,
      .quic_url = args.quic_url,
      .book = state.book,
      .pressure = state.pressure,
      .display_depth = state.display_depth,
      .connected = state.connected,
      .trades = state.trades,
      .volume = state.volume,
      .vwap = state.vwap,
      .contract = state.contract,
      .limit_up = state.limit_up,
      .limit_down = state.limit_down,
      .luld_connected = state.luld_connected,
      .luld_enabled = state.luld_enabled,
      .show_chart = state.show_chart,
      .price_history = state.price_history,
      .depth_status = state.depth_status,
      // A negative row count becomes a bound above any depth.
      .max_depth = static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows)),
      .port = args.port.value_or(DEFAULT_BROKER_PORT),
  };
}

// Until the feeds exist, every session has fresh cells and no feed: `connected` stays
// false and nothing writes the market data.
std::expected<UiOutcome, Error> run_session(const std::string& symbol, const Args& args) {
  SharedState state = new_shared_state(symbol, args);
  state.connected = make_flag(false);
  return run_tui(ui_context(args, state));
}

// Runs sessions until the user quits or the interface fails.
std::expected<void, Error> session_loop(std::string symbol, Args& args) {
  auto& log = log::logger(log::ORVANE_TUI);
  for (;;) {
    auto outcome = run_session(symbol, args);
    if (!outcome)
      return std::unexpected(std::move(outcome.error()));
    if (std::holds_alternative<UiOutcome::Quit>(outcome->value))
      return {};
    if (auto* next = std::get_if<UiOutcome::SwitchSymbol>(&outcome->value)) {
      log.info("Switching symbol: {} -> {}", symbol, next->symbol);
      symbol = std::move(next->symbol);
      continue;
    }
    apply_settings(load_settings(), args);
    const std::string protocol = args.direct ? std::string(PROTOCOL_DIRECT) : args.protocol;
    log.info("Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})", protocol,
             mask_api_key(args.remote), mask_api_key(args.quic_url),
             mask_api_key(args.tunnel_quic_url));
  }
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

  // The feeds that will run on the runtime are not built yet.
  (void)runtime;
  co_return session_loop(symbol, args);
}

}  // namespace orvane
