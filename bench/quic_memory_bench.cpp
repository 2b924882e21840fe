// Memory of one long-lived connection while the relay opens one stream per envelope:
// resident set size after every 10,000 streams, read and released by the client.
// Needs the relay simulator; run by hand:
//   build/release/bench/orvane-bench --benchmark_filter=PeerStreamMemory
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <string>

#include "peers/relay_sim.hpp"
#include "quic/quic.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvane;

// Scans /proc/self/status one whitespace-separated word at a time and returns the number after
// "VmRSS:", which Linux reports in kB. Returns 0 if the file cannot be read or has no such key.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return 0;
}

// With 100,000 streams and a sample every 10,000, the counters hold 11 points, from stream 0 to
// stream 100,000.
constexpr int STREAMS = 100'000;
constexpr int SAMPLE_EVERY = 10'000;

asio::awaitable<std::string> read_streams(asio::any_io_executor executor, std::uint16_t port,
                                          benchmark::State& state) {
  auto endpoint = quic::Endpoint::bind(executor, quic::ANY_IPV4, "quillmere-l2");
  if (!endpoint)
    co_return endpoint.error().message();
  auto connection =
      co_await endpoint->connect({asio::ip::make_address("127.0.0.1"), port}, "127.0.0.1");
  if (!connection)
    co_return connection.error().message();
  // The bidirectional control stream carries newline-separated JSON commands. Envelopes arrive
  // afterwards on unidirectional streams the relay opens.
  auto control = co_await connection->open_bidi();
  if (!control)
    co_return control.error().message();
  const std::string lines =
      "{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n";
  co_await control->send.write_all(
      {reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()});
  // The bound is inclusive so a final sample is taken after the last stream; the break stops it
  // from accepting stream 100,001.
  for (int i = 0; i <= STREAMS; ++i) {
    if (i % SAMPLE_EVERY == 0)
      state.counters[fmt::format("rss_kib_{:06}", i)] = static_cast<double>(resident_kib());
    if (i == STREAMS)
      break;
    auto stream = co_await connection->accept_uni();
    if (!stream)
      co_return stream.error().message();
    std::array<std::uint8_t, 4> prefix{};
    if (auto read = co_await stream->read_exact(prefix); !read)
      co_return read.error().message();
    // Bytes 2 and 3 of the prefix form a big-endian 16-bit payload length: 0x01, 0x2C gives 300
    // bytes. Bytes 0 and 1 are read but not used.
    std::vector<std::uint8_t> payload((std::size_t{prefix[2]} << 8) | prefix[3]);
    if (auto read = co_await stream->read_exact(payload); !read)
      co_return read.error().message();
    // To the FIN, so that the release never stops a stream the simulator is finishing.
    std::array<std::uint8_t, 1> rest{};
    // A read of zero bytes means the stream reached FIN; any byte beyond the stated length fails
    // the run.
    if (auto end = co_await stream->read_some(rest); !end || *end != 0)
      co_return "stream longer than its length";
  }
  co_await connection->close(0, "shutdown");
  // An empty string means success; PeerStreamMemory treats any other text as the error message.
  co_return std::string();
}

void PeerStreamMemory(benchmark::State& state) {
  // The scenario repeats one depth-envelope stream step STREAMS times. The doubled braces are fmt
  // escapes for literal braces.
  testing::RelaySim sim(
      {.scenario = fmt::format(
           R"({{"quic": [{{"steps": [{{"repeat": {}, "steps": [{{"stream": {{"type": "depth",
                             "symbol": "ABAT", "position": 0, "operation": 1, "side": "bid", "price": 3.41,
                             "size": 100, "exchange": "ARCA"}}}}]}}]}}]}})",
           STREAMS)});
  // For this scope SSL_CERT_FILE points at the test CA, which the client uses to verify the
  // simulator's certificate.
  testing::ScopedEnv trust("SSL_CERT_FILE", testing::test_ca_file().string());
  auto runtime = runtime::Runtime::build();
  for (auto _ : state) {
    // block_on drives the coroutine to completion on the runtime and hands back its string.
    const auto failure = runtime->block_on(asio::co_spawn(
        runtime->executor(), read_streams(runtime->executor(), sim.quic_port(), state),
        asio::use_awaitable));
    if (!failure.empty())
      state.SkipWithError(failure.c_str());
  }
}
// One iteration, because a single run opens 100,000 streams; the RSS counters, not the timing, are
// the result.
BENCHMARK(PeerStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
