#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "quic/detail/arrival_state.hpp"
#include "quic/detail/tls.hpp"

// The ngtcp2 connection driver. Everything below runs on the connection's strand; the
// public handles reach it through co_spawn onto that strand, except the datagram and
// stream-arrival queues of ArrivalState, which have a lock of their own.
namespace orvane::quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class EndpointState {
 public:
  EndpointState(const boost::asio::any_io_executor& executor, std::string alpn,
                std::shared_ptr<TrustedRoots> roots)
      : executor(executor), socket(executor), alpn(std::move(alpn)), roots(std::move(roots)) {}

  boost::asio::any_io_executor executor;
  boost::asio::ip::udp::socket socket;
  std::string alpn;
  std::shared_ptr<TrustedRoots> roots;
  std::atomic<bool> connected{false};
};

// A wake-up for coroutines on the strand: they look at their condition, then wait; who
// changes the condition (on the strand too) notifies, so no wake-up is lost.
class StrandEvent {
 public:
  explicit StrandEvent(const Strand& strand)
      : timer_(strand, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

struct StreamState {
  explicit StreamState(const Strand& strand) : event(strand) {}

  StrandEvent event;
  bool peer_opened = false;
  // Receiving.
  std::deque<std::uint8_t> received;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool recv_released = false;
  bool credit_returned = false;
  // Sending: bytes kept until acknowledged, from offset acked_offset.
  std::deque<std::vector<std::uint8_t>> unacked;
  std::uint64_t acked_offset = 0;
  std::uint64_t written_offset = 0;
  std::uint64_t queued_offset = 0;
  bool fin_queued = false;
  bool fin_written = false;
  bool blocked = false;
  bool scheduled = false;
  std::optional<std::uint64_t> stop_code;
  bool send_released = false;
  bool library_closed = false;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::shared_ptr<EndpointState> endpoint);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  const Strand& strand() const { return strand_; }
  const std::shared_ptr<ArrivalState>& arrivals() const { return arrivals_; }

  // On the strand.
  boost::asio::awaitable<std::expected<void, Error>> handshake(
      boost::asio::ip::udp::endpoint address, std::string server_name,
      std::chrono::nanoseconds timeout);
  boost::asio::awaitable<std::expected<std::int64_t, Error>> open_bidi();
  // Queues `data` (and the end of the stream with `fin`); completes once all of it was
  // written into packets.
  boost::asio::awaitable<std::expected<void, Error>> send(std::int64_t id,
                                                          std::vector<std::uint8_t> data, bool fin);
  // The whole buffer when `exact`, else at least one byte (0 at the stream's end).
  boost::asio::awaitable<std::expected<std::size_t, Error>> read(std::int64_t id,
                                                                 std::span<std::uint8_t> buffer,
                                                                 bool exact);
  void close(std::uint64_t code, std::string_view reason);
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id);
  // The last handle is gone.
  void abandon();

  // ngtcp2 callbacks, by way of static trampolines.
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                     std::size_t length);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stream_stop_sending(std::int64_t id, std::uint64_t code);
  int on_stream_close(std::int64_t id);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int on_datagram(const std::uint8_t* data, std::size_t length);
  void on_handshake_completed();
  void on_bidi_credit() { credit_event_.notify(); }
  ngtcp2_conn* conn() const { return conn_; }

 private:
  std::expected<void, Error> start(const boost::asio::ip::udp::endpoint& address,
                                   const std::string& server_name,
                                   std::chrono::nanoseconds handshake_timeout);
  void wait_readable();
  void on_readable();
  void on_expiry();
  // Writes what ngtcp2 has to send, then re-arms the timer.
  void flush();
  // A peer stream waits to be accepted.
  bool streams_waiting() const;
  bool write_packets();
  bool send_held_packet();
  std::pair<std::int64_t, StreamState*> next_sending_stream();
  bool send_packet(std::span<const std::uint8_t> packet);
  void arm_timer();
  void return_credit(std::int64_t id, StreamState& stream);
  bool peer_short_of_streams() const;
  void reclaim_finished(std::int64_t id, StreamState& stream);
  void maybe_forget(std::int64_t id);
  void forget_closed();
  Error reason() const;
  void fail(int liberr);
  void fail_with(Error error, bool send_close_frame);
  void send_close(const ngtcp2_connection_close_error& ce);
  // Marks the connection ended: wakes every waiter and stops the socket and timer work.
  void end(Error reason);
  void wake_arrivals();
  void note_dropped_datagram();
  Error stream_error(const StreamState& stream, bool reading) const;

  std::shared_ptr<EndpointState> endpoint_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  // The deadline of the pending wait, when `timer_armed_`; `timer_waits_` numbers the waits.
  std::uint64_t armed_expiry_ = 0;
  bool timer_armed_ = false;
  std::uint64_t timer_waits_ = 0;
  bool expiry_posted_ = false;
  std::shared_ptr<ArrivalState> arrivals_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_sockaddr_storage local_{};
  ngtcp2_sockaddr_storage remote_{};
  ngtcp2_path path_{};
  std::unordered_map<std::int64_t, StreamState> streams_;
  std::vector<std::int64_t> sending_;
  StrandEvent handshake_event_;
  StrandEvent credit_event_;
  bool handshake_done_ = false;
  bool alpn_checked_ = false;
  bool ended_ = false;
  bool reading_ = false;
  bool write_waiting_ = false;
  std::size_t credit_unsent_ = 0;
  std::uint64_t credit_returned_ = 0;
  std::uint64_t peer_uni_opened_ = 0;
  bool wake_datagrams_ = false;
  bool wake_uni_streams_ = false;
  std::vector<std::int64_t> refused_;
  std::vector<std::int64_t> forgettable_;
  std::vector<std::uint8_t> receive_buffer_;
  std::vector<std::uint8_t> send_buffer_;
  std::size_t unsent_ = 0;
  std::uint64_t dropped_datagrams_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
};

// What the public handles share: dropping the last one closes the connection.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~ConnectionHandle();
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  const std::shared_ptr<ConnectionCore>& core() const { return core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace orvane::quic::detail
