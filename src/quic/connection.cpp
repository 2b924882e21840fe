#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "quic/detail/arrival_state.hpp"
#include "quic/detail/driver.hpp"
#include "quic/quic.hpp"

namespace orvane::quic {

namespace detail {

// The coroutines take their handle by value, so that they keep the connection alive
// however the caller's objects move (a read in a runtime::Pending outlives its caller).
struct StreamAccess {
  template <class Op>
  static auto on_strand(std::shared_ptr<ConnectionHandle> handle, Op op) -> boost::asio::awaitable<
      typename decltype(op(std::declval<ConnectionCore&>()))::value_type> {
    auto& core = *handle->core();
    co_return co_await boost::asio::co_spawn(core.strand(), op(core), boost::asio::use_awaitable);
  }

  static RecvStream recv_stream(std::shared_ptr<ConnectionHandle> handle, std::int64_t id) {
    return RecvStream(std::move(handle), id);
  }
  static Connection connection(std::shared_ptr<ConnectionHandle> handle) {
    return Connection(std::move(handle));
  }
  static SendStream send_stream(std::shared_ptr<ConnectionHandle> handle, std::int64_t id) {
    return SendStream(std::move(handle), id);
  }

  static void release(const std::shared_ptr<ConnectionHandle>& handle, std::int64_t id, bool send) {
    if (!handle)
      return;
    boost::asio::post(handle->core()->strand(), [core = handle->core(), id, send] {
      if (send)
        core->release_send(id);
      else
        core->release_recv(id);
    });
  }
};

}  // namespace detail

namespace {

using detail::StreamAccess;

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> take_datagram(
    std::shared_ptr<detail::ConnectionHandle> handle) {
  auto& arrivals = *handle->core()->arrivals();
  detail::ArrivalSide side(handle->core()->arrivals(), detail::Arrival::Datagram);
  for (;;) {
    {
      std::lock_guard lock(arrivals.mutex);
      if (!arrivals.datagrams.empty()) {
        auto payload = std::move(arrivals.datagrams.front());
        arrivals.datagrams.pop_front();
        co_return payload;
      }
      if (arrivals.close_reason)
        co_return std::unexpected(*arrivals.close_reason);
    }
    co_await side.async_wait_ready(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

boost::asio::awaitable<std::expected<RecvStream, Error>> take_uni_stream(
    std::shared_ptr<detail::ConnectionHandle> handle) {
  auto& arrivals = *handle->core()->arrivals();
  detail::ArrivalSide side(handle->core()->arrivals(), detail::Arrival::UniStream);
  for (;;) {
    {
      std::lock_guard lock(arrivals.mutex);
      if (!arrivals.uni_streams.empty()) {
        const std::int64_t id = arrivals.uni_streams.front();
        arrivals.uni_streams.pop_front();
        co_return StreamAccess::recv_stream(std::move(handle), id);
      }
      if (arrivals.close_reason)
        co_return std::unexpected(*arrivals.close_reason);
    }
    co_await side.async_wait_ready(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

boost::asio::awaitable<std::expected<void, Error>> read_exactly(
    std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id,
    std::span<std::uint8_t> buffer) {
  if (detail::take_finished(*handle->core()->arrivals(), id, buffer, buffer.size()))
    co_return std::expected<void, Error>{};
  auto read = co_await StreamAccess::on_strand(
      std::move(handle),
      [id, buffer](detail::ConnectionCore& core) { return core.read(id, buffer, true); });
  if (!read)
    co_return std::unexpected(read.error());
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<std::size_t, Error>> read_available(
    std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id,
    std::span<std::uint8_t> buffer) {
  const auto taken = detail::take_finished(*handle->core()->arrivals(), id, buffer,
                                           std::min<std::size_t>(buffer.size(), 1));
  if (taken)
    co_return *taken;
  co_return co_await StreamAccess::on_strand(
      std::move(handle),
      [id, buffer](detail::ConnectionCore& core) { return core.read(id, buffer, false); });
}

boost::asio::awaitable<std::expected<std::uint8_t, Error>> read_one_byte(
    std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id) {
  std::uint8_t byte = 0;
  const std::span<std::uint8_t> into(&byte, 1);
  auto read = co_await read_exactly(std::move(handle), id, into);
  if (!read)
    co_return std::unexpected(read.error());
  co_return byte;
}

boost::asio::awaitable<std::expected<BidiStream, Error>> open_stream(
    std::shared_ptr<detail::ConnectionHandle> handle) {
  auto id = co_await StreamAccess::on_strand(
      handle, [](detail::ConnectionCore& core) { return core.open_bidi(); });
  if (!id)
    co_return std::unexpected(id.error());
  co_return BidiStream{StreamAccess::send_stream(handle, *id),
                       StreamAccess::recv_stream(handle, *id)};
}

boost::asio::awaitable<void> close_on_strand(std::shared_ptr<detail::ConnectionCore> core,
                                             std::uint64_t code, std::string reason) {
  core->close(code, reason);
  co_return;
}

boost::asio::awaitable<void> close_connection(std::shared_ptr<detail::ConnectionCore> core,
                                              std::uint64_t code, std::string reason) {
  const auto& strand = core->strand();
  co_await boost::asio::co_spawn(strand, close_on_strand(core, code, std::move(reason)),
                                 boost::asio::use_awaitable);
}

boost::asio::awaitable<Error> wait_closed(std::shared_ptr<detail::ArrivalState> arrivals) {
  detail::ArrivalSide side(arrivals, detail::Arrival::Closed);
  while (!side.ready())
    co_await side.async_wait_ready(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::lock_guard lock(arrivals->mutex);
  co_return *arrivals->close_reason;
}

boost::asio::awaitable<std::expected<Connection, Error>> connect_endpoint(
    std::shared_ptr<detail::EndpointState> state, boost::asio::ip::udp::endpoint address,
    std::string server_name, std::chrono::nanoseconds handshake_timeout) {
  if (state->connected.exchange(true))
    co_return std::unexpected(Error("QUIC endpoint already has a connection"));
  auto core = std::make_shared<detail::ConnectionCore>(state);
  auto handle = std::make_shared<detail::ConnectionHandle>(core);
  auto shaken = co_await boost::asio::co_spawn(
      core->strand(), core->handshake(address, std::move(server_name), handshake_timeout),
      boost::asio::use_awaitable);
  if (!shaken)
    co_return std::unexpected(shaken.error());
  co_return StreamAccess::connection(std::move(handle));
}

}  // namespace

SendStream::SendStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id)
    : handle_(std::move(handle)), id_(id) {}
SendStream::SendStream(SendStream&& other) noexcept
    : handle_(std::move(other.handle_)), id_(other.id_) {}
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    StreamAccess::release(handle_, id_, true);
    handle_ = std::move(other.handle_);
    id_ = other.id_;
  }
  return *this;
}
SendStream::~SendStream() {
  StreamAccess::release(handle_, id_, true);
}
std::int64_t SendStream::id() const {
  return id_;
}

boost::asio::awaitable<std::expected<void, Error>> SendStream::write_all(
    std::span<const std::uint8_t> data) {
  return StreamAccess::on_strand(
      handle_,
      [id = id_, bytes = std::vector<std::uint8_t>(data.begin(), data.end())](
          detail::ConnectionCore& core) mutable { return core.send(id, std::move(bytes), false); });
}

boost::asio::awaitable<std::expected<void, Error>> SendStream::finish() {
  return StreamAccess::on_strand(
      handle_, [id = id_](detail::ConnectionCore& core) { return core.send(id, {}, true); });
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionHandle> handle, std::int64_t id)
    : handle_(std::move(handle)), id_(id) {}
RecvStream::RecvStream(RecvStream&& other) noexcept
    : handle_(std::move(other.handle_)), id_(other.id_) {}
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    StreamAccess::release(handle_, id_, false);
    handle_ = std::move(other.handle_);
    id_ = other.id_;
  }
  return *this;
}
RecvStream::~RecvStream() {
  StreamAccess::release(handle_, id_, false);
}
std::int64_t RecvStream::id() const {
  return id_;
}

boost::asio::awaitable<std::expected<void, Error>> RecvStream::read_exact(
    std::span<std::uint8_t> buffer) {
  return read_exactly(handle_, id_, buffer);
}

boost::asio::awaitable<std::expected<std::uint8_t, Error>> RecvStream::read_byte() {
  return read_one_byte(handle_, id_);
}

boost::asio::awaitable<std::expected<std::size_t, Error>> RecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  return read_available(handle_, id_, buffer);
}

Connection::Connection(std::shared_ptr<detail::ConnectionHandle> handle)
    : handle_(std::move(handle)),
      datagram_side_(handle_->core()->arrivals(), detail::Arrival::Datagram),
      uni_stream_side_(handle_->core()->arrivals(), detail::Arrival::UniStream),
      closed_side_(handle_->core()->arrivals(), detail::Arrival::Closed) {}
Connection::Connection(const Connection&) = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(const Connection&) = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

boost::asio::awaitable<std::expected<BidiStream, Error>> Connection::open_bidi() {
  return open_stream(handle_);
}

boost::asio::awaitable<std::expected<RecvStream, Error>> Connection::accept_uni() {
  return take_uni_stream(handle_);
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>>
Connection::receive_datagram() {
  return take_datagram(handle_);
}

boost::asio::awaitable<void> Connection::close(std::uint64_t code, std::string_view reason) {
  return close_connection(handle_->core(), code, std::string(reason));
}

boost::asio::awaitable<Error> Connection::closed() {
  return wait_closed(handle_->core()->arrivals());
}

std::optional<Error> Connection::close_reason() const {
  const auto& arrivals = *handle_->core()->arrivals();
  std::lock_guard lock(arrivals.mutex);
  return arrivals.close_reason;
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}

std::expected<Endpoint, Error> Endpoint::bind(const boost::asio::any_io_executor& executor,
                                              const boost::asio::ip::udp::endpoint& local,
                                              std::string_view alpn) {
  auto roots = detail::TrustedRoots::load();
  if (!roots)
    return std::unexpected(roots.error());
  auto state =
      std::make_shared<detail::EndpointState>(executor, std::string(alpn), std::move(*roots));
  boost::system::error_code ec;
  state->socket.open(local.protocol(), ec);
  if (!ec)
    state->socket.bind(local, ec);
  if (ec)
    return std::unexpected(
        Error(fmt::format("Failed to bind QUIC socket on {}:{}: {}", local.address().to_string(),
                          local.port(), ec.message())));
  // Room for bursts of datagrams while the strand is busy; the kernel caps it.
  state->socket.set_option(boost::asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  return Endpoint(std::move(state));
}

boost::asio::ip::udp::endpoint Endpoint::local_endpoint() const {
  boost::system::error_code ec;
  return state_->socket.local_endpoint(ec);
}

boost::asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(
    boost::asio::ip::udp::endpoint address, std::string server_name,
    std::chrono::nanoseconds handshake_timeout) {
  return connect_endpoint(state_, address, std::move(server_name), handshake_timeout);
}

}  // namespace orvane::quic
