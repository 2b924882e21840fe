#include "quic/quic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "peers/relay_sim.hpp"
#include "runtime/pending.hpp"
#include "runtime/race.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing.hpp"

namespace orvane::quic {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::udp;
using orvane::testing::RelaySim;
using orvane::testing::ScopedEnv;
using orvane::testing::SimCertificate;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

constexpr std::string_view RELAY_ALPN = "quillmere-l2";
constexpr std::string_view TUNNEL_ALPN = "quillmere-tunnel";
constexpr std::string_view AUTH_LINE = "{\"action\":\"auth\",\"api_key\":\"\"}\n";
constexpr std::string_view SUBSCRIBE_LINE = "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n";

udp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string error_text(const auto& result) {
  return result ? "" : result.error().message();
}

awaitable<std::string> read_line(RecvStream& stream) {
  std::string line;
  for (;;) {
    auto byte = co_await stream.read_byte();
    if (!byte)
      co_return "read failed: " + byte.error().message();
    if (*byte == '\n')
      co_return line;
    line.push_back(static_cast<char>(*byte));
  }
}

// A connection to the simulator, authenticated and subscribed, with its control stream.
struct Session {
  Connection connection;
  BidiStream control;
};

awaitable<std::expected<Session, Error>> subscribe(const RelaySim& sim,
                                                   boost::asio::any_io_executor executor) {
  auto endpoint = Endpoint::bind(executor, ANY_IPV4, RELAY_ALPN);
  if (!endpoint)
    co_return std::unexpected(endpoint.error());
  auto connection = co_await endpoint->connect(loopback(sim.quic_port()), "127.0.0.1");
  if (!connection)
    co_return std::unexpected(connection.error());
  auto control = co_await connection->open_bidi();
  if (!control)
    co_return std::unexpected(control.error());
  if (auto written = co_await control->send.write_all(bytes(AUTH_LINE)); !written)
    co_return std::unexpected(written.error());
  const std::string reply = co_await read_line(control->recv);
  if (reply.find("\"ok\"") == std::string::npos)
    co_return std::unexpected(Error("auth reply: " + reply));
  if (auto written = co_await control->send.write_all(bytes(SUBSCRIBE_LINE)); !written)
    co_return std::unexpected(written.error());
  co_return Session{std::move(*connection), std::move(*control)};
}

// The length prefix and payload of one relay stream.
awaitable<std::expected<std::vector<std::uint8_t>, Error>> read_framed(RecvStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = co_await stream.read_exact(prefix); !read)
    co_return std::unexpected(read.error());
  std::vector<std::uint8_t> payload((std::size_t{prefix[0]} << 24) |
                                    (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) |
                                    prefix[3]);
  if (auto read = co_await stream.read_exact(payload); !read)
    co_return std::unexpected(read.error());
  co_return payload;
}

awaitable<bool> read_to_end(RecvStream& stream) {
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    auto got = co_await stream.read_some(buffer);
    if (!got)
      co_return false;
    if (*got == 0)
      co_return true;
  }
}

std::string hex_of(std::size_t count, std::uint8_t byte) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    hex.push_back(DIGITS[byte >> 4]);
    hex.push_back(DIGITS[byte & 0xf]);
  }
  return hex;
}

const nlohmann::json* closed_event(const RelaySim& sim) {
  static thread_local nlohmann::json fields;
  for (const auto& e : sim.events()) {
    if (e.endpoint == "quic" && e.event == "closed") {
      fields = e.fields;
      return &fields;
    }
  }
  return nullptr;
}

constexpr const char* DEPTH =
    R"({"type": "depth", "symbol": "ABAT", "position": 0, "operation": 0, "side": "bid", "price": 3.41, "size": 100})";

class QuicTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    return runtime::testing::on_pool(runtime_, std::move(task));
  }

  runtime::Runtime runtime_ = runtime::testing::build_runtime();
  ScopedEnv trust_{"SSL_CERT_FILE", orvane::testing::test_ca_file().string()};
};

