// Throughput of the relay clients, run by hand (not in CI):
//   build/release/bench/orvane-relay-throughput [envelopes per run, default 1000000]
// For each framing (QUIC datagrams, QUIC streams, WebSocket binary messages) the relay
// simulator floods depth envelopes as fast as it can into our client, whose depth consumer
// applies them to an OrderBook; then the simulator's reference client (quic-go or
// gorilla/websocket, both with msgpack v5) takes the same flood. One JSON line per run,
// then a summary.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "book/order_book.hpp"
#include "peers/relay_sim.hpp"
#include "quic_client/relay_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"
#include "ws_client/ws_relay.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::testing::RelaySim;
using Clock = std::chrono::steady_clock;

// The run ends this long after the last envelope, as the reference client's -idle does.
constexpr auto IDLE_END = 1s;
constexpr auto FIRST_ENVELOPE_WAIT = 30s;
constexpr auto WATCH_EVERY = 100ms;
constexpr std::size_t RSS_SAMPLE_EVERY = 10'000;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  return -1;
}

struct Run {
  std::size_t envelopes = 0;
  double seconds = 0;
  std::size_t book_rows = 0;
  long rss_first_kb = 0;  // after the first RSS_SAMPLE_EVERY envelopes
  long rss_last_kb = 0;
  double cpu_seconds = 0;  // of the whole process: client task, QUIC layer, consumer

  double per_second() const { return seconds > 0 ? envelopes / seconds : 0; }
};

// What the consumer has done, for the idle watch beside it on the same worker.
struct Progress {
  std::size_t envelopes = 0;
  Clock::time_point last{};
  bool done = false;
};

// The consumer waits on its channel alone, as the viewer's forwarding task does; the run
// ends when it has all the envelopes or the channel ends.
boost::asio::awaitable<Run> consume(orvane::runtime::Receiver<orvane::DepthRecord>& depth,
                                    std::size_t expected, Progress& progress) {
  orvane::OrderBook book("FLOOD");
  Run run;
  Clock::time_point first;
  while (run.envelopes < expected) {
    auto record = co_await depth.receive();
    if (!record)
      break;
    auto* update = std::get_if<orvane::DepthUpdate>(&*record);
    if (!update)
      continue;  // the reset that opens the connection's records
    progress.last = Clock::now();
    if (run.envelopes == 0)
      first = progress.last;
    book.apply(std::move(*update));
    progress.envelopes = ++run.envelopes;
    if (run.envelopes % RSS_SAMPLE_EVERY == 0) {
      run.rss_last_kb = rss_kb();
      if (run.envelopes == RSS_SAMPLE_EVERY)
        run.rss_first_kb = run.rss_last_kb;
    }
  }
  progress.done = true;
  run.seconds = std::chrono::duration<double>(progress.last - first).count();
  run.book_rows = book.bids().size() + book.asks().size();
  co_return run;
}

// Stops the client, and so ends the consumer's channel, once no envelope came for IDLE_END
// (as the reference client's -idle does) or none at all within FIRST_ENVELOPE_WAIT. It
// looks a few times a second: a deadline raced against every receive would cost the
// consumer a timer update for each envelope.
boost::asio::awaitable<void> watch_idle(const Progress& progress,
                                        orvane::runtime::ShutdownSignal& client_shutdown) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto started = Clock::now();
  while (!progress.done) {
    orvane::runtime::Sleep tick(executor, WATCH_EVERY);
    co_await tick.async_wait_ready(boost::asio::use_awaitable);
    const auto now = Clock::now();
    const bool idle = progress.envelopes == 0 ? now - started >= FIRST_ENVELOPE_WAIT
                                              : now - progress.last >= IDLE_END;
    if (idle && !progress.done) {
      client_shutdown.set(true);
      co_return;
    }
  }
}

boost::asio::awaitable<Run> consume_until_idle(
    orvane::runtime::Receiver<orvane::DepthRecord>& depth, std::size_t expected,
    orvane::runtime::ShutdownSignal& client_shutdown) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  Progress progress;
  Run run = co_await (consume(depth, expected, progress) && watch_idle(progress, client_shutdown));
  co_return run;
}

