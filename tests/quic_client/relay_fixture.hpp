#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "feed/feed_channels.hpp"
#include "peers/relay_sim.hpp"
#include "quic_client/relay_client.hpp"
#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view TARGET = "orvane::quic_client";
// Shorter than the real delay, so that reconnects do not keep the tests waiting.
inline constexpr auto RECONNECT_DELAY = 500ms;

// A depth envelope as the simulator writes it; without seq it numbers it itself.
inline json depth_envelope(std::string symbol, int position,
                           std::optional<std::uint64_t> seq = {}) {
  json envelope = json::object();
  if (seq)
    envelope["seq"] = *seq;
  envelope.update(json{{"type", "depth"},
                       {"symbol", std::move(symbol)},
                       {"position", position},
                       {"operation", 0},
                       {"side", "bid"},
                       {"price", 10.5},
                       {"size", 100},
                       {"exchange", "ARCA"}});
  return envelope;
}

// A scenario whose first QUIC connection runs `steps` (and later ones the default script).
inline std::string steps_scenario(json steps, json first = json::object()) {
  first["steps"] = std::move(steps);
  return json{{"quic", json::array({first, json::object()})}}.dump();
}

// What the next receive on a channel brought within a deadline.
template <class T>
struct Received {
  bool timed_out = false;
  std::optional<T> record;  // empty and not timed out: the channel ended
};

// One relay client started against a simulator, with the session's signal and a trust
// store holding the test CA.
class RelayClientTest : public ::testing::Test {
 protected:
  FeedChannels start(const std::string& url, const std::string& symbol,
                     std::optional<std::string> api_key = std::nullopt, bool luld = false) {
    return start_quic_relay(runtime.executor(), url, symbol, std::move(api_key), luld,
                            signal->subscribe(), resolve_with_system,
                            QuicRelayTimes{.reconnect_delay = RECONNECT_DELAY});
  }

  template <class T>
  Received<T> next(runtime::Receiver<T>& receiver, std::chrono::milliseconds within = 10s) {
    return runtime::testing::on_pool(
        runtime,
        [](runtime::Receiver<T>& rx,
           std::chrono::milliseconds wait) -> boost::asio::awaitable<Received<T>> {
          runtime::Sleep deadline(co_await boost::asio::this_coro::executor, wait);
          const auto first = co_await runtime::first_ready(rx, deadline);
          if (first == 1)
            co_return Received<T>{.timed_out = true, .record = std::nullopt};
          auto record = co_await rx.receive();
          co_return Received<T>{.timed_out = false, .record = std::move(record)};
        }(receiver, within));
  }

  // Raises the signal and waits until the task has dropped its senders.
  bool shut_down(FeedChannels& feed) {
    signal->set(true);
    return ends(feed.depth_rx);
  }

  // Whether the channel ends within the deadline, dropping what is still queued.
  template <class T>
  bool ends(runtime::Receiver<T>& receiver, std::chrono::milliseconds within = 10s) {
    for (;;) {
      auto got = next(receiver, within);
      if (got.timed_out)
        return false;
      if (!got.record)
        return true;
    }
  }

  ScopedEnv trust{"SSL_CERT_FILE", test_ca_file().string()};
  runtime::Runtime runtime = runtime::testing::build_runtime();
  std::optional<runtime::ShutdownSignal> signal{std::in_place};
  LogCapture log;
};

}  // namespace orvane::testing