TEST_F(QuicTest, ExchangesLinesDatagramsAndStreamsThenClosesWithCodeAndReason) {
  RelaySim sim({.scenario = std::string(R"({"quic": [{"steps": [{"datagram": )") + DEPTH +
                            R"(}, {"datagram": )" + DEPTH + R"(}, {"stream": )" + DEPTH +
                            R"(}, {"stream": )" + DEPTH + "}]}]}"});
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return session.error().message();
    std::size_t sizes = 0;
    for (int i = 0; i < 2; ++i) {
      auto datagram = co_await session->connection.receive_datagram();
      if (!datagram)
        co_return datagram.error().message();
      sizes += datagram->size();
    }
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await session->connection.accept_uni();
      if (!stream)
        co_return stream.error().message();
      auto payload = co_await read_framed(*stream);
      if (!payload)
        co_return payload.error().message();
      sizes += payload->size();
      const bool ended = co_await read_to_end(*stream);
      if (!ended)
        co_return "stream longer than its length";
    }
    co_await session->connection.close(0, "shutdown");
    auto after = co_await session->connection.receive_datagram();
    co_return fmt::format("{} bytes; after close: {}", sizes > 0 ? "some" : "no",
                          error_text(after));
  }());
  EXPECT_EQ(outcome, "some bytes; after close: QUIC connection closed locally");
  EXPECT_THAT(sim.lines("quic"),
              ::testing::ElementsAre(R"({"action":"auth","api_key":""})",
                                     R"({"action":"subscribe","symbol":"ABAT"})"));
  ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
  const auto* closed = closed_event(sim);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ((*closed)["code"], 0);
  EXPECT_EQ((*closed)["reason"], "shutdown");
  EXPECT_EQ((*closed)["remote"], true);
}

TEST_F(QuicTest, DroppingTheLastHandleClosesWithCodeZeroAndNoReason) {
  RelaySim sim;
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto session = co_await subscribe(sim, runtime_.executor());
    co_return error_text(session);
  }());
  EXPECT_EQ(outcome, "");
  ASSERT_TRUE(sim.wait_for_event("quic", "closed"));
  const auto* closed = closed_event(sim);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ((*closed)["code"], 0);
  EXPECT_EQ((*closed)["reason"], "");
}

struct RefusedHandshake {
  const char* name;
  SimCertificate certificate;
  std::string_view alpn;
  std::string server_name;
  const char* error;
};

class QuicRefusalTest : public QuicTest, public ::testing::WithParamInterface<RefusedHandshake> {};

TEST_P(QuicRefusalTest, FailsTheConnect) {
  const auto& c = GetParam();
  RelaySim sim({.certificate = c.certificate});
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, c.alpn);
    if (!endpoint)
      co_return endpoint.error().message();
    auto connection = co_await endpoint->connect(loopback(sim.quic_port()), c.server_name);
    co_return error_text(connection);
  }());
  EXPECT_THAT(outcome, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, QuicRefusalTest,
    ::testing::Values(
        RefusedHandshake{"UntrustedAuthority", SimCertificate::Untrusted, RELAY_ALPN, "127.0.0.1",
                         "TLS certificate verification failed: The certificate is NOT trusted. "
                         "The certificate issuer is unknown."},
        RefusedHandshake{"CertificateForAnotherName", SimCertificate::OtherName, RELAY_ALPN,
                         "localhost",
                         "TLS certificate verification failed: The certificate is NOT trusted. "
                         "The name in the certificate does not match the expected."},
        RefusedHandshake{"AnotherAddress", SimCertificate::Trusted, RELAY_ALPN, "127.0.0.2",
                         "does not match the expected"},
        RefusedHandshake{"UnknownAlpn", SimCertificate::Trusted, "quillmere-none", "127.0.0.1",
                         "QUIC connection closed by peer (TLS No supported application protocol "
                         "could be negotiated (alert 120)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicTest, AcceptsTheServerByDnsName) {
  RelaySim sim;
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
    auto connection = co_await endpoint->connect(loopback(sim.quic_port()), "localhost");
    co_return error_text(connection);
  }());
  EXPECT_EQ(outcome, "");
}

TEST_F(QuicTest, TrustsOnlyTheSystemStoreWithoutSslCertFile) {
  RelaySim sim;
  ScopedEnv system_trust("SSL_CERT_FILE", "");
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
    if (!endpoint)
      co_return endpoint.error().message();
    auto connection = co_await endpoint->connect(loopback(sim.quic_port()), "127.0.0.1");
    co_return error_text(connection);
  }());
  EXPECT_THAT(outcome, HasSubstr("The certificate issuer is unknown"));
}

