/*
 * Runs one gateway connection after the handshake. Callers on any thread use open(), cancel() and
 * close(): they register routes and queue request or cancel frames, or ask for the closing. A
 * single writer chain posted to the strand sends queued frames one at a time; once closing is set
 * and the queue is empty, it half-closes the socket. One reader coroutine cuts the incoming bytes
 * into frames, decodes each one and routes its items to the per-request channel senders. When the
 * reader stops, finish() fails every route still open with the reason. `mutex_` guards the routes,
 * the queue and the flags.
 */
#include "tws/connection.hpp"

#include <fmt/format.h>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <vector>

#include "log/log.hpp"

namespace orvane::tws {

// For example, code 200 with message "No security" gives "TWS error 200: No security";
// deliver_error uses this text for every Error it sends.
std::string gateway_error_text(std::int32_t code, std::string_view message) {
  return fmt::format("TWS error {}: {}", code, message);
}

}  // namespace orvane::tws

namespace orvane::tws::detail {

namespace {

namespace asio = boost::asio;

// A peer that does not close its end after ours is closed hard after this long.
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);
// The read buffer is allocated once per connection and reused; a frame longer than this is
// assembled by the frame reader over several reads.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Codes 2100 through 2199 inclusive reach a depth stream as Notice items instead of Errors, so
// 2150 is a Notice and 2200 an Error.
bool is_depth_notice(std::int32_t code) {
  return code >= 2100 && code <= 2199;
}

}  // namespace

void log_skipped(const wire::Unreadable& unreadable) {
  log::logger(log::TWS).warn("TWS message skipped: {}", unreadable.error.message());
}

// close_timer_ takes the member strand_, which is declared and so initialized before it; the
// moved-from parameter must not be used at that point.
Connection::Connection(Strand strand, asio::ip::tcp::socket socket, wire::FrameReader frames)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      close_timer_(strand_),
      frames_(std::move(frames)) {}

void Connection::start() {
  // shared_from_this requires that the connection is already owned by a shared_ptr; the copy
  // passed to the reader keeps it alive while the reader runs.
  asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
}

// The caller holds mutex_. A busy writer picks the frame up when it drains the queue; otherwise
// this starts the only writer chain. Both paths return true.
bool Connection::queue_locked(std::string frame) {
  outgoing_.push_back(std::move(frame));
  if (writer_busy_)
    return true;
  writer_busy_ = true;
  // write_next locks mutex_ itself, so it is posted rather than called: a direct call here would
  // lock the non-recursive mutex twice.
  asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
  return true;
}

void Connection::cancel(std::int32_t request_id) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(request_id);
  // An unknown id, or one already ended by the gateway or by finish(), is a no-op, so repeated
  // cancels are harmless.
  if (found == open_.end())
    return;
  auto frame = std::move(found->second.cancel_frame);
  open_.erase(found);
  // An empty frame means there is nothing to cancel. Once closing or ended, only the route is
  // removed and no frame is queued.
  if (!frame.empty() && !closing_ && !ended_)
    queue_locked(std::move(frame));
}

void Connection::close() {
  std::lock_guard lock(mutex_);
  // released_ is set even on a repeated call, so any later end of the connection is logged as
  // expected.
  released_ = true;
  if (closing_)
    return;
  closing_ = true;
  // An idle writer is started so that it finds the queue empty and shuts down. A busy writer sees
  // closing_ itself once it drains the queue.
  if (!writer_busy_) {
    writer_busy_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
  }
}

