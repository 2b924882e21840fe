/*
 * Runs a reconnecting WebSocket task that forwards a relay's LULD band messages for one symbol
 * into a channel. start_luld_client builds a LuldTask, creates the channel and spawns
 * luld_ws_task, which owns the task. reconnect_until_shutdown then calls pass() again and again.
 * Each pass either idles while the shared display flag is off, or connects, sends a subscribe text
 * and runs a receive loop through Receiver. The AfterPass value it returns picks the next step:
 * end, reconnect with the disconnect line and pause, or go straight to the next pass.
 */
#include "luld/luld_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.hpp"
#include "relay_ws/receive_link.hpp"
#include "runtime/receive_loop.hpp"
#include "runtime/reconnect.hpp"
#include "runtime/runtime.hpp"
#include "runtime/until_shutdown.hpp"
#include "text/json_text.hpp"
#include "text/url.hpp"
#include "websocket/websocket.hpp"

namespace orvane {

namespace {

using boost::asio::awaitable;
using runtime::AfterPass;
using runtime::Flow;

constexpr std::string_view RELAY_STREAM_SUFFIX = "/api/ws/l2";
constexpr std::string_view LULD_PATH = "/api/ws/luld";

// Missing members and values that are not numbers count as 0.0.
double band_value(const nlohmann::json& data, const char* name) {
  // A "data" that is not an object gives both bands as 0.0, just like missing members.
  if (!data.is_object())
    return 0.0;
  const auto member = data.find(name);
  return member != data.end() && member->is_number() ? member->get<double>() : 0.0;
}

// The bands of a parsed "Luld" message, when it has "data".
std::optional<LuldBands> bands_of(const nlohmann::json& message) {
  const auto data = message.find("data");
  if (data == message.end())
    return std::nullopt;
  return LuldBands{band_value(*data, "limit_up"), band_value(*data, "limit_down")};
}

// All state of one client lives here; the coroutine frame of luld_ws_task owns it.
struct LuldTask {
  std::string url;
  std::string symbol;
  // Shared with the display. It is read afresh on each enabled() call, so switching the display
  // off is noticed during a live connection.
  SharedFlag luld_enabled;
  SharedFlag luld_connected;
  runtime::Sender<LuldBands> bands;
  runtime::ShutdownReceiver shutdown;
  LuldTimes times;
  // Bound once at construction; logger() keeps each target's logger for the life of the process.
  spdlog::logger& log = log::logger(log::LULD);

  bool enabled() const { return luld_enabled->load(); }

  // Why a connection's receive loop was left.
  enum class Left { Ended, DisplayOff, ReceiverGone };

  // What one connection receives.
  struct Receiver {
    LuldTask& task;
    Left left = Left::Ended;

    // Returning Stop with DisplayOff ends the receive loop, so pass() sends a close and the idle
    // branch takes over.
    Flow before_wait() {
      if (task.enabled())
        return Flow::Continue;
      left = Left::DisplayOff;
      return Flow::Stop;
    }
    void failed(const Error& error) { task.log.error("LULD WS error: {}", error.message()); }
    // Binary frames carry nothing for this client and are passed over.
    awaitable<Flow> binary(const std::string&) { co_return Flow::Continue; }

    // Texts of any other type, and "Luld" texts without "data", are skipped. A failed send means
    // the channel's receiver is gone, which ends the whole task.
    awaitable<Flow> control(const ControlText& text, const std::string&) {
      if (text.type != "Luld")
        co_return Flow::Continue;
      const auto record = bands_of(text.value);
      if (!record)
        co_return Flow::Continue;
      const auto sent = co_await task.bands.send(*record);
      if (sent)
        co_return Flow::Continue;
      task.log.debug("LULD receiver dropped");
      left = Left::ReceiverGone;
      co_return Flow::Stop;
    }
  };

