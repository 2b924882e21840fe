#include "bin/orvane-tui/async_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bin/orvane-tui/sessions.hpp"
#include "ibkr/connection.hpp"
#include "log/log.hpp"
#include "settings/apply_settings.hpp"
#include "settings/args.hpp"
#include "settings/saved_settings.hpp"
#include "settings/saved_values_note.hpp"
#include "state/shared_state.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace orvane {

namespace {

// The one line per run that names the transport; URLs are logged masked.
std::string mode_line(SessionKind kind, const Args& args) {
  switch (kind) {
    case SessionKind::QuicRelay:
      return fmt::format("QUIC relay mode: {}", mask_api_key(args.quic_url));
    case SessionKind::QuicTunnel:
      return fmt::format("QUIC tunnel mode: {} -> {}", mask_api_key(args.tunnel_quic_url),
                         args.tunnel_ibkr_host.value_or("(not set)"));
    case SessionKind::Direct:
      return fmt::format("Direct IBKR mode: {} (client_id={})",
                         ibkr::broker_address(args.host, args.port), args.client_id);
    case SessionKind::WebSocketRelay:
      break;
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

// The line that a session's failure to start adds to its report when values it used came
// from the settings file.
std::optional<std::string> start_note(const SavedSettings& saved, SessionKind kind) {
  const auto path = settings_path();
  if (!path)
    return std::nullopt;
  return saved_values_note(saved, kind, *path);
}

// One session of the kind the effective protocol chooses. `saved` holds what the settings
// file has laid over `args` so far.
boost::asio::awaitable<std::expected<UiOutcome, Error>> run_session(runtime::Runtime& runtime,
                                                                    const std::string& symbol,
                                                                    const Args& args,
                                                                    const SavedSettings& saved) {
  // The session's tasks share one worker: its records never wake another thread.
  const auto lane = runtime.pin_lane();
  const std::string protocol = effective_protocol(args);
  switch (const SessionKind kind = session_kind(protocol)) {
    case SessionKind::QuicRelay:
      co_return run_relay_session(runtime, kind, args.quic_url, symbol, args);
    case SessionKind::WebSocketRelay:
      co_return run_relay_session(runtime, kind, args.remote, symbol, args);
    case SessionKind::Direct:
      co_return co_await run_direct_session(runtime, symbol, args, start_note(saved, kind));
    case SessionKind::QuicTunnel:
      co_return co_await run_quic_tunnel_session(runtime, args.tunnel_quic_url, symbol, args,
                                                 start_note(saved, kind));
  }
  co_return std::unexpected(Error("unknown session kind"));
}

// Runs sessions until the user quits, a signal ends the program, the interface fails or a
// session cannot start. `saved` holds what the settings file has laid over `args` so far.
boost::asio::awaitable<std::expected<ProgramEnd, Error>> session_loop(runtime::Runtime& runtime,
                                                                      std::string symbol,
                                                                      Args& args,
                                                                      SavedSettings saved) {
  auto& log = log::logger(log::ORVANE_TUI);
  for (;;) {
    auto outcome = co_await run_session(runtime, symbol, args, saved);
    if (!outcome)
      co_return std::unexpected(std::move(outcome.error()));
    if (std::holds_alternative<UiOutcome::Quit>(outcome->value))
      co_return ProgramEnd{};
    if (auto* ended = std::get_if<UiOutcome::EndedBySignal>(&outcome->value))
      co_return ProgramEnd{ended->number};
    if (auto* next = std::get_if<UiOutcome::SwitchSymbol>(&outcome->value)) {
      log.info("Switching symbol: {} -> {}", symbol, next->symbol);
      symbol = std::move(next->symbol);
      continue;
    }
    const SavedSettings loaded = load_settings();
    apply_settings(loaded, args);
    lay_over(loaded, saved);
    log.info("Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})",
             effective_protocol(args), mask_api_key(args.remote), mask_api_key(args.quic_url),
             mask_api_key(args.tunnel_quic_url));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<ProgramEnd, Error>> async_main(runtime::Runtime& runtime,
                                                                    int argc,
                                                                    const char* const* argv) {
  Args args = Args::parse(argc, argv);
  const SavedSettings saved = load_settings();
  apply_settings(saved, args);

  if (!args.symbol)
    co_return std::unexpected(Error("Symbol is required. Usage: orvane-tui ABAT"));
  const std::string symbol = to_upper_unicode(*args.symbol);

  if (auto logging = set_up_logging(args); !logging)
    co_return std::unexpected(std::move(logging.error()));

  log::logger(log::ORVANE_TUI).info("{}", mode_line(session_kind(effective_protocol(args)), args));
  co_return co_await session_loop(runtime, symbol, args, saved);
}

}  // namespace orvane
