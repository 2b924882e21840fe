#include "quic_client/connection_setup.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "text/json_text.hpp"
#include "text/utf8.hpp"

namespace orvane {

namespace {

// Room for a typical reply; longer ones grow the buffer up to the limit.
constexpr std::size_t REPLY_LINE_RESERVE = 256;

}  // namespace

std::expected<quic::Endpoint, Error> quic_client_endpoint(
    const boost::asio::any_io_executor& executor, std::string_view alpn) {
  return quic::Endpoint::bind(executor, QUIC_LOCAL_ADDRESS, alpn);
}

std::expected<QuicAttempt, Error> begin_quic_attempt(const boost::asio::any_io_executor& executor,
                                                     std::string_view url, std::string_view alpn,
                                                     const QuicResolver& resolve) {
  auto target = parse_quic_url(url, resolve);
  if (!target)
    return std::unexpected(target.error());
  auto endpoint = quic_client_endpoint(executor, alpn);
  if (!endpoint)
    return std::unexpected(endpoint.error());
  return QuicAttempt{std::move(*target), std::move(*endpoint)};
}

std::string auth_line(const std::optional<std::string>& api_key) {
  return compact_json({{"action", "auth"}, {"api_key", api_key.value_or("")}}) + '\n';
}

boost::asio::awaitable<std::expected<std::string, Error>> read_reply_line(
    quic::RecvStream& stream) {
  std::string line;
  line.reserve(REPLY_LINE_RESERVE);
  for (;;) {
    const auto byte = co_await stream.read_byte();
    if (!byte)
      co_return std::unexpected(Error(fmt::format("read_line failed: {}", byte.error().message())));
    if (*byte == '\n')
      break;
    line.push_back(static_cast<char>(*byte));
    if (line.size() > REPLY_LINE_MAX)
      co_return std::unexpected(Error("Response too large"));
  }
  if (const auto fault = utf8::find_fault(line))
    co_return std::unexpected(Error(utf8::describe(*fault)));
  co_return line;
}

boost::asio::awaitable<std::expected<void, Error>> write_line(quic::SendStream& stream,
                                                              std::string_view line) {
  co_return co_await stream.write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

boost::asio::awaitable<std::expected<quic::BidiStream, Error>> authenticate(
    quic::Connection& connection, const std::optional<std::string>& api_key,
    std::string_view failure_format) {
  auto opened = co_await connection.open_bidi();
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  auto stream = std::move(*opened);
  const auto line = auth_line(api_key);
  const auto written = co_await write_line(stream.send, line);
  if (!written)
    co_return std::unexpected(written.error());
  const auto reply = co_await read_reply_line(stream.recv);
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->find(AUTH_OK_MARKER) == std::string::npos)
    co_return std::unexpected(Error(fmt::format(fmt::runtime(failure_format), *reply)));
  co_return std::move(stream);
}

}  // namespace orvane
