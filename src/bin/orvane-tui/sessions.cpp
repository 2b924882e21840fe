#include "bin/orvane-tui/sessions.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ibkr/connection.hpp"
#include "ibkr_client/broker_feed.hpp"
#include "log/log.hpp"
#include "luld/luld_client.hpp"
#include "quic_client/relay_client.hpp"
#include "runtime/shutdown_signal.hpp"
#include "settings/saved_settings.hpp"
#include "state/forwarding.hpp"
#include "state/shared_state.hpp"
#include "text/url.hpp"
#include "tui/run_tui.hpp"
#include "tunnel_client/tunnel_client.hpp"
#include "ws_client/ws_relay.hpp"

namespace orvane {

namespace {

// Tells every task of the session to stop: true if anyone still listens, then the sending
// end goes, which wakes the waiting receivers once more.
void shut_down(std::optional<runtime::ShutdownSignal>& signal) {
  signal->set(true);
  signal.reset();
}

// The market-data forwarding tasks that every session has.
template <class Feed>
void spawn_market_forwarding(runtime::Runtime& runtime, Feed& feed, const SharedState& state) {
  runtime.spawn_detached(forward_depth_updates(std::move(feed.depth_rx), state.book));
  runtime.spawn_detached(
      forward_trades(std::move(feed.trades_rx), state.price_history, state.trades));
  runtime.spawn_detached(forward_volume_vwap(std::move(feed.volume_rx), state.volume, state.vwap));
  runtime.spawn_detached(forward_contract_info(std::move(feed.contract_rx), state.contract));
}

DisplayDefaults display_defaults(const Args& args) {
  return DisplayDefaults{
      .depth = args.depth, .chart = args.chart, .luld_enabled = args.luld_enabled};
}

// The broker of --host and --port.
ibkr::BrokerTarget broker_target(const Args& args) {
  return ibkr::BrokerTarget{.address = ibkr::broker_address(args.host, args.port),
                            .client_id = args.client_id,
                            .rows = args.ibkr_rows};
}

// Every saved value as the options hold it: the protocol in force, so that saving the form
// unchanged reloads the same kind of session ("direct" under --direct, whatever --protocol
// says), the broker host and port or their defaults.
SavedSettings settings_in_force(const Args& args) {
  return SavedSettings{
      .host = args.host.value_or(std::string(ibkr::DEFAULT_BROKER_HOST)),
      .port = args.port.value_or(ibkr::DEFAULT_BROKER_PORT),
      .api_key = args.api_key,
      .protocol = effective_protocol(args),
      .remote = args.remote,
      .quic_url = args.quic_url,
      .depth = args.depth,
      .tunnel_quic_url = args.tunnel_quic_url,
      .tunnel_ibkr_host = args.tunnel_ibkr_host,
  };
}

// The interface's context from the options as they stand when the session starts (never
// from what the session derives, such as a tunnel's listener), with --ibkr-rows as the
// bound of the display depth (negative: none).
UiContext ui_context_from(const Args& args, SharedState state) {
  return UiContext{
      .state = std::move(state),
      .settings = settings_in_force(args),
      .max_depth = static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows)),
  };
}

// Through the tunnel, the broker sees only a reset or a closed connection when the tunnel
// could not carry it; the tunnel's failure is the cause, under the broker's own error
// (whose text is the whole of it: the TWS client's errors carry no causes). The broker's
// attempts come one after another, so the tunnel's latest carried connection is the
// attempt that gave this error.
Error with_tunnel_cause(Error broker, const TunnelFailures* tunnel) {
  if (!tunnel)
    return broker;
  auto failure = tunnel->latest();
  if (!failure)
    return broker;
  return Error::wrap(broker.message(), std::move(*failure));
}

// A session that could not start, with the line that points at where its values came from.
Error start_failure(Error error, const std::optional<std::string>& note) {
  if (!note)
    return error;
  return std::move(error).with_note(*note);
}