void Connection::expect_end_on(runtime::ShutdownReceiver session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

bool Connection::end_expected_locked() const {
  // finish() reads this to log an end at debug instead of warn.
  return released_ || (session_ && session_->shutdown_requested());
}

void Connection::write_next() {
  std::unique_lock lock(mutex_);
  // Clearing writer_busy_ under the lock lets the next queue_locked start a new chain. close_now
  // is read under the same lock, but shut_down runs outside it.
  if (outgoing_.empty()) {
    writer_busy_ = false;
    // ended_ means finish() has already closed the socket, so there is nothing left to shut down.
    const bool close_now = closing_ && !ended_;
    lock.unlock();
    if (close_now)
      shut_down();
    return;
  }
  // The frame is moved into a member so its bytes outlive the asynchronous write; writer_busy_
  // keeps only one write in flight.
  writing_now_ = std::move(outgoing_.front());
  outgoing_.pop_front();
  lock.unlock();
  asio::async_write(socket_, asio::buffer(writing_now_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      // On success the chain continues with the next frame, or ends when the queue
                      // is empty.
                      if (!ec) {
                        self->write_next();
                        return;
                      }
                      {
                        std::lock_guard lock(self->mutex_);
                        // Only the first failure is kept. Closing the socket makes the pending
                        // read fail, and the reader then reports this failure as the reason.
                        if (!self->write_failure_)
                          self->write_failure_ =
                              Error(fmt::format("TWS write failed: {}", ec.message()));
                        // Setting closing_ makes open() refuse new requests, and the cleared queue
                        // drops frames that can no longer be sent.
                        self->closing_ = true;
                        self->outgoing_.clear();
                        self->writer_busy_ = false;
                      }
                      boost::system::error_code ignored;
                      self->socket_.close(ignored);
                    });
}

// Our end is done: send the FIN behind the written frames and let the reader see the
// peer's end, so nothing unread turns our close into a reset that could lose the cancels.
void Connection::shut_down() {
  // shutdown_send leaves the socket readable, so the reader keeps draining until the peer's end
  // arrives as eof.
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // If the peer has not closed within the grace, the timer closes the socket, and the pending read
  // then fails and ends the reader.
  close_timer_.expires_after(CLOSE_GRACE);
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // finish() cancels the timer; that cancellation arrives here as an error, and finish() then
    // closes the socket itself.
    if (ec)
      return;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

// `keep_alive` holds the connection while the socket is open.
asio::awaitable<void> Connection::read_loop(
    [[maybe_unused]] std::shared_ptr<Connection> keep_alive) {
  std::vector<char> chunk(READ_CHUNK);
  for (;;) {
    // The inner loop drains every complete frame already buffered before reading again; an empty
    // optional means more bytes are needed.
    for (;;) {
      auto body = frames_.next();
      if (!body) {
        // An error from next() is a frame length over the limit, which leaves no way to find the
        // next frame, so the whole connection ends.
        co_await finish(body.error());
        co_return;
      }
      if (!*body)
        break;
      auto message = wire::decode(**body);
      // A message that cannot be read is skipped and the reader keeps going, because its frame
      // boundary was sound.
      if (message)
        co_await dispatch(std::move(*message));
      else
        co_await skip_unreadable(std::move(message.error()));
    }
    // as_tuple returns the error code as a value instead of throwing it, so every read failure
    // reaches the reason logic below.
    auto [ec, count] =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A write failure wins. Next, eof or another error while not closing is the peer's doing.
      // While closing with no write failure, the reason stays empty, e.g. eof after close(), and
      // finish() then uses its plain text.
      std::optional<Error> reason;
      {
        std::lock_guard lock(mutex_);
        if (write_failure_)
          reason = write_failure_;
        else if (!closing_ && ec == asio::error::eof)
          reason = Error(frames_.holds_partial_frame()
                             ? "TWS connection closed by peer in the middle of a message: early eof"
                             : "TWS connection closed by peer");
        else if (!closing_)
          reason = Error(fmt::format("TWS read failed: {}", ec.message()));
      }
      co_await finish(std::move(reason));
      co_return;
    }
    // append copies the bytes into the frame reader; the views it handed out earlier are no longer
    // used at this point.
    frames_.append(std::string_view(chunk.data(), count));
  }
}

// The route is returned as a copy, so the sender can be awaited after the lock is released; the
// lock is never held across a co_await.
std::optional<Connection::Route> Connection::route_for(std::int32_t request_id) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(request_id);
  if (found == open_.end())
    return std::nullopt;
  return found->second.route;
}

// This yields null when the id is not open or when its route carries another item type. A trade
// message with the id of a depth request is therefore dropped.
template <class Item>
std::shared_ptr<runtime::Sender<Item>> Connection::route_of(std::int32_t request_id) {
  const auto route = route_for(request_id);
  const auto* sender =
      route ? std::get_if<std::shared_ptr<runtime::Sender<Item>>>(&*route) : nullptr;
  return sender ? *sender : nullptr;
}

template <class Item>
asio::awaitable<void> Connection::deliver(std::int32_t request_id, Item item) {
  // Items of a request released meanwhile have nowhere to go.
  if (auto sender = route_of<Item>(request_id))
    co_await sender->send(std::move(item));
}

void Connection::end_route(std::int32_t request_id) {
  std::lock_guard lock(mutex_);
  open_.erase(request_id);
}