  // One pass; shutdown before it is seen by the caller.
  awaitable<AfterPass> pass() {
    // With the display off the flag is cleared and the pass waits idle_poll. NextPass then checks
    // the flag again, without a disconnect line.
    if (!enabled()) {
      luld_connected->store(false);
      const auto paused = co_await runtime::pause_unless_shutdown(shutdown, times.idle_poll);
      co_return paused.shutdown ? AfterPass::End : AfterPass::NextPass;
    }
    auto connecting =
        co_await runtime::unless_shutdown(shutdown, websocket::Connection::connect(url));
    // An empty result means shutdown came before the connect finished.
    if (!connecting)
      co_return AfterPass::End;
    auto& connection = *connecting;
    if (!connection) {
      // The URL carries the key appended by start_luld_client, so it is logged masked.
      log.warn("LULD WS connect failed ({}): {}", mask_api_key(url), connection.error().message());
      co_return disconnected();
    }
    // A one-object text of the shape {"action":"subscribe","symbol":...}.
    std::string subscribe = compact_json({{"action", "subscribe"}, {"symbol", symbol}});
    auto subscribed = co_await connection->send_text(std::move(subscribe));
    if (!subscribed) {
      log.warn("LULD WS subscribe send failed: {}", subscribed.error().message());
      // The pause holds the connection; no disconnect line.
      const auto paused = co_await runtime::pause_unless_shutdown(shutdown, times.reconnect_delay);
      co_return paused.shutdown ? AfterPass::End : AfterPass::NextPass;
    }
    luld_connected->store(true);
    log.info("LULD WS connected, subscribed to {}", symbol);

    Receiver receiver{.task = *this};
    relay_ws::ReceiveLink<Receiver> link{.connection = *connection, .client = receiver};
    const auto end = co_await runtime::receive_until_shutdown(shutdown, link, times.read_timeout);
    // On shutdown a close is sent and the flag cleared before ending.
    if (end == runtime::ReceiveEnd::Shutdown) {
      co_await connection->send_close();
      luld_connected->store(false);
      co_return AfterPass::End;
    }
    // With no one to take bands, reconnecting would be pointless, so the task ends.
    if (receiver.left == Left::ReceiverGone)
      co_return AfterPass::End;
    // Ended covers read failures, timeouts and the peer closing; only DisplayOff sends a close
    // from here.
    if (receiver.left == Left::DisplayOff)
      co_await connection->send_close();
    luld_connected->store(false);
    co_return disconnected();
  }

  // The line and the pause only while the display is on.
  AfterPass disconnected() const { return enabled() ? AfterPass::Reconnect : AfterPass::NextPass; }
};

// The lambdas capture the by-value task in the coroutine frame, which outlives the co_await they
// are used in.
awaitable<void> luld_ws_task(LuldTask task) {
  co_await runtime::reconnect_until_shutdown(
      task.shutdown, task.times.reconnect_delay, [&] { return task.pass(); },
      [&] { task.log.info("LULD WS disconnected, reconnecting in 5s..."); });
}

}  // namespace

std::string derive_luld_url(std::string_view relay_url) {
  // The rules look at the text before the query and fragment, which are put back after.
  const auto parts = split_url(relay_url);
  // Everything from the query on is kept as the suffix and put back after the new path.
  const std::size_t suffix_start = relay_url.size() - parts.query.size() - parts.fragment.size();
  std::string_view path = relay_url.substr(0, suffix_start);
  const std::string_view suffix = relay_url.substr(suffix_start);

  std::string out;
  if (path.ends_with(RELAY_STREAM_SUFFIX)) {
    out = path.substr(0, path.size() - RELAY_STREAM_SUFFIX.size());
    out += LULD_PATH;
  } else if (path.ends_with("/l2")) {
    out = path.substr(0, path.size() - 2);
    out += "luld";
  } else {
    while (path.ends_with('/'))
      path.remove_suffix(1);
    out = path;
    out += LULD_PATH;
  }
  out += suffix;
  return out;
}

// Reads a raw text the same way Receiver::control reads a received one.
std::optional<LuldBands> luld_bands_from(std::string_view text) {
  const auto message = read_control_text(text);
  if (!message || message->type != "Luld")
    return std::nullopt;
  return bands_of(message->value);
}

runtime::Receiver<LuldBands> start_luld_client(const boost::asio::any_io_executor& executor,
                                               std::string luld_url, std::string symbol,
                                               SharedFlag luld_connected, SharedFlag luld_enabled,
                                               const std::optional<std::string>& api_key,
                                               runtime::ShutdownReceiver shutdown,
                                               LuldTimes times) {
  // The channel holds up to LULD_CHANNEL_CAPACITY records between the task and the caller.
  auto [sender, receiver] = runtime::Channel<LuldBands>(LULD_CHANNEL_CAPACITY);
  // Spawned with runtime::log_failure as completion, so an exception escaping the task goes there
  // rather than to the caller, who has already returned.
  boost::asio::co_spawn(executor,
                        luld_ws_task(LuldTask{
                            .url = with_api_key(luld_url, api_key),
                            .symbol = std::move(symbol),
                            .luld_enabled = std::move(luld_enabled),
                            .luld_connected = std::move(luld_connected),
                            .bands = std::move(sender),
                            .shutdown = std::move(shutdown),
                            .times = times,
                        }),
                        runtime::log_failure);
  return std::move(receiver);
}

}  // namespace orvane
