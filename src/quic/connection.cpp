// Stub: the API compiles and links; every operation fails until the driver lands.
#include "quic/arrival_state.hpp"
#include "quic/quic.hpp"

namespace orvane::quic {

namespace detail {
class ConnectionHandle {
 public:
  std::shared_ptr<ArrivalState> arrivals = std::make_shared<ArrivalState>();
};
class EndpointState {};
}  // namespace detail

namespace {
Error not_built() {
  return Error("QUIC client not built yet");
}
}  // namespace

SendStream::SendStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id)
    : handle_(std::move(handle)), id_(id) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;
std::int64_t SendStream::id() const {
  return id_;
}
boost::asio::awaitable<std::expected<void, Error>> SendStream::write_all(
    std::span<const std::uint8_t>) {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<void, Error>> SendStream::finish() {
  co_return std::unexpected(not_built());
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id)
    : handle_(std::move(handle)), id_(id) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;
std::int64_t RecvStream::id() const {
  return id_;
}
boost::asio::awaitable<std::expected<void, Error>> RecvStream::read_exact(std::span<std::uint8_t>) {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<std::uint8_t, Error>> RecvStream::read_byte() {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<std::size_t, Error>> RecvStream::read_some(
    std::span<std::uint8_t>) {
  co_return std::unexpected(not_built());
}

Connection::Connection(std::shared_ptr<detail::ConnectionHandle> handle)
    : handle_(std::move(handle)),
      datagram_side_(handle_->arrivals, detail::Arrival::Datagram),
      uni_stream_side_(handle_->arrivals, detail::Arrival::UniStream),
      closed_side_(handle_->arrivals, detail::Arrival::Closed) {}
Connection::Connection(const Connection&) = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(const Connection&) = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

boost::asio::awaitable<std::expected<BidiStream, Error>> Connection::open_bidi() {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<RecvStream, Error>> Connection::accept_uni() {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>>
Connection::receive_datagram() {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<void> Connection::close(std::uint64_t, std::string_view) {
  co_return;
}
boost::asio::awaitable<Error> Connection::closed() {
  co_return not_built();
}
std::optional<Error> Connection::close_reason() const {
  return not_built();
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}
std::expected<Endpoint, Error> Endpoint::bind(const boost::asio::any_io_executor&,
                                              const boost::asio::ip::udp::endpoint&,
                                              std::string_view) {
  return std::unexpected(not_built());
}
boost::asio::ip::udp::endpoint Endpoint::local_endpoint() const {
  return {};
}
boost::asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(
    boost::asio::ip::udp::endpoint, std::string) {
  co_return std::unexpected(not_built());
}

}  // namespace orvane::quic