constexpr std::string_view WEBSOCKET = "ws";

RelaySim flood(std::size_t count, const std::string& framing) {
  const bool websocket = framing == WEBSOCKET;
  return RelaySim({.quic = !websocket,
                   .wss = websocket,
                   .mode = "flood",
                   .extra_args = {"-flood-count", std::to_string(count), "-flood-framing",
                                  websocket ? "datagram" : framing}});
}

Run run_ours(orvane::runtime::Runtime& runtime, std::size_t count, const std::string& framing) {
  auto sim = flood(count, framing);
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  orvane::runtime::ShutdownSignal signal;
  // As the viewer's sessions do: the client and its consumer on one worker.
  const auto lane = runtime.pin_lane();
  auto feed = framing == WEBSOCKET
                  ? orvane::start_ws_relay(runtime.executor(), sim.wss_url(), "FLOOD", std::nullopt,
                                           false, signal.subscribe())
                  : orvane::start_quic_relay(runtime.executor(), sim.quic_url(), "FLOOD",
                                             std::nullopt, false, signal.subscribe());
  auto run = runtime.block_on(
      boost::asio::co_spawn(runtime.executor(), consume_until_idle(feed.depth_rx, count, signal),
                            boost::asio::use_awaitable));
  signal.set(true);
  run.cpu_seconds = cpu_seconds(RUSAGE_SELF) - cpu_before;
  return run;
}

nlohmann::json run_reference(std::size_t count, const std::string& framing) {
  auto sim = flood(count, framing);
  const bool websocket = framing == WEBSOCKET;
  const auto command = fmt::format("{} {} -url {} -ca {} -count {} -idle 1s -timeout 5m",
                                   ORVANE_RELAY_SIM_BINARY, websocket ? "ws-client" : "quic-client",
                                   websocket ? sim.wss_url() : sim.quic_url(),
                                   orvane::testing::test_ca_file().string(), count);
  // The simulator is waited for only later, so the children's time is the client's.
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string output;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
    output += buffer;
  pipe.reset();
  auto result = nlohmann::json::parse(output, nullptr, false);
  if (result.is_object())
    result["cpu_seconds"] = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  orvane::testing::ScopedEnv trust("SSL_CERT_FILE", orvane::testing::test_ca_file().string());
  auto runtime = orvane::runtime::Runtime::build();
  if (!runtime) {
    std::cerr << runtime.error().message() << '\n';
    return 1;
  }
  for (const std::string framing : {"datagram", "stream", "ws"}) {
    // A second argument runs that framing alone.
    if (argc > 2 && framing != argv[2])
      continue;
    const auto ours = run_ours(*runtime, count, framing);
    const auto reference = run_reference(count, framing);
    const double reference_rate = reference.value("per_second", 0.0);
    const double loss = 1.0 - static_cast<double>(ours.envelopes) / static_cast<double>(count);
    std::cout << nlohmann::json{{"client", "orvane"},
                                {"framing", framing},
                                {"envelopes", ours.envelopes},
                                {"seconds", ours.seconds},
                                {"per_second", ours.per_second()},
                                {"loss", loss},
                                {"book_rows", ours.book_rows},
                                {"rss_kb_after_10k", ours.rss_first_kb},
                                {"rss_kb_at_end", ours.rss_last_kb},
                                {"cpu_seconds", ours.cpu_seconds}}
                     .dump()
              << '\n'
              << reference.dump() << '\n'
              << fmt::format(
                     "{}: ours {:.0f}/s, reference {:.0f}/s, ratio {:.2f}, loss {:.3f}%; "
                     "per CPU second: ours {:.0f}, reference {:.0f}\n",
                     framing, ours.per_second(), reference_rate,
                     reference_rate > 0 ? ours.per_second() / reference_rate : 0.0, 100 * loss,
                     ours.envelopes / ours.cpu_seconds,
                     reference.value("envelopes", 0.0) / reference.value("cpu_seconds", 1.0));
  }
  return 0;
}
