#include "luld/luld_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.hpp"
#include "runtime/delivery.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/until_shutdown.hpp"
#include "text/json_text.hpp"
#include "text/url.hpp"
#include "websocket/websocket.hpp"

namespace orvane {

namespace {

using boost::asio::awaitable;
using websocket::Message;

constexpr std::string_view RELAY_STREAM_SUFFIX = "/api/ws/l2";
constexpr std::string_view LULD_PATH = "/api/ws/luld";

// Missing members and values that are not numbers count as 0.0.
double band_value(const nlohmann::json& data, const char* name) {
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

// The "type" of a JSON object message, when it is a string.
std::optional<std::string> type_of(const nlohmann::json& message) {
  if (!message.is_object())
    return std::nullopt;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string())
    return std::nullopt;
  return type->get<std::string>();
}

struct LuldTask {
  std::string url;
  std::string symbol;
  SharedFlag luld_enabled;
  SharedFlag luld_connected;
  runtime::Sender<LuldBands> bands;
  runtime::ShutdownReceiver shutdown;
  spdlog::logger& log = log::logger(log::LULD);

  bool enabled() const { return luld_enabled->load(); }

  // A pause raced against the signal; true when shutdown ended it.
  awaitable<bool> pause(std::chrono::steady_clock::duration duration) {
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime::Sleep sleep(executor, duration);
    co_return co_await runtime::shutdown_first(shutdown, sleep);
  }

  awaitable<runtime::Delivery> handle_text(websocket::Connection& connection,
                                           const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    const auto type = type_of(message);
    if (type == "Ping") {
      // Built apart from the co_await: g++ 12 fails on initializer lists inside one.
      std::string pong = compact_json({{"action", "pong"}});
      co_await connection.send_text(std::move(pong));
    } else if (type == "Luld") {
      if (auto record = bands_of(message)) {
        const auto sent = co_await bands.send(*record);
        if (!sent) {
          log.debug("LULD receiver dropped");
          co_return runtime::Delivery::ReceiverGone;
        }
      }
    }
    co_return runtime::Delivery::Delivered;
  }

  enum class Exit { LeftConnection, Ended };

  // Receives until the connection ends, the display goes off, or the task must end.
  awaitable<Exit> receive(websocket::Connection& connection) {
    for (;;) {
      if (!enabled()) {
        co_await connection.send_close();
        co_return Exit::LeftConnection;
      }
      const auto executor = co_await boost::asio::this_coro::executor;
      runtime::Sleep timeout(executor, LULD_READ_TIMEOUT);
      const auto winner =
          co_await runtime::first_ready(shutdown, connection.next_message(), timeout);
      if (winner == 0) {
        co_await shutdown.changed();
        if (shutdown.shutdown_requested()) {
          co_await connection.send_close();
          luld_connected->store(false);
          co_return Exit::Ended;
        }
        continue;
      }
      if (winner == 2)
        continue;
      auto received = connection.take_message();
      if (!received) {
        log.error("LULD WS error: {}", received.error().message());
        co_return Exit::LeftConnection;
      }
      switch (received->kind) {
        case Message::Kind::Text: {
          const auto delivery = co_await handle_text(connection, received->data);
          if (delivery == runtime::Delivery::ReceiverGone)
            co_return Exit::Ended;
          break;
        }
        case Message::Kind::Binary:
          break;
        case Message::Kind::Close:
        case Message::Kind::End:
          co_return Exit::LeftConnection;
      }
    }
  }

  // One pass; false once the task must end.
  awaitable<bool> pass() {
    if (shutdown.shutdown_requested())
      co_return false;
    if (!enabled()) {
      luld_connected->store(false);
      const bool shutting_down = co_await pause(LULD_IDLE_POLL);
      co_return !shutting_down;
    }

    const auto executor = co_await boost::asio::this_coro::executor;

    runtime::Pending<std::expected<websocket::Connection, Error>> connecting(

        executor, websocket::Connection::connect(url));
    const bool shutting_down = co_await runtime::shutdown_first(shutdown, connecting);
    if (shutting_down)
      co_return false;
    auto connection = connecting.take();
    if (!connection) {
      log.warn("LULD WS connect failed ({}): {}", mask_api_key(url), connection.error().message());
    } else {
      std::string subscribe = compact_json({{"action", "subscribe"}, {"symbol", symbol}});
      auto subscribed = co_await connection->send_text(std::move(subscribe));
      if (!subscribed) {
        log.warn("LULD WS subscribe send failed: {}", subscribed.error().message());
        const bool ended = co_await pause(LULD_RECONNECT_DELAY);
        co_return !ended;
      }
      luld_connected->store(true);
      log.info("LULD WS connected, subscribed to {}", symbol);
      const Exit exit = co_await receive(*connection);
      if (exit == Exit::Ended)
        co_return false;
      luld_connected->store(false);
    }
    if (enabled()) {
      log.info("LULD WS disconnected, reconnecting in 5s...");
      const bool ended = co_await pause(LULD_RECONNECT_DELAY);
      co_return !ended;
    }
    co_return true;
  }
};

awaitable<void> luld_ws_task(LuldTask task) {
  for (;;) {
    const bool go_on = co_await task.pass();
    if (!go_on)
      break;
  }
}

}  // namespace

std::string derive_luld_url(std::string_view relay_url) {
  const auto suffix_start = relay_url.find_first_of("?#");
  std::string_view path = relay_url.substr(0, suffix_start);
  const std::string_view suffix =
      suffix_start == std::string_view::npos ? std::string_view{} : relay_url.substr(suffix_start);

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

std::optional<LuldBands> luld_bands_from(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  return type_of(message) == "Luld" ? bands_of(message) : std::nullopt;
}

runtime::Receiver<LuldBands> start_luld_client(const boost::asio::any_io_executor& executor,
                                               std::string luld_url, std::string symbol,
                                               SharedFlag luld_connected, SharedFlag luld_enabled,
                                               const std::optional<std::string>& api_key,
                                               runtime::ShutdownReceiver shutdown) {
  auto [sender, receiver] = runtime::Channel<LuldBands>(LULD_BAND_CAPACITY);
  boost::asio::co_spawn(executor,
                        luld_ws_task(LuldTask{
                            .url = with_api_key(luld_url, api_key),
                            .symbol = std::move(symbol),
                            .luld_enabled = std::move(luld_enabled),
                            .luld_connected = std::move(luld_connected),
                            .bands = std::move(sender),
                            .shutdown = std::move(shutdown),
                        }),
                        runtime::log_failure);
  return std::move(receiver);
}

}  // namespace orvane
