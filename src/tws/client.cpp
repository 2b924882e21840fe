/*
 * Connects to a TWS gateway, runs the API handshake, and hands the socket to a shared
 * detail::Connection that every copy of a Client reaches through one Handle. connect resolves and
 * connects on a new strand; handshake then writes the greeting, checks the server version, sends
 * START_API and reads messages until the next valid id. The FrameReader used for the handshake
 * moves into the Connection, so frames already received past that point are kept. Requests go
 * through subscribe or open on the Connection, and each Subscription's cancel holds the connection
 * only weakly, so a live subscription does not keep it open.
 */
#include "tws/client.hpp"

#include <fmt/format.h>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "tws/connection.hpp"
#include "tws/wire.hpp"

namespace orvane::tws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The gateway's error code for a client id already in use; read_until_ready turns it into a
// ClientIdInUse failure.
constexpr std::int32_t CLIENT_ID_IN_USE = 326;
constexpr std::string_view NOT_CONNECTED = "TWS client is not connected";

// Why a handshake ended early, with the gateway's last words when it said any. A
// gateway closes the connection during the handshake when the client id is in use.
Error handshake_closed(const std::optional<wire::ErrorMessage>& last_error) {
  // Every early close gets the kind ClientIdInUse, whether or not a notice came before it.
  std::string text = "TWS connection closed by peer during the handshake: early eof";
  if (last_error)
    text += fmt::format(" (last error {}: {})", last_error->code, last_error->message);
  return Error(std::move(text), ErrorKind::ClientIdInUse);
}

// The next frame body of the handshake; ends with `closed` when the gateway closes.
asio::awaitable<std::expected<std::string, Error>> read_frame(
    tcp::socket& socket, wire::FrameReader& frames,
    const std::optional<wire::ErrorMessage>& last_error) {
  std::vector<char> chunk(4096);
  for (;;) {
    // Frames already buffered are served before any read, so bytes left over from an earlier read
    // are used first. An error means broken framing; an empty optional means the buffer holds no
    // whole frame yet.
    auto body = frames.next();
    if (!body)
      co_return std::unexpected(body.error());
    if (*body)
      co_return std::string(**body);
    auto [ec, count] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // A clean close by the gateway is reported with the last notice seen, if any.
    if (ec == asio::error::eof)
      co_return std::unexpected(handshake_closed(last_error));
    if (ec)
      co_return std::unexpected(Error(fmt::format("TWS handshake read failed: {}", ec.message())));
    // Only the `count` bytes actually read are appended, so the unused tail of `chunk` never
    // reaches the reader.
    frames.append(std::string_view(chunk.data(), count));
  }
}

asio::awaitable<std::expected<tcp::socket, Error>> open_socket(const detail::Strand& strand,
                                                               const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size())
    co_return std::unexpected(
        Error(fmt::format("Invalid TWS address '{}': expected host:port", address)));
  const auto host = address.substr(0, colon);
  // The resolver and socket use the strand, which later also runs the Connection built on this
  // socket.
  tcp::resolver resolver(strand);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      host, address.substr(colon + 1), asio::as_tuple(asio::use_awaitable));
  if (resolve_error) {
    co_return std::unexpected(
        Error(fmt::format("Failed to resolve TWS host '{}': {}", host, resolve_error.message())));
  }
  tcp::socket socket(strand);
  // async_connect tries each resolved endpoint in turn until one connects; the error is that of
  // the last attempt.
  auto [connect_error, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return std::unexpected(
        Error(fmt::format("Failed to connect to TWS at {}: {}", address, connect_error.message())));
  }
  // Nagle's algorithm is turned off so that small request frames are sent at once.
  socket.set_option(tcp::no_delay(true));
  co_return std::move(socket);
}

// `bytes` is taken by value so that the buffer lives in the coroutine frame for the whole
// suspended write.
asio::awaitable<std::expected<void, Error>> write_all(tcp::socket& socket, std::string bytes) {
  auto [ec, count] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(Error(fmt::format("TWS handshake write failed: {}", ec.message())));
  co_return std::expected<void, Error>{};
}

