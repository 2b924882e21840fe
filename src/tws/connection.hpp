#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown_signal.hpp"
#include "tws/items.hpp"
#include "tws/wire.hpp"

namespace orvane::tws::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using ContractItem = std::variant<ContractDetails, Error>;

// The WARN line of a message that is skipped because it cannot be read.
void log_skipped(const wire::Unreadable& unreadable);

// Items queued per open request before the reader waits for the taker.
inline constexpr std::size_t SUBSCRIPTION_CAPACITY = 1000;

// One connected socket after the handshake: the writer of queued frames, the one reader
// task, and the routes from request ids to the streams. The socket is touched on the
// strand only; the routes and the outgoing queue under `mutex_`, from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, boost::asio::ip::tcp::socket socket, wire::FrameReader frames);

  // Starts the reader; the connection lives until the socket is closed and read out.
  void start();

  // Registers a route for a new request id, queues the frame `request(id)` and keeps
  // `cancel(id)` (empty: none) for the release. Fails once the connection has ended or
  // is closing.
  template <class Item, class Request, class Cancel>
  std::expected<std::pair<std::int32_t, runtime::Receiver<Item>>, Error> open(Request request,
                                                                              Cancel cancel);

  // Ends the route of `request_id` and, when it was still open, queues its cancel.
  void cancel(std::int32_t request_id);

  // Writes what is queued, then closes the socket.
  void close();

  // From the moment `session` asks for shutdown, an end of the connection is expected.
  void expect_end_on(runtime::ShutdownReceiver session);

 private:
  using Route = std::variant<std::shared_ptr<runtime::Sender<DepthItem>>,
                             std::shared_ptr<runtime::Sender<TradeItem>>,
                             std::shared_ptr<runtime::Sender<MarketDataItem>>,
                             std::shared_ptr<runtime::Sender<ContractItem>>>;
  struct OpenRequest {
    Route route;
    std::string cancel_frame;  // empty: nothing to cancel
  };

  bool queue_locked(std::string frame);
  void write_next();
  void shut_down();

  boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> keep_alive);
  boost::asio::awaitable<void> dispatch(wire::ServerMessage message);
  boost::asio::awaitable<void> skip_unreadable(wire::Unreadable unreadable);
  static boost::asio::awaitable<void> send_error(const Route& route, Error error);
  boost::asio::awaitable<void> deliver_error(const wire::ErrorMessage& error);
  std::optional<Route> route_for(std::int32_t request_id);
  template <class Item>
  std::shared_ptr<runtime::Sender<Item>> route_of(std::int32_t request_id);
  template <class Item>
  boost::asio::awaitable<void> deliver(std::int32_t request_id, Item item);
  void end_route(std::int32_t request_id);
  bool end_expected_locked() const;
  boost::asio::awaitable<void> finish(std::optional<Error> reason);

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer close_timer_;
  wire::FrameReader frames_;  // reader only
  std::string writing_now_;   // the writer's frame in flight, strand only

  std::mutex mutex_;
  std::unordered_map<std::int32_t, OpenRequest> open_;
  std::deque<std::string> outgoing_;
  std::int32_t next_request_id_ = 1;
  bool writer_busy_ = false;
  bool closing_ = false;   // no more requests; close once the queue is written
  bool ended_ = false;     // the reader is done
  bool released_ = false;  // close() was asked for
  std::optional<runtime::ShutdownReceiver> session_;
  std::optional<Error> write_failure_;
};

template <class Item, class Request, class Cancel>
std::expected<std::pair<std::int32_t, runtime::Receiver<Item>>, Error> Connection::open(
    Request request, Cancel cancel) {
  auto channel = runtime::Channel<Item>(SUBSCRIPTION_CAPACITY);
  std::lock_guard lock(mutex_);
  if (closing_ || ended_)
    return std::unexpected(Error("TWS connection is closed"));
  const auto id = next_request_id_++;
  open_.emplace(id, OpenRequest{std::make_shared<runtime::Sender<Item>>(std::move(channel.sender)),
                                cancel(id)});
  queue_locked(request(id));
  return std::pair{id, std::move(channel.receiver)};
}

}  // namespace orvane::tws::detail
