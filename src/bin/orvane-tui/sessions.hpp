#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "settings/args.hpp"
#include "tui/ui_context.hpp"

// The sessions of the session loop: each makes fresh cells and a shutdown signal, starts its
// feed and the forwarding tasks on the runtime, runs the interface on the calling (main)
// thread, then sets and releases the signal whatever the interface returned.
namespace orvane {

// QUIC (url = the QUIC URL) or WebSocket (url = the relay URL); its set-up cannot fail.
std::expected<UiOutcome, Error> run_relay_session(runtime::Runtime& runtime, SessionKind kind,
                                                  const std::string& url, const std::string& symbol,
                                                  const Args& args);

// The broker endpoint of the options, with LULD bands from the relay's band endpoint.
// `start_note` is the line that a failure to start adds to its report (an error of the
// interface gets none).
boost::asio::awaitable<std::expected<UiOutcome, Error>> run_direct_session(
    runtime::Runtime& runtime, const std::string& symbol, const Args& args,
    std::optional<std::string> start_note);

// The direct session carried over the relay's QUIC tunnel through a loopback listener.
boost::asio::awaitable<std::expected<UiOutcome, Error>> run_quic_tunnel_session(
    runtime::Runtime& runtime, const std::string& tunnel_url, const std::string& symbol,
    const Args& args, std::optional<std::string> start_note);

}  // namespace orvane