// The broker session on `target` (the options' broker, or the tunnel's listener); the
// interface and the band client take `args`. `tunnel` is what carries it, if anything does.
boost::asio::awaitable<std::expected<UiOutcome, Error>> run_broker_session(
    runtime::Runtime& runtime, const std::string& symbol, const Args& args,
    const ibkr::BrokerTarget& target, std::optional<runtime::ShutdownSignal> signal,
    std::optional<std::string> start_note, std::shared_ptr<const TunnelFailures> tunnel = nullptr) {
  SharedState state = new_shared_state(symbol, display_defaults(args));
  auto feed = co_await ibkr_client::start_broker_feed(runtime, symbol, target, signal->subscribe());
  if (!feed) {
    signal.reset();  // released without true: tasks already started still treat it as shutdown
    co_return std::unexpected(
        start_failure(with_tunnel_cause(std::move(feed.error()), tunnel.get()), start_note));
  }
  spawn_market_forwarding(runtime, *feed, state);
  auto bands = start_luld_client(runtime.executor(), derive_luld_url(args.remote), symbol,
                                 state.luld_connected, state.luld_enabled, args.api_key,
                                 signal->subscribe());
  runtime.spawn_detached(forward_luld_bands(std::move(bands), state.limit_up, state.limit_down));
  state.connected = feed->alive;

  auto outcome = run_tui(ui_context_from(args, state));
  shut_down(signal);
  co_return outcome;
}

}  // namespace

std::expected<UiOutcome, Error> run_relay_session(runtime::Runtime& runtime, SessionKind kind,
                                                  const std::string& url, const std::string& symbol,
                                                  const Args& args) {
  SharedState state = new_shared_state(symbol, display_defaults(args));
  std::optional<runtime::ShutdownSignal> signal(std::in_place);
  FeedChannels feed = kind == SessionKind::QuicRelay
                          ? start_quic_relay(runtime.executor(), url, symbol, args.api_key,
                                             args.luld_enabled, signal->subscribe())
                          : start_ws_relay(runtime.executor(), url, symbol, args.api_key,
                                           args.luld_enabled, signal->subscribe());
  spawn_market_forwarding(runtime, feed, state);
  runtime.spawn_detached(forward_depth_status(std::move(feed.depth_status_rx), state.depth_status));
  runtime.spawn_detached(forward_relay_luld_bands(std::move(feed.luld_rx), state.luld_connected,
                                                  state.limit_up, state.limit_down,
                                                  feed.connected));
  state.connected = feed.connected;

  auto outcome = run_tui(ui_context_from(args, state));
  shut_down(signal);
  return outcome;
}

boost::asio::awaitable<std::expected<UiOutcome, Error>> run_direct_session(
    runtime::Runtime& runtime, const std::string& symbol, const Args& args,
    std::optional<std::string> start_note) {
  const ibkr::BrokerTarget target = broker_target(args);
  co_return co_await run_broker_session(runtime, symbol, args, target,
                                        std::optional<runtime::ShutdownSignal>(std::in_place),
                                        std::move(start_note));
}

boost::asio::awaitable<std::expected<UiOutcome, Error>> run_quic_tunnel_session(
    runtime::Runtime& runtime, const std::string& tunnel_url, const std::string& symbol,
    const Args& args, std::optional<std::string> start_note) {
  if (!args.tunnel_ibkr_host) {
    co_return std::unexpected(
        start_failure(Error("--tunnel-ibkr-host is required for quic-tunnel mode"), start_note));
  }
  if (!args.api_key) {
    co_return std::unexpected(
        start_failure(Error("--api-key is required for quic-tunnel mode"), start_note));
  }

  std::optional<runtime::ShutdownSignal> signal(std::in_place);
  auto failures = std::make_shared<TunnelFailures>();
  auto listener = start_tunnel(runtime, TunnelConfig{.quic_url = tunnel_url,
                                                     .api_key = *args.api_key,
                                                     .service = std::string(TUNNEL_SERVICE),
                                                     .shutdown = signal->subscribe(),
                                                     .failures = failures});
  if (!listener)
    co_return std::unexpected(start_failure(listener.error(), start_note));
  log::logger(log::ORVANE_TUI)
      .info("Tunnel started: 127.0.0.1:{} -> {} -> {}", listener->port(), mask_api_key(tunnel_url),
            *args.tunnel_ibkr_host);

  ibkr::BrokerTarget target = broker_target(args);
  target.address = ibkr::broker_address(listener->address().to_string(), listener->port());
  co_return co_await run_broker_session(runtime, symbol, args, target, std::move(signal),
                                        std::move(start_note), std::move(failures));
}

}  // namespace orvane