TEST_F(QuicTest, BindFailsOnAnUnreadableTrustBundle) {
  ScopedEnv missing("SSL_CERT_FILE", "/nonexistent/ca.pem");
  auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
  ASSERT_FALSE(endpoint);
  EXPECT_THAT(
      endpoint.error().message(),
      HasSubstr("Failed to load trusted certificates from SSL_CERT_FILE /nonexistent/ca.pem"));
}

TEST_F(QuicTest, ConnectFailsAtOnceForUnreachableAddresses) {
  // A port that nothing listens on: the kernel reports it to the connected socket.
  udp::socket probe(runtime_.executor(),
                    udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  const auto outcome = run([&]() -> awaitable<Texts> {
    std::vector<std::string> errors;
    for (const auto& address :
         {udp::endpoint(boost::asio::ip::make_address("::1"), 4433), loopback(closed_port)}) {
      auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
      auto connection = co_await endpoint->connect(address, "127.0.0.1");
      errors.push_back(error_text(connection));
    }
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
    auto first = co_await endpoint->connect(loopback(closed_port), "127.0.0.1");
    auto second = co_await endpoint->connect(loopback(closed_port), "127.0.0.1");
    errors.push_back(error_text(second));
    co_return errors;
  }());
  EXPECT_THAT(outcome, ::testing::ElementsAre(HasSubstr("QUIC connection failed: "),
                                              "QUIC connection failed: Connection refused",
                                              "QUIC endpoint already has a connection"));
}

// A socket that takes every packet and answers none: only the time-out ends the wait.
TEST_F(QuicTest, AHandshakeWithAPeerThatNeverAnswersTimesOut) {
  udp::socket silent(runtime_.executor(), loopback(0));
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
    auto connection = co_await endpoint->connect(silent.local_endpoint(), "127.0.0.1", 300ms);
    co_return error_text(connection);
  }());
  EXPECT_EQ(outcome, "QUIC handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, HANDSHAKE_TIMEOUT);
}

// The connect goes on in its Pending after losing the race; the runtime's end must
// still tear it down cleanly while the handshake waits on a peer that never answers.
TEST_F(QuicTest, AnAbandonedConnectEndsWithTheRuntime) {
  RelaySim sim({.scenario = R"({"quic_silent": true})"});
  const auto winner = run([&]() -> awaitable<std::size_t> {
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, RELAY_ALPN);
    runtime::Pending<std::expected<Connection, Error>> connect(
        runtime_.executor(), endpoint->connect(loopback(sim.quic_port()), "127.0.0.1"));
    runtime::Sleep patience(runtime_.executor(), 200ms);
    co_return co_await runtime::first_ready(connect, patience);
  }());
  EXPECT_EQ(winner, 1u);
}

TEST_F(QuicTest, HandsOutQueuedDatagramsBeforeThePeersClose) {
  RelaySim sim(
      {.scenario = std::string(R"({"quic": [{"steps": [{"datagram": )") + DEPTH +
                   R"(}, {"pause_ms": 50}, {"close": {"code": 7, "reason": "bye\n"}}]}]})"});
  const auto outcome = run([&]() -> awaitable<Texts> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return Texts{session.error().message()};
    const Error reason = co_await session->connection.closed();
    auto datagram = co_await session->connection.receive_datagram();
    auto next = co_await session->connection.receive_datagram();
    auto stream = co_await session->connection.accept_uni();
    auto line = co_await read_line(session->control.recv);
    co_return Texts{reason.message(), datagram ? "datagram" : datagram.error().message(),
                    error_text(next), error_text(stream), line};
  }());
  // The reason's bytes as they came: the log and the report escape them as they write.
  const std::string reason =
      "QUIC connection closed by peer (application error 7, reason \"bye\n\")";
  EXPECT_THAT(outcome,
              ::testing::ElementsAre(reason, "datagram", reason, reason, "read failed: " + reason));
}

TEST_F(QuicTest, TimesOutWhenThePeerFallsSilent) {
  RelaySim sim(
      {.scenario = R"({"idle_timeout_ms": 500, "quic": [{"steps": [{"silence": true}]}]})"});
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return session.error().message();
    auto datagram = co_await session->connection.receive_datagram();
    co_return error_text(datagram);
  }());
  EXPECT_EQ(outcome, "QUIC connection timed out: no packets within the idle timeout");
}