// Takes one message of the handshake after START_API; true once it is the next valid id.
// The managed accounts may come before or after it and are not needed; a message that
// cannot be read is skipped, as later on.
std::expected<bool, Error> read_until_ready(std::string_view body,
                                            std::optional<wire::ErrorMessage>& last_error) {
  // An unreadable message is logged and passed over, not treated as fatal.
  auto message = wire::decode(body);
  if (!message) {
    detail::log_skipped(message.error());
    return false;
  }
  if (auto* error = std::get_if<wire::ErrorMessage>(&*message)) {
    // Only error 326 fails the handshake; other codes are logged at info and kept as `last_error`
    // for a later early close.
    if (error->code == CLIENT_ID_IN_USE) {
      return std::unexpected(
          Error(gateway_error_text(error->code, error->message), ErrorKind::ClientIdInUse));
    }
    log::logger(log::TWS).info("TWS notice {}: {}", error->code, error->message);
    last_error = *error;
  }
  // Error messages and managed accounts both give false here; only NextValidId ends the wait.
  return std::holds_alternative<wire::NextValidId>(*message);
}

// The greeting, the server's version, START_API, and the messages up to the next valid
// id, after which the connection is ready; gives the server version. Frames that follow
// stay in `frames`.
asio::awaitable<std::expected<std::int32_t, Error>> handshake(tcp::socket& socket,
                                                              std::int32_t client_id,
                                                              wire::FrameReader& frames) {
  // Results are named before they are tested: see scripts/check-coroutine-forms.
  const auto greeted = co_await write_all(socket, wire::greeting());
  if (!greeted)
    co_return std::unexpected(greeted.error());
  // This stays empty until read_until_ready records a notice, so an early close before START_API
  // reports no last error.
  std::optional<wire::ErrorMessage> last_error;
  auto reply = co_await read_frame(socket, frames, last_error);
  if (!reply)
    co_return std::unexpected(reply.error());
  auto version = wire::decode_version_reply(*reply);
  if (!version)
    co_return std::unexpected(version.error());
  // Only an exact match with wire::SERVER_VERSION is accepted; both older and newer gateways are
  // refused.
  if (version->version != wire::SERVER_VERSION) {
    co_return std::unexpected(Error(
        fmt::format("TWS server version {} is not supported: this client speaks version {} only",
                    version->version, wire::SERVER_VERSION)));
  }
  const auto started = co_await write_all(socket, wire::start_api(client_id));
  if (!started)
    co_return std::unexpected(started.error());

  // Every message before the next valid id is consumed here and not delivered to any stream.
  for (;;) {
    auto body = co_await read_frame(socket, frames, last_error);
    if (!body)
      co_return std::unexpected(body.error());
    auto ready = read_until_ready(*body, last_error);
    if (!ready)
      co_return std::unexpected(ready.error());
    if (*ready)
      co_return version->version;
  }
}

}  // namespace

namespace detail {

CancelOnRelease::CancelOnRelease(std::weak_ptr<Connection> connection, std::int32_t request_id)
    : connection_(std::move(connection)), request_id_(request_id) {}

// Moving the weak_ptr leaves `other` empty, so the moved-from object sends no cancel when it is
// destroyed.
CancelOnRelease::CancelOnRelease(CancelOnRelease&& other) noexcept
    : connection_(std::move(other.connection_)), request_id_(other.request_id_) {}

CancelOnRelease& CancelOnRelease::operator=(CancelOnRelease&& other) noexcept {
  // A self-move is skipped; otherwise release would cancel the very request that is meant to stay
  // open.
  if (this != &other) {
    // The request held before the assignment is cancelled first, so that it is not dropped without
    // a cancel.
    release();
    connection_ = std::move(other.connection_);
    request_id_ = other.request_id_;
  }
  return *this;
}

CancelOnRelease::~CancelOnRelease() {
  release();
}

// No cancel goes out once the connection is gone. Resetting makes a second release, or the
// destructor after one, do nothing.
void CancelOnRelease::release() {
  if (auto connection = connection_.lock())
    connection->cancel(request_id_);
  connection_.reset();
}

}  // namespace detail

// What every copy of a Client shares; the last one gone closes the connection.
struct Client::Handle {
  Handle(std::shared_ptr<detail::Connection> connection, std::int32_t server_version,
         std::int32_t client_id)
      : connection(std::move(connection)), server_version(server_version), client_id(client_id) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Runs when the last Client copy drops the Handle; a Subscription's weak pointer does not keep
  // it alive.
  ~Handle() { connection->close(); }

  std::shared_ptr<detail::Connection> connection;
  std::int32_t server_version;
  std::int32_t client_id;
};

