#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown_signal.hpp"
#include "tws/items.hpp"

namespace orvane::tws {

// A TWS API socket client (text protocol, server version 176). A Client is a shared
// handle: copies share one connection, and the last copy gone closes the socket after
// the frames already queued (cancels among them) are written.
//   auto client = co_await Client::connect(runtime.executor(), "127.0.0.1:4001", 1100);
//   if (!client) co_return std::unexpected(client.error());  // kind() ClientIdInUse: id refused
//   auto depth = client->market_depth(contract, 10, true);  // Subscription<DepthItem>
//   auto item = co_await depth->next();                      // empty: the stream ended
//   // dropping `depth` sends the cancel; runtime::race_with_shutdown(shutdown, *depth) races it
//
// Streams end (next() gives nothing) when the gateway ends the request with an error
// that is not informational (the error comes first as an item; 317, the depth reset,
// does not end it), or when the connection ends (its reason comes first as an Error
// item). A message that cannot be read is an Error item of its request's stream, and
// the rest goes on; only a broken framing ends the connection. One reader serves every
// stream and waits for room when a stream's queue is full, dropping nothing, so a stream
// must be taken from steadily or released. Requests and releases may come from several
// tasks at once. The depth reset's item is an Error of kind() DepthReset.
class Client;

namespace detail {
class Connection;

// Sends a subscription's cancel when it is released while its request is still open.
class CancelOnRelease {
 public:
  CancelOnRelease(std::weak_ptr<Connection> connection, std::int32_t request_id);
  CancelOnRelease(CancelOnRelease&& other) noexcept;
  CancelOnRelease& operator=(CancelOnRelease&& other) noexcept;
  ~CancelOnRelease();

  std::int32_t request_id() const { return request_id_; }
  void release();

 private:
  std::weak_ptr<Connection> connection_;
  std::int32_t request_id_;
};
}  // namespace detail

// An open request and the stream of its items. Move-only; a side of first_ready.
template <class Item>
class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;

  // The next item in the order of arrival; empty once the stream has ended.
  boost::asio::awaitable<std::optional<Item>> next() { return items_.receive(); }

  // Whether next() would complete at once.
  bool ready() const { return items_.ready(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return items_.async_wait_ready(std::forward<Token>(token));
  }

  std::int32_t request_id() const { return cancel_.request_id(); }

  // Sends the cancel (if the request is open and the connection lives) and drops what is
  // queued. The destructor does the same.
  void release() {
    cancel_.release();
    auto dropped = std::move(items_);
  }

 private:
  friend class Client;
  Subscription(runtime::Receiver<Item> items, detail::CancelOnRelease cancel)
      : items_(std::move(items)), cancel_(std::move(cancel)) {}

  // Declared in this order so that the cancel goes out before the queue is dropped.
  runtime::Receiver<Item> items_;
  detail::CancelOnRelease cancel_;
};

class Client {
 public:
  // Resolves "host:port" (split at the last ':'), connects, and performs the handshake
  // with `client_id`; ready once the gateway has sent the next valid id. The error is of
  // the kind ClientIdInUse when the gateway refuses the id: its error 326, or a close
  // during the handshake; every other failure is of the kind Other. The connection
  // runs on a strand of `executor`; give it one of its own (Runtime::executor()), or it
  // takes turns with the tasks on that executor. Refuses a server version other than 176.
  static boost::asio::awaitable<std::expected<Client, Error>> connect(
      boost::asio::any_io_executor executor, std::string address, std::int32_t client_id);

  // An empty handle without a connection, so that results holding a Client can be
  // built before the value is known (Asio's co_spawn needs that); its requests fail.
  Client() = default;
  Client(const Client&) = default;
  Client(Client&&) noexcept = default;
  Client& operator=(const Client&) = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  std::int32_t server_version() const;
  std::int32_t client_id() const;

  // Ties the connection to the session that uses it. Once `session` asks for shutdown,
  // the connection's end is expected (a tunnel closes it as the session ends) and is
  // logged at DEBUG, as after the last handle's release; before that, at WARN.
  void expect_end_on(runtime::ShutdownReceiver session);

  // The requests fail only when they cannot be sent (the connection has ended); the
  // gateway's answers, refusals included, arrive on the stream.

  // reqMktDepth; release sends cancelMktDepth with the same SMART depth flag.
  // Items: rows of both levels, notices (codes 2100-2199), errors (other codes).
  std::expected<Subscription<DepthItem>, Error> market_depth(const Contract& contract,
                                                             std::int32_t rows, bool smart_depth);

  // reqTickByTickData with a type text ("AllLast"); release sends cancelTickByTickData.
  // Items: trades of types Last and AllLast, errors (every gateway message).
  std::expected<Subscription<TradeItem>, Error> tick_by_tick(const Contract& contract,
                                                             std::string_view tick_type,
                                                             std::int32_t number_of_ticks,
                                                             bool ignore_size);

  // reqMktData with a generic tick list ("233"); release sends cancelMktData. Items: size
  // and string ticks (price ticks and the rest are skipped), every gateway message
  // about the request as a notice (the one that ends it marked so), errors (messages the
  // client could not read).
  std::expected<Subscription<MarketDataItem>, Error> market_data(const Contract& contract,
                                                                 std::string_view generic_ticks,
                                                                 bool snapshot,
                                                                 bool regulatory_snapshot);

  // reqContractDetails, answered once: every record up to CONTRACT_DATA_END (possibly
  // none), or the gateway's error for the request, or the end of the connection. The
  // request goes out at the call, and the answer holds no handle of the client, so one
  // given up (runtime::unless_shutdown) keeps the connection open no longer.
  boost::asio::awaitable<std::expected<std::vector<ContractDetails>, Error>> contract_details(
      const Contract& contract);

 private:
  struct Handle;
  explicit Client(std::shared_ptr<Handle> handle);
  template <class Item, class Request, class Cancel>
  std::expected<Subscription<Item>, Error> subscribe(Request request, Cancel cancel);

  std::shared_ptr<Handle> handle_;
};

}  // namespace orvane::tws