TEST_F(QuicTest, RaceSidesWaitWithoutTakingAndKeepTheirOrder) {
  RelaySim sim({.scenario = std::string(R"({"quic": [{"steps": [{"stream": )") + DEPTH +
                            R"(}, {"pause_ms": 100}, {"datagram": )" + DEPTH + "}]}]}"});
  runtime::ShutdownSignal signal;
  auto shutdown = signal.subscribe();
  const auto outcome = run([&]() -> awaitable<std::vector<std::size_t>> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return std::vector<std::size_t>{};
    auto& c = session->connection;
    std::vector<std::size_t> winners;
    // The stream arrives first, then the datagram; waiting consumes neither.
    winners.push_back(
        co_await runtime::first_ready(shutdown, c.datagram_ready(), c.uni_stream_ready()));
    runtime::Sleep settle(runtime_.executor(), 300ms);
    co_await settle.async_wait_ready(boost::asio::use_awaitable);
    winners.push_back(
        co_await runtime::first_ready(shutdown, c.datagram_ready(), c.uni_stream_ready()));
    signal.set(true);
    winners.push_back(
        co_await runtime::first_ready(shutdown, c.datagram_ready(), c.uni_stream_ready()));
    auto datagram = co_await c.receive_datagram();
    auto stream = co_await c.accept_uni();
    winners.push_back(datagram && stream ? 1 : 0);
    winners.push_back(c.closed_ready().ready() ? 1 : 0);
    co_await c.close(0, "shutdown");
    winners.push_back(c.closed_ready().ready() ? 1 : 0);
    co_return winners;
  }());
  EXPECT_THAT(outcome, ::testing::ElementsAre(2, 1, 0, 1, 0, 1));
}

TEST_F(QuicTest, ReadsAMegabytePayloadThroughTheStreamWindow) {
  const std::size_t size = 1'000'000;
  const std::string scenario =
      R"({"quic": [{"steps": [{"stream_hex": "000f4240)" + hex_of(size, 0x5a) + R"("}]}]})";
  RelaySim sim({.scenario = scenario});
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return session.error().message();
    auto stream = co_await session->connection.accept_uni();
    if (!stream)
      co_return stream.error().message();
    auto payload = co_await read_framed(*stream);
    if (!payload)
      co_return payload.error().message();
    co_return fmt::format(
        "{} bytes, all 0x5a: {}", payload->size(),
        std::all_of(payload->begin(), payload->end(), [](auto b) { return b == 0x5a; }));
  }());
  EXPECT_EQ(outcome, "1000000 bytes, all 0x5a: true");
}

TEST_F(QuicTest, StreamReadsFailOnAnEarlyEnd) {
  RelaySim sim(
      {.scenario = R"({"quic": [{"steps": [{"length_only": 1000}, {"stream_hex": "0000"}]}]})"});
  const auto outcome = run([&]() -> awaitable<Texts> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return Texts{session.error().message()};
    std::vector<std::string> errors;
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await session->connection.accept_uni();
      if (!stream)
        co_return Texts{stream.error().message()};
      errors.push_back(error_text(co_await read_framed(*stream)));
    }
    co_return errors;
  }());
  EXPECT_THAT(outcome,
              ::testing::ElementsAre("QUIC stream ended early", "QUIC stream ended early"));
}

// Past the limit of 100 open peer streams only if every stream, finished or released
// unread, gives its credit back.
TEST_F(QuicTest, PeerStreamsGiveTheirCreditBackWhetherFinishedOrReleasedEarly) {
  RelaySim sim(
      {.scenario = std::string(R"({"quic": [{"steps": [{"repeat": 150, "steps": [{"stream": )") +
                   DEPTH + R"(}, {"stream_hex": "000003e8", "fin": false}]}, {"datagram": )" +
                   DEPTH + "}]}]}"});
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return session.error().message();
    for (int i = 0; i < 300; ++i) {
      auto stream = co_await session->connection.accept_uni();
      if (!stream)
        co_return stream.error().message();
      std::array<std::uint8_t, 4> prefix{};
      if (auto read = co_await stream->read_exact(prefix); !read)
        co_return read.error().message();
      // Finished streams are read to their end; the others are released unread.
      if (i % 2 == 0) {
        const bool ended = co_await read_to_end(*stream);
        if (!ended)
          co_return "no end";
      }
    }
    auto datagram = co_await session->connection.receive_datagram();
    co_return error_text(datagram);
  }());
  EXPECT_EQ(outcome, "");
}