// A negative id marks a message about no request, and it is only logged. Each stream type then
// gets its own form of the message, and a code that ends the request also removes the route.
asio::awaitable<void> Connection::deliver_error(const wire::ErrorMessage& error) {
  auto& log = log::logger(log::TWS);
  if (error.id < 0) {
    log.info("TWS notice {}: {}", error.code, error.message);
    co_return;
  }
  const auto text = gateway_error_text(error.code, error.message);
  const auto route = route_for(error.id);
  if (!route) {
    log.debug("TWS message about request {}, which is not open: {}", error.id, text);
    co_return;
  }
  const bool ends = wire::ends_request(error.code);
  const Notice notice{error.code, error.message, ends};
  if (auto* depth = std::get_if<std::shared_ptr<runtime::Sender<DepthItem>>>(&*route)) {
    const auto kind =
        error.code == wire::DEPTH_RESET_CODE ? ErrorKind::DepthReset : ErrorKind::Other;
    if (is_depth_notice(error.code))
      co_await (*depth)->send(notice);
    else
      co_await (*depth)->send(Error(text, kind));
  } else if (auto* trades = std::get_if<std::shared_ptr<runtime::Sender<TradeItem>>>(&*route)) {
    co_await (*trades)->send(Error(text));
  } else if (auto* ticks = std::get_if<std::shared_ptr<runtime::Sender<MarketDataItem>>>(&*route)) {
    co_await (*ticks)->send(notice);
  } else if (auto* details = std::get_if<std::shared_ptr<runtime::Sender<ContractItem>>>(&*route)) {
    // The one answer waits for records or an error; notices change nothing.
    if (ends)
      co_await (*details)->send(Error(text));
  }
  // After the route is removed, later messages with this id are logged at debug as not open.
  if (ends)
    end_route(error.id);
}

// Every item variant can hold an Error, so one generic lambda serves all four sender types; visit
// calls it once, so the single move of `error` is sound.
asio::awaitable<void> Connection::send_error(const Route& route, Error error) {
  co_await std::visit(
      [&](const auto& sender) -> asio::awaitable<void> { co_await sender->send(std::move(error)); },
      route);
}

// The frame's length was sound, so only this message is lost: its request hears of it
// as an error item, and one that concerns no open request is logged.
asio::awaitable<void> Connection::skip_unreadable(wire::Unreadable unreadable) {
  // No request id, or an id that is not open, sends the message to the log instead of a stream.
  const auto route =
      unreadable.request_id ? route_for(*unreadable.request_id) : std::optional<Route>();
  if (route)
    co_await send_error(*route, std::move(unreadable.error));
  else
    log_skipped(unreadable);
}

asio::awaitable<void> Connection::dispatch(wire::ServerMessage message) {
  // Each branch reads only the item and request id its stream needs; a contract-data end sends no
  // item but removes the route.
  if (auto* error = std::get_if<wire::ErrorMessage>(&message)) {
    co_await deliver_error(*error);
  } else if (auto* l1 = std::get_if<wire::DepthL1>(&message)) {
    co_await deliver(l1->request_id, DepthItem(l1->row));
  } else if (auto* l2 = std::get_if<wire::DepthL2>(&message)) {
    co_await deliver(l2->request_id, DepthItem(std::move(l2->row)));
  } else if (auto* trade = std::get_if<wire::TickByTickTrade>(&message)) {
    co_await deliver(trade->request_id, TradeItem(std::move(trade->trade)));
  } else if (auto* size = std::get_if<wire::TickSizeMessage>(&message)) {
    co_await deliver(size->request_id, MarketDataItem(size->tick));
  } else if (auto* text = std::get_if<wire::TickStringMessage>(&message)) {
    co_await deliver(text->request_id, MarketDataItem(std::move(text->tick)));
  } else if (auto* data = std::get_if<wire::ContractData>(&message)) {
    co_await deliver(data->request_id, ContractItem(std::move(data->details)));
  } else if (auto* end = std::get_if<wire::ContractDataEnd>(&message)) {
    end_route(end->request_id);
  }
  // Next ids after the handshake and skipped kinds need nothing.
}

asio::awaitable<void> Connection::finish(std::optional<Error> reason) {
  std::unordered_map<std::int32_t, OpenRequest> open;
  bool expected = false;
  {
    std::lock_guard lock(mutex_);
    // This is read before the flags change, because released_ and the session are what tell a
    // requested end from a fault.
    expected = end_expected_locked();
    ended_ = true;
    closing_ = true;
    // Swapping takes every route out under the lock, so cancel() and route_for see none while the
    // errors below are awaited.
    open.swap(open_);
    outgoing_.clear();
  }
  // Cancelling the timer stops a pending shut_down grace from keeping the connection alive for the
  // rest of the grace.
  close_timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // An end that the release or the session's own shutdown brought about is no fault.
  if (reason && expected)
    log::logger(log::TWS).debug("TWS connection ended: {}", reason->message());
  else if (reason)
    log::logger(log::TWS).warn("TWS connection ended: {}", reason->message());
  else
    reason = Error("TWS connection closed");
  // Every stream still open learns why it ends; a taker that is gone fails the send at once.
  for (auto& [id, request] : open)
    co_await send_error(request.route, *reason);
}

}  // namespace orvane::tws::detail