Client::Client(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

Client::~Client() = default;

asio::awaitable<std::expected<Client, Error>> Client::connect(asio::any_io_executor executor,
                                                              std::string address,
                                                              std::int32_t client_id) {
  // One strand per connection: the resolver, the socket and the Connection all run their work on
  // it.
  detail::Strand strand = asio::make_strand(executor);
  auto socket = co_await open_socket(strand, address);
  if (!socket)
    co_return std::unexpected(socket.error());
  // The reader outlives the handshake and moves into the Connection with any frames already read
  // past the next valid id.
  wire::FrameReader frames;
  auto version = co_await handshake(*socket, client_id, frames);
  if (!version)
    co_return std::unexpected(version.error());
  auto connection =
      std::make_shared<detail::Connection>(strand, std::move(*socket), std::move(frames));
  connection->start();
  co_return Client(std::make_shared<Handle>(std::move(connection), *version, client_id));
}

std::int32_t Client::server_version() const {
  // An empty handle reports 0, the same way client_id does below.
  return handle_ ? handle_->server_version : 0;
}

std::int32_t Client::client_id() const {
  return handle_ ? handle_->client_id : 0;
}

// On an empty handle the session is ignored.
void Client::expect_end_on(runtime::ShutdownReceiver session) {
  if (handle_)
    handle_->connection->expect_end_on(std::move(session));
}

template <class Item, class Request, class Cancel>
std::expected<Subscription<Item>, Error> Client::subscribe(Request request, Cancel cancel) {
  if (!handle_)
    return std::unexpected(Error(std::string(NOT_CONNECTED)));
  // open gives the request id and the item receiver. The shared_ptr becomes a weak_ptr inside
  // CancelOnRelease, so only the Handle owns the connection.
  auto opened = handle_->connection->open<Item>(std::move(request), std::move(cancel));
  if (!opened)
    return std::unexpected(opened.error());
  return Subscription<Item>(std::move(opened->second),
                            detail::CancelOnRelease(handle_->connection, opened->first));
}

std::expected<Subscription<DepthItem>, Error> Client::market_depth(const Contract& contract,
                                                                   std::int32_t rows,
                                                                   bool smart_depth) {
  // The same `smart_depth` flag goes into both the request and its cancel, as the gateway expects.
  return subscribe<DepthItem>(
      [&](std::int32_t id) { return wire::req_mkt_depth(id, contract, rows, smart_depth); },
      [&](std::int32_t id) { return wire::cancel_mkt_depth(id, smart_depth); });
}

std::expected<Subscription<TradeItem>, Error> Client::tick_by_tick(const Contract& contract,
                                                                   std::string_view tick_type,
                                                                   std::int32_t number_of_ticks,
                                                                   bool ignore_size) {
  return subscribe<TradeItem>(
      [&](std::int32_t id) {
        return wire::req_tick_by_tick(id, contract, tick_type, number_of_ticks, ignore_size);
      },
      [](std::int32_t id) { return wire::cancel_tick_by_tick(id); });
}

std::expected<Subscription<MarketDataItem>, Error> Client::market_data(
    const Contract& contract, std::string_view generic_ticks, bool snapshot,
    bool regulatory_snapshot) {
  return subscribe<MarketDataItem>(
      [&](std::int32_t id) {
        return wire::req_mkt_data(id, contract, generic_ticks, snapshot, regulatory_snapshot);
      },
      [](std::int32_t id) { return wire::cancel_mkt_data(id); });
}

asio::awaitable<std::expected<std::vector<ContractDetails>, Error>> Client::contract_details(
    const Contract& contract) {
  if (!handle_)
    co_return std::unexpected(Error(std::string(NOT_CONNECTED)));
  // The cancel builder gives an empty string, since this request has no cancel message. No
  // CancelOnRelease is made; the receiver lives only in this coroutine.
  auto opened = handle_->connection->open<detail::ContractItem>(
      [&](std::int32_t id) { return wire::req_contract_details(id, contract); },
      [](std::int32_t) { return std::string(); });
  if (!opened)
    co_return std::unexpected(opened.error());
  auto& [id, answers] = *opened;
  std::vector<ContractDetails> records;
  for (;;) {
    auto answer = co_await answers.receive();
    // An ended stream returns the records gathered so far, which may be none.
    if (!answer)
      co_return records;
    // The first Error item ends the answer with that error, and the records already gathered are
    // dropped.
    if (auto* error = std::get_if<Error>(&*answer))
      co_return std::unexpected(std::move(*error));
    records.push_back(std::get<ContractDetails>(std::move(*answer)));
  }
}

}  // namespace orvane::tws