// Streams waiting to be accepted keep their credit: a slow reader holds the peer at the
// limit instead of queueing what it sends.
TEST_F(QuicTest, UnreadPeerStreamsHoldThePeerAtTheLimit) {
  RelaySim sim(
      {.scenario = std::string(R"({"quic": [{"steps": [{"repeat": 250, "steps": [{"stream": )") +
                   DEPTH + "}]}]}]}"});
  const auto counts = run([&]() -> awaitable<std::vector<std::size_t>> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return std::vector<std::size_t>{};
    auto& c = session->connection;
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    for (int round = 0; round < 3; ++round) {
      runtime::Sleep busy(runtime_.executor(), 300ms);
      co_await busy.async_wait_ready(boost::asio::use_awaitable);
      std::vector<RecvStream> held;
      while (c.uni_stream_ready().ready()) {
        auto stream = co_await c.accept_uni();
        if (!stream)
          break;
        held.push_back(std::move(*stream));
      }
      counts.push_back(held.size());
      total += held.size();
    }
    counts.push_back(total);
    co_return counts;
  }());
  EXPECT_THAT(counts, ::testing::ElementsAre(PEER_STREAM_LIMIT, PEER_STREAM_LIMIT, 50, 250));
}

TEST_F(QuicTest, FinishEndsTheSendingHalfAndReadSomeSeesThePeersEnd) {
  RelaySim sim;
  const auto outcome = run([&]() -> awaitable<std::string> {
    auto endpoint = Endpoint::bind(runtime_.executor(), ANY_IPV4, TUNNEL_ALPN);
    auto connection = co_await endpoint->connect(loopback(sim.quic_port()), "127.0.0.1");
    if (!connection)
      co_return connection.error().message();
    auto control = co_await connection->open_bidi();
    co_await control->send.write_all(bytes(AUTH_LINE));
    const std::string auth = co_await read_line(control->recv);
    auto carrier = co_await connection->open_bidi();
    co_await carrier->send.write_all(bytes("{\"service\":\"ibkr\"}\n"));
    const std::string reply = co_await read_line(carrier->recv);
    auto finished = co_await carrier->send.finish();
    auto late = co_await carrier->send.write_all(bytes("late"));
    std::array<std::uint8_t, 64> buffer{};
    auto end = co_await carrier->recv.read_some(buffer);
    co_return fmt::format("{} | {} | finish: {} | late: {} | end: {}", auth, reply,
                          error_text(finished), error_text(late),
                          end ? std::to_string(*end) : end.error().message());
  }());
  EXPECT_THAT(outcome, HasSubstr(R"("status":"ok"})"));
  EXPECT_THAT(outcome, HasSubstr(R"("status":"error")"));
  EXPECT_THAT(outcome, HasSubstr("| finish:  | late: QUIC stream already finished | end: 0"));
}

TEST_F(QuicTest, KeepsAtMostTheQueueOfDatagramsForABusyReaderAndWarnsOfTheRest) {
  const auto log_path =
      std::filesystem::temp_directory_path() / ("quic-test-" + std::to_string(::getpid()) + ".log");
  auto file = log::create_log_file(log_path.string());
  ASSERT_TRUE(file) << file.error().message();
  log::install(log::Filter::from_entries("orvane::quic=warn", {}), std::move(*file));
  RelaySim sim(
      {.scenario =
           std::string(R"({"quic": [{"steps": [{"repeat": 12000, "steps": [{"datagram": )") +
           DEPTH + R"(}]}, {"stream": )" + DEPTH + "}]}]}"});
  const auto queued = run([&]() -> awaitable<std::size_t> {
    auto session = co_await subscribe(sim, runtime_.executor());
    if (!session)
      co_return 0;
    // Busy: the stream comes after every datagram.
    auto stream = co_await session->connection.accept_uni();
    if (!stream)
      co_return 0;
    std::size_t count = 0;
    while (session->connection.datagram_ready().ready()) {
      const auto datagram = co_await session->connection.receive_datagram();
      if (!datagram)
        break;
      ++count;
    }
    co_return count;
  }());
  EXPECT_EQ(queued, DATAGRAM_QUEUE_CAPACITY);
  std::ifstream log_file(log_path);
  const std::string logged((std::istreambuf_iterator<char>(log_file)), {});
  std::filesystem::remove(log_path);
  EXPECT_THAT(logged, HasSubstr(" WARN orvane::quic: QUIC datagram queue full (8192 waiting): "));
}

}  // namespace
}  // namespace orvane::quic
