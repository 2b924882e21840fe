/*
 * Drives one client QUIC connection over ngtcp2 and GnuTLS on a shared UDP socket, with all
 * connection work serialised on a strand. start builds the ngtcp2 connection and the TLS session;
 * handshake then arms reading and flushes the first flight, and waits until the handshake callback
 * or an end wakes it. Incoming packets pass from on_readable into ngtcp2, whose callbacks update
 * per-stream state in streams_ and queue datagrams and peer unidirectional streams in arrivals_,
 * the state guarded by its own mutex. Outgoing data is queued by send; flush then writes packets
 * for the streams in sending_, keeps a packet the socket refused, and arms the expiry timer. end
 * records the close reason once, wakes every waiter, and cancels the timer and the socket waits.
 */
#include "quic/detail/driver.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.hpp"
#include "quic/quic.hpp"

namespace orvane::quic::detail {

namespace {

using namespace std::chrono_literals;

// Size of the single buffer each outgoing packet is written into, so ngtcp2 never builds a packet
// larger than this.
constexpr std::size_t SEND_BUFFER_SIZE = 1500;
// Packets taken from the kernel in one call, and the largest UDP payload we accept (the
// peer is told so; its packets stay near 1452 bytes anyway).
constexpr std::size_t RECEIVE_SLOTS = 32;
constexpr std::size_t RECEIVE_SLOT_SIZE = 2048;
// Calls before the answers are written; keeps acknowledgements timely under load.
constexpr int RECEIVE_CALLS = 2;
// Length of both random connection IDs chosen in start; QUIC allows up to 20 bytes.
constexpr std::size_t CID_LENGTH = 18;
// Stream windows; reading hands the credit back, so they bound what one stream buffers.
constexpr std::uint64_t STREAM_WINDOW = 256 * 1024;
// The connection window slides as data arrives: the stream windows already bound it.
constexpr std::uint64_t CONNECTION_WINDOW = 16 * 1024 * 1024;
// Advertised as max_idle_timeout in nanoseconds: 30s becomes 30,000,000,000.
constexpr auto IDLE_TIMEOUT = 30s;
// Peer stream credit given back without a packet of its own, at most.
constexpr std::size_t CREDIT_BATCH = PEER_STREAM_LIMIT / 4;
// Minimum gap between two warnings about dropped datagrams.
constexpr auto DROP_LOG_INTERVAL = 1s;

// A stream ID keeps its type in the low two bits: bit 0 set means opened by the server, and bit 1
// set means unidirectional. So for this client, 0x3 (for example ID 7, binary 111) is a stream the
// peer opened toward us.
bool peer_uni(std::int64_t id) {
  return (id & 0x3) == 0x3;
}
// 0x1 is a bidirectional stream opened by the peer, for example ID 5 (binary 101).
bool peer_bidi(std::int64_t id) {
  return (id & 0x3) == 0x1;
}

// ngtcp2 timestamps here are steady-clock nanoseconds. to_time converts them back on the same
// base, so an expiry from ngtcp2 compares directly with now_ts.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point to_time(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

// start passes this as the user data of the ngtcp2 connection and of conn_ref_, so every callback
// gets its core back this way.
ConnectionCore& core_of(void* user_data) {
  return *static_cast<ConnectionCore*>(user_data);
}

void random_bytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// Fills both the new connection ID and its stateless reset token from GnuTLS's generator. If
// either draw fails, ngtcp2 is told the callback failed and datalen is left unset.
int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                      void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = length;
  return 0;
}

// The TLS layer reaches the ngtcp2 connection through conn_ref_, whose user data is the core.
ngtcp2_conn* connection_of(ngtcp2_crypto_conn_ref* ref) {
  return core_of(ref->user_data).conn();
}

// Crypto work goes to ngtcp2's GnuTLS helpers. The other entries forward to ConnectionCore
// members; the lambdas capture nothing, so they convert to the plain function pointers ngtcp2
// stores.
ngtcp2_callbacks callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_bytes;
  cb.get_new_connection_id = new_connection_id;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
    core_of(ud).on_handshake_completed();
    return 0;
  };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
    return core_of(ud).on_stream_open(id);
  };
  // The stream offset is dropped because ngtcp2 delivers stream data in order, so on_stream_data
  // can simply append.
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t length, void* ud,
                           void*) { return core_of(ud).on_stream_data(flags, id, data, length); };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void*) { return core_of(ud).on_stream_reset(id, code); };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
    return core_of(ud).on_stream_stop_sending(id, code);
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                       void*) { return core_of(ud).on_stream_close(id); };
  // Acknowledged ranges let on_acked free the chunks that were sent.
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t length, void* ud,
                                   void*) { return core_of(ud).on_acked(id, offset, length); };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                        void* ud) { return core_of(ud).on_datagram(data, length); };
  // New bidirectional stream credit from the peer wakes open_bidi, which waits on credit_event_
  // while blocked.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    core_of(ud).on_bidi_credit();
    return 0;
  };
  return cb;
}

// Turns the peer's CONNECTION_CLOSE into an Error, split three ways: an application code, a
// transport code that carries a TLS alert, or any other transport code. For example, code 0x12a is
// masked to alert number 0x2a for alert_name.
Error peer_close_error(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn, &ce);
  // The bytes as they came: whoever writes the message escapes them for its reader.
  const std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  const std::string said = reason.empty() ? "" : fmt::format(", reason \"{}\"", reason);
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return Error(fmt::format("QUIC connection closed by peer (application error {}{})",
                             ce.error_code, said));
  // Transport codes 0x100 to 0x1ff carry a TLS alert.
  if ((ce.error_code & ~std::uint64_t{0xff}) == 0x100)
    return Error(fmt::format("QUIC connection closed by peer (TLS {}{})",
                             alert_name(static_cast<unsigned>(ce.error_code & 0xff)), said));
  return Error(fmt::format("QUIC connection closed by peer (transport error 0x{:x}{})",
                           ce.error_code, said));
}

// Common prefix for failures that come from the socket or from setup.
Error connection_failed(std::string_view cause) {
  return Error(fmt::format("QUIC connection failed: {}", cause));
}

// A function-local static, built once on first use and returned by reference. It serves both as
// the reason for a local close and as the fallback in reason().
const Error& LOCALLY_CLOSED() {
  static const Error error("QUIC connection closed locally");
  return error;
}

}  // namespace

// as_tuple turns an aborted wait into a returned error code rather than an exception, so the wait
// ends quietly however the timer completes.
boost::asio::awaitable<void> StrandEvent::wait() {
  co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The strand comes from the endpoint's executor, and the timer and both events are bound to it.
// The receive buffer holds RECEIVE_SLOTS slots of RECEIVE_SLOT_SIZE: 32 × 2048 = 65536 bytes.
ConnectionCore::ConnectionCore(std::shared_ptr<EndpointState> endpoint)
    : endpoint_(std::move(endpoint)),
      strand_(boost::asio::make_strand(endpoint_->executor)),
      timer_(strand_),
      arrivals_(std::make_shared<ArrivalState>()),
      handshake_event_(strand_),
      credit_event_(strand_),
      receive_buffer_(RECEIVE_SLOTS * RECEIVE_SLOT_SIZE),
      send_buffer_(SEND_BUFFER_SIZE) {}

ConnectionCore::~ConnectionCore() {
  // The stream states refer to nothing of ngtcp2's, so the order does not matter.
  if (conn_ != nullptr)
    ngtcp2_conn_del(conn_);
  // The session is freed after the connection that used it as its native handle.
  if (session_ != nullptr)
    gnutls_deinit(session_);
}

// Connects the socket, copies both addresses into the core, creates random connection IDs and the
// settings and transport parameters, then creates the ngtcp2 client with this as user data and
// attaches the TLS session. Each step returns its error instead of going on.
std::expected<void, Error> ConnectionCore::start(const boost::asio::ip::udp::endpoint& address,
                                                 const std::string& server_name,
                                                 std::chrono::nanoseconds handshake_timeout) {
  auto& socket = endpoint_->socket;
  boost::system::error_code ec;
  // Connected, so that the kernel picks the source address and reports a closed port.
  socket.connect(address, ec);
  // Each step runs only if every earlier one succeeded, so the first error_code is the one
  // reported.
  boost::asio::ip::udp::endpoint local;
  if (!ec)
    local = socket.local_endpoint(ec);
  if (!ec)
    socket.non_blocking(true, ec);
  if (ec)
    return std::unexpected(connection_failed(ec.message()));
  // path_ points into local_ and remote_ held by the core, not into the locals, so it stays valid
  // after start returns and for as long as conn_ uses it.
  std::memcpy(&local_, local.data(), local.size());
  std::memcpy(&remote_, address.data(), address.size());
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_),
                 static_cast<ngtcp2_socklen>(local.size())};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_),
                  static_cast<ngtcp2_socklen>(address.size())};

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = CID_LENGTH;
  scid.datalen = CID_LENGTH;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Anchors ngtcp2's clock to the same now_ts base that every later call passes in.
  settings.initial_ts = now_ts();
  // Both sides are in nanoseconds, so the count passes straight through.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(handshake_timeout.count());

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // These limits bound what the peer may open toward us and send to us before it is given more
  // credit.
  params.initial_max_streams_bidi = PEER_STREAM_LIMIT;
  params.initial_max_streams_uni = PEER_STREAM_LIMIT;
  params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  params.initial_max_stream_data_uni = STREAM_WINDOW;
  params.initial_max_data = CONNECTION_WINDOW;
  params.max_idle_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(IDLE_TIMEOUT).count();
  params.max_datagram_frame_size = MAX_DATAGRAM_FRAME_SIZE;
  // Matches the receive slot size, so a packet within what we advertise is never cut off by
  // recvmmsg.
  params.max_udp_payload_size = RECEIVE_SLOT_SIZE;

  const ngtcp2_callbacks cb = callbacks();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    // Cleared so that the destructor does not call ngtcp2_conn_del on it.
    conn_ = nullptr;
    return std::unexpected(connection_failed(ngtcp2_strerror(rv)));
  }
  // Must be set before the session is made, because the session is handed its address.
  conn_ref_ = {connection_of, this};
  auto session = make_client_session(*endpoint_->roots, endpoint_->alpn, server_name, &conn_ref_);
  // On failure conn_ stays set, and the destructor deletes it.
  if (!session)
    return std::unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// Runs start, begins reading, and sends the first flight through flush, then waits for completion
// or an end. A failed start still goes through end, so later calls see the same reason.
boost::asio::awaitable<std::expected<void, Error>> ConnectionCore::handshake(
    boost::asio::ip::udp::endpoint address, std::string server_name,
    std::chrono::nanoseconds timeout) {
  if (auto started = start(address, server_name, timeout); !started) {
    end(started.error());
    co_return std::unexpected(started.error());
  }
  // Reading is armed before the first flight goes out, so the server's reply is picked up.
  wait_readable();
  flush();
  // handshake_event_ is also notified by end, so both flags are checked again after every wake.
  while (!handshake_done_ && !ended_)
    co_await handshake_event_.wait();
  // Ended also when the handshake completed but its checks failed in the same pass.
  if (ended_)
    co_return std::unexpected(reason());
  co_return std::expected<void, Error>{};
}

void ConnectionCore::on_handshake_completed() {
  handshake_done_ = true;
  handshake_event_.notify();
}

// reading_ keeps just one read wait outstanding. Its completion clears the flag on the strand and
// runs on_readable, which arms the next wait at its end. An aborted wait, such as the one end
// cancels, reads nothing.
void ConnectionCore::wait_readable() {
  if (reading_ || ended_)
    return;
  reading_ = true;
  endpoint_->socket.async_wait(
      boost::asio::socket_base::wait_read,
      boost::asio::bind_executor(strand_, [self = shared_from_this()](auto ec) {
        self->reading_ = false;
        if (!ec)
          self->on_readable();
      }));
}

// Drains up to RECEIVE_CALLS batches of up to RECEIVE_SLOTS packets into ngtcp2, with one
// timestamp per batch. Then it wakes arrival waiters, checks the ALPN once after the handshake,
// shuts refused streams, and flushes the answers before reading again.
void ConnectionCore::on_readable() {
  std::array<mmsghdr, RECEIVE_SLOTS> messages{};
  std::array<iovec, RECEIVE_SLOTS> slots{};
  for (int call = 0; call < RECEIVE_CALLS && !ended_; ++call) {
    // The headers are rebuilt before each call because recvmmsg writes msg_len and msg_flags into
    // them. Each slot is its own 2048-byte part of receive_buffer_.
    for (std::size_t i = 0; i < RECEIVE_SLOTS; ++i) {
      slots[i] = {receive_buffer_.data() + i * RECEIVE_SLOT_SIZE, RECEIVE_SLOT_SIZE};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // No address buffer is given, since the socket is connected; every packet is read against
    // path_.
    const int received = ::recvmmsg(endpoint_->socket.native_handle(), messages.data(),
                                    RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
    if (received < 0) {
      // Nothing more to read right now. The function still goes on to answer what was read, and
      // waits for readability again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        break;
      // Any other socket error ends the connection without sending a close frame.
      fail_with(connection_failed(std::strerror(errno)), false);
      break;
    }
    const ngtcp2_tstamp ts = now_ts();
    for (int i = 0; i < received && !ended_; ++i) {
      // Larger than we allow: cut off, so not a packet.
      if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
        continue;
      ngtcp2_pkt_info pi{};
      // A nonzero result ends the connection through fail, and the ended_ check stops the rest of
      // the batch.
      if (int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi,
                                        static_cast<const std::uint8_t*>(slots[i].iov_base),
                                        messages[i].msg_len, ts);
          rv != 0)
        fail(rv);
    }
    // A short batch means the kernel queue is empty. For example, 32 packets lead to a second
    // call, while 10 stop here.
    if (received < static_cast<int>(RECEIVE_SLOTS))
      break;
  }
  // Waiters are woken once per pass rather than once per packet. This runs before the ended_
  // check, so flags set by callbacks are not left behind.
  wake_arrivals();
  if (ended_)
    return;
  // alpn_checked_ makes this check run once. A missing protocol ends the connection with a close
  // frame.
  if (handshake_done_ && !alpn_checked_) {
    alpn_checked_ = true;
    if (!alpn_selected(session_, endpoint_->alpn)) {
      fail_with(Error("TLS handshake failed: no application protocol agreed"), true);
      return;
    }
  }
  // Peer bidirectional streams collected by on_stream_open are shut here, after the packets are
  // read, with code 0.
  for (std::int64_t id : refused_)
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
  refused_.clear();
  flush();
  wait_readable();
}

// The timer or the posted turn may come before ngtcp2's expiry, so the expiry is handled only when
// it is due. The flush then writes what is due and sets the next wait.
void ConnectionCore::on_expiry() {
  if (ended_)
    return;
  const ngtcp2_tstamp now = now_ts();
  if (now >= ngtcp2_conn_get_expiry(conn_)) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      fail(rv);
      return;
    }
  }
  flush();
}

bool ConnectionCore::streams_waiting() const {
  std::lock_guard lock(arrivals_->mutex);
  return !arrivals_->uni_streams.empty();
}

// Streams closed by ngtcp2 are forgotten first. The timer is armed only while write_packets
// reports the connection still live.
void ConnectionCore::flush() {
  forget_closed();
  if (ended_ || conn_ == nullptr)
    return;
  if (write_packets())
    arm_timer();
}

// A packet that the socket would not take is sent first, before anything new.
bool ConnectionCore::send_held_packet() {
  // Nothing held back, so new packets may be written.
  if (unsent_ == 0)
    return true;
  if (!send_packet({send_buffer_.data(), unsent_}))
    return false;
  unsent_ = 0;
  return true;
}

// The first stream with something to send that flow control lets through; streams with
// nothing left (or stopped by the peer) leave the list on the way.
std::pair<std::int64_t, StreamState*> ConnectionCore::next_sending_stream() {
  StreamState* stream = nullptr;
  std::int64_t id = -1;
  std::erase_if(sending_, [&](std::int64_t candidate) {
    auto it = streams_.find(candidate);
    if (it == streams_.end())
      return true;
    StreamState& s = it->second;
    // Pending means bytes queued beyond what ngtcp2 took, or a FIN queued but not yet taken.
    const bool pending = s.written_offset < s.queued_offset || (s.fin_queued && !s.fin_written);
    if (!pending || s.stop_code) {
      s.scheduled = false;
      return true;
    }
    if (stream == nullptr && !s.blocked) {
      stream = &s;
      id = candidate;
    }
    return false;
  });
  return {id, stream};
}

namespace {

// What one writev_stream call offers of a stream: its bytes not yet written, and the end
// of the stream once they are all in.
struct StreamOffer {
  std::array<ngtcp2_vec, 16> vec{};
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
};

// Walks the unacknowledged chunks from acked_offset and skips what was already written. For
// example, with acked_offset 0, chunks of 100 and 200, and written_offset 150, the first chunk
// ends at 100 and is skipped, while the second starts at 100, skips 50 and offers 150 bytes. MORE
// is always set so that ngtcp2 may pack further frames into the packet.
StreamOffer offer_of(StreamState& stream) {
  StreamOffer offer;
  std::uint64_t chunk_start = stream.acked_offset;
  for (auto& chunk : stream.unacked) {
    const std::uint64_t chunk_end = chunk_start + chunk.size();
    // At most 16 chunks go into one offer; the rest wait for a later call.
    if (chunk_end > stream.written_offset && offer.count < offer.vec.size()) {
      const std::uint64_t skip =
          stream.written_offset > chunk_start ? stream.written_offset - chunk_start : 0;
      offer.vec[offer.count++] = {chunk.data() + skip,
                                  static_cast<std::size_t>(chunk.size() - skip)};
      offer.bytes += chunk.size() - skip;
    }
    chunk_start = chunk_end;
  }
  // If chunks were left out, the offer stops short of queued_offset, so the FIN waits for them.
  if (stream.fin_queued && stream.written_offset + offer.bytes == stream.queued_offset)
    offer.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return offer;
}

// Counts what ngtcp2 took of the offer and wakes the stream's writer.
void note_accepted(StreamState& stream, const StreamOffer& offer, ngtcp2_ssize accepted) {
  // A negative count means ngtcp2 took nothing from this offer.
  if (accepted < 0)
    return;
  stream.written_offset += static_cast<std::uint64_t>(accepted);
  // The FIN counts only when ngtcp2 took every offered byte along with it.
  if ((offer.flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
      static_cast<std::uint64_t>(accepted) == offer.bytes)
    stream.fin_written = true;
  // Wakes a send waiting for its bytes to be taken.
  stream.event.notify();
}

// Whether writing goes on after writev_stream failed with `n`: the packet has room for
// more, or only the stream cannot go on now and sits out the rest of this round.
bool write_goes_on(ngtcp2_ssize n, StreamState* stream, ngtcp2_ssize accepted) {
  // WRITE_MORE means the packet still has room. A stream that gave nothing is marked blocked so
  // that the next pass picks another stream instead of offering the same one again.
  if (n == NGTCP2_ERR_WRITE_MORE) {
    if (stream != nullptr && accepted <= 0 && !stream->fin_written)
      stream->blocked = true;
    return true;
  }
  if (stream != nullptr && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                            n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
    stream->blocked = true;
    return true;
  }
  // Any other error ends the connection in the caller.
  return false;
}

}  // namespace

// Returns false only once the connection has ended; true means the caller should arm the timer.
// While a write wait is pending it does nothing, since that wait's completion calls flush again.
bool ConnectionCore::write_packets() {
  if (write_waiting_)
    return true;
  if (!send_held_packet())
    return !ended_;
  // Blocked marks last only for one round: each flush gives every listed stream another try.
  for (std::int64_t id : sending_) {
    if (auto it = streams_.find(id); it != streams_.end())
      it->second.blocked = false;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  // Loops until ngtcp2 has nothing left to write (n == 0), a fatal error ends the connection, or
  // the socket refuses a packet.
  for (;;) {
    const auto [id, stream] = next_sending_stream();
    const StreamOffer offer = stream != nullptr ? offer_of(*stream) : StreamOffer{};
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, send_buffer_.data(), send_buffer_.size(),
                                  &accepted, offer.flags, id, offer.vec.data(), offer.count, ts);
    if (stream != nullptr)
      note_accepted(*stream, offer, accepted);
    if (n < 0) {
      if (write_goes_on(n, stream, accepted))
        continue;
      fail(static_cast<int>(n));
      return false;
    }
    if (n == 0)
      break;
    if (!send_packet({send_buffer_.data(), static_cast<std::size_t>(n)})) {
      // The packet stays in send_buffer_ with its length in unsent_, so send_held_packet sends it
      // before anything new once the socket is writable.
      unsent_ = static_cast<std::size_t>(n);
      return !ended_;
    }
    // Every packet carries the stream credit given back so far.
    credit_unsent_ = 0;
  }
  // Pacing from the first packet holds the handshake back on a 333 ms guess of the RTT.
  if (handshake_done_)
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

// Returns true once the datagram is sent. A full socket starts a write wait that clears
// write_waiting_ and flushes again. Any other error ends the connection without a close frame.
bool ConnectionCore::send_packet(std::span<const std::uint8_t> packet) {
  boost::system::error_code ec;
  endpoint_->socket.send(boost::asio::buffer(packet.data(), packet.size()), 0, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    write_waiting_ = true;
    endpoint_->socket.async_wait(
        boost::asio::socket_base::wait_write,
        boost::asio::bind_executor(strand_, [self = shared_from_this()](auto error) {
          self->write_waiting_ = false;
          if (!error)
            self->flush();
        }));
    return false;
  }
  if (ec) {
    fail_with(connection_failed(ec.message()), false);
    return false;
  }
  return true;
}

// Re-arming costs a timerfd_settime whenever the timer is the io_context's earliest, and
// ngtcp2's expiry moves with nearly every packet. So the wait is only ever moved earlier: a
// wait that ends before the expiry finds nothing due and is set again to the expiry then.
void ConnectionCore::arm_timer() {
  if (ended_)
    return;
  // UINT64_MAX means ngtcp2 has nothing timed, so no wait is set.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // For example, with a wait armed for 100, a new expiry of 150 leaves it alone; at 100, on_expiry
  // finds nothing due and its flush arms 150. A new expiry of 80 replaces the wait.
  if (expiry == UINT64_MAX || (timer_armed_ && armed_expiry_ <= expiry))
    return;
  // Pacing mostly asks for "now" once packets went out: a turn of the strand, not a timer.
  if (expiry <= now_ts()) {
    // expiry_posted_ keeps at most one turn of the strand queued.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      boost::asio::post(strand_, [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->on_expiry();
      });
    }
    return;
  }
  armed_expiry_ = expiry;
  timer_armed_ = true;
  // The counter marks the newest wait, so a completion from a replaced wait can tell that it is
  // stale.
  const std::uint64_t wait = ++timer_waits_;
  timer_.expires_at(to_time(expiry));
  timer_.async_wait(boost::asio::bind_executor(strand_, [self = shared_from_this(), wait](auto ec) {
    // A wait that was replaced may still have completed without an error.
    if (ec || wait != self->timer_waits_)
      return;
    self->timer_armed_ = false;
    self->on_expiry();
  }));
}

// Maps an ngtcp2 error to the connection's Error. Draining, closing and timeouts end the
// connection without a frame, and a TLS failure sends its alert. Only other errors get an
// internal-error close from fail_with.
void ConnectionCore::fail(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      fail_with(peer_close_error(conn_), false);
      return;
    case NGTCP2_ERR_CLOSING:
      fail_with(LOCALLY_CLOSED(), false);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      fail_with(Error("QUIC connection timed out: no packets within the idle timeout"), false);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      fail_with(Error("QUIC handshake timed out"), false);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      // An empty refusal means the failure was not in certificate verification, so the alert names
      // it.
      const std::string refusal = verification_failure(session_);
      Error error(refusal.empty()
                      ? fmt::format("TLS handshake failed: {}", alert_name(alert))
                      : fmt::format("TLS certificate verification failed: {}", refusal));
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
      send_close(ce);
      fail_with(std::move(error), false);
      return;
    }
    default:
      fail_with(Error(fmt::format("QUIC protocol error: {}", ngtcp2_strerror(liberr))), true);
  }
}

// Sent once: after a close, ngtcp2 must write nothing more.
void ConnectionCore::send_close(const ngtcp2_connection_close_error& ce) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // A failed write or send is not reported; the connection ends either way.
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, send_buffer_.data(),
                                                    send_buffer_.size(), &ce, now_ts());
  if (n > 0) {
    boost::system::error_code ec;
    endpoint_->socket.send(boost::asio::buffer(send_buffer_.data(), static_cast<std::size_t>(n)), 0,
                           ec);
  }
}

// Ends the connection once, and optionally sends an internal-error close first.
void ConnectionCore::fail_with(Error error, bool send_close_frame) {
  if (ended_)
    return;
  if (send_close_frame && conn_ != nullptr) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, NGTCP2_ERR_INTERNAL, nullptr, 0);
    send_close(ce);
  }
  end(std::move(error));
}

// Sends an application close with the given code and reason, drops the datagrams and streams still
// waiting to be taken, and ends with the local-close reason.
void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
  if (ended_)
    return;
  if (conn_ != nullptr) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(
        &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ce);
  }
  {
    // A local close ends the reading too: nothing more is handed out.
    std::lock_guard lock(arrivals_->mutex);
    arrivals_->datagrams.clear();
    arrivals_->uni_streams.clear();
  }
  end(LOCALLY_CLOSED());
}

// Closes with code 0 and no reason.
void ConnectionCore::abandon() {
  close(0, {});
}

// Runs once. The reason is stored and the waiter lists are taken under the lock, but the waiters
// are woken outside it. Strand events wake pending send, read, handshake and open calls, and
// cancelling the timer and socket stops their callbacks from doing further work.
void ConnectionCore::end(Error reason) {
  if (ended_)
    return;
  ended_ = true;
  std::array<runtime::detail::Woken, 3> woken;
  {
    std::lock_guard lock(arrivals_->mutex);
    arrivals_->close_reason = std::move(reason);
    woken = {arrivals_->datagram_waiters.take_all(), arrivals_->uni_stream_waiters.take_all(),
             arrivals_->close_waiters.take_all()};
  }
  for (auto& waits : woken)
    waits.wake();
  for (auto& [id, stream] : streams_)
    stream.event.notify();
  handshake_event_.notify();
  credit_event_.notify();
  timer_.cancel();
  boost::system::error_code ec;
  endpoint_->socket.cancel(ec);
}

// Wakes only the kinds of waiter whose queues gained something since the last pass, then clears
// both flags.
void ConnectionCore::wake_arrivals() {
  if (!wake_datagrams_ && !wake_uni_streams_)
    return;
  runtime::detail::Woken datagram_waits;
  runtime::detail::Woken stream_waits;
  {
    std::lock_guard lock(arrivals_->mutex);
    if (wake_datagrams_)
      datagram_waits = arrivals_->datagram_waiters.take_all();
    if (wake_uni_streams_)
      stream_waits = arrivals_->uni_stream_waiters.take_all();
  }
  wake_datagrams_ = false;
  wake_uni_streams_ = false;
  datagram_waits.wake();
  stream_waits.wake();
}

// A full queue drops the datagram but still returns 0, so the connection goes on. The wake waits
// for wake_arrivals at the end of the read pass.
int ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t length) {
  bool dropped = false;
  {
    std::lock_guard lock(arrivals_->mutex);
    if (arrivals_->datagrams.size() >= DATAGRAM_QUEUE_CAPACITY)
      dropped = true;
    else
      arrivals_->datagrams.emplace_back(data, data + length);
  }
  if (dropped)
    note_dropped_datagram();
  else
    wake_datagrams_ = true;
  return 0;
}

// The count is cumulative across the whole connection; only the log line is rate-limited.
void ConnectionCore::note_dropped_datagram() {
  ++dropped_datagrams_;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_drop_log_ < DROP_LOG_INTERVAL)
    return;
  last_drop_log_ = now;
  log::logger(log::QUIC).warn("QUIC datagram queue full ({} waiting): {} datagrams dropped so far",
                              DATAGRAM_QUEUE_CAPACITY, dropped_datagrams_);
}

// Records only peer-opened streams. Our own bidirectional streams are already in streams_ from
// open_bidi.
int ConnectionCore::on_stream_open(std::int64_t id) {
  if (peer_bidi(id)) {
    // Nothing here takes peer-opened bidirectional streams.
    refused_.push_back(id);
    return 0;
  }
  if (!peer_uni(id))
    return 0;
  // A peer unidirectional stream has no sending side, so that side counts as released from the
  // start.
  auto [it, inserted] = streams_.try_emplace(id, strand_);
  ++peer_uni_opened_;
  it->second.peer_opened = true;
  it->second.send_released = true;
  {
    std::lock_guard lock(arrivals_->mutex);
    arrivals_->uni_streams.push_back(id);
  }
  wake_uni_streams_ = true;
  return 0;
}

int ConnectionCore::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                   std::size_t length) {
  // Connection credit is returned for every byte at once, even for bytes that are dropped below;
  // the stream windows bound what is buffered.
  ngtcp2_conn_extend_max_offset(conn_, length);
  auto it = streams_.find(id);
  // An unknown stream, or one whose reading side was released, drops its data.
  if (it == streams_.end() || it->second.recv_released)
    return 0;
  StreamState& stream = it->second;
  stream.received.insert(stream.received.end(), data, data + length);
  // On FIN, any leftover bytes move into finished_streams under the lock. A later read takes them
  // back through reclaim_finished.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    stream.fin_received = true;
    if (!stream.received.empty()) {
      std::lock_guard lock(arrivals_->mutex);
      arrivals_->finished_streams.emplace(
          id, FinishedStream{{stream.received.begin(), stream.received.end()}});
    }
    stream.received.clear();
  }
  stream.event.notify();
  return 0;
}

// A read on the strand takes back what is left of a finished stream's bytes.
void ConnectionCore::reclaim_finished(std::int64_t id, StreamState& stream) {
  std::lock_guard lock(arrivals_->mutex);
  auto it = arrivals_->finished_streams.find(id);
  if (it == arrivals_->finished_streams.end())
    return;
  const auto& finished = it->second;
  // Copies from `taken` onward, so bytes already counted as taken are not returned a second time.
  stream.received.insert(stream.received.end(),
                         finished.bytes.begin() + static_cast<std::ptrdiff_t>(finished.taken),
                         finished.bytes.end());
  arrivals_->finished_streams.erase(it);
}

int ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    // The code is kept for stream_error, and a waiting read is woken to see it.
    it->second.reset_code = code;
    it->second.event.notify();
  }
  return 0;
}

int ConnectionCore::on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    it->second.stop_code = code;
    it->second.event.notify();
  }
  return 0;
}

int ConnectionCore::on_stream_close(std::int64_t id) {
  // A closed peer bidirectional stream, one we refused, gives the peer room for one more.
  if (peer_bidi(id))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  // The stream is erased on a later flush, once both of its sides have been released.
  if (auto it = streams_.find(id); it != streams_.end()) {
    it->second.library_closed = true;
    it->second.event.notify();
    forgettable_.push_back(id);
  }
  return 0;
}

// Frees only whole chunks. With acked_offset 0, chunks of 100 and 200, and an acknowledgement
// ending at 250, the first chunk is popped (acked_offset becomes 100) and the second stays, since
// it needs 300.
int ConnectionCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return 0;
  StreamState& stream = it->second;
  const std::uint64_t acked_end = offset + length;
  while (!stream.unacked.empty() &&
         stream.acked_offset + stream.unacked.front().size() <= acked_end) {
    stream.acked_offset += stream.unacked.front().size();
    stream.unacked.pop_front();
  }
  return 0;
}

// One credit per peer stream, once the application has released it: streams that wait
// to be accepted or read keep theirs, so a slow reader holds the peer at the limit
// instead of queueing without bound. Not at stream_close: the stock library never closes
// a peer-opened unidirectional stream, and one released early may never show its FIN.
void ConnectionCore::return_credit(std::int64_t id, StreamState& stream) {
  // Only for peer unidirectional streams, and only once per stream.
  if (!peer_uni(id) || stream.credit_returned)
    return;
  stream.credit_returned = true;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  ++credit_returned_;
  ++credit_unsent_;
}

// Whether the peer has used half the streams it knows it may open.
bool ConnectionCore::peer_short_of_streams() const {
  // credit_unsent_ has not reached the peer yet, so it is left out. Say the limit is 100, 10
  // credits were returned and 4 are unsent: the peer knows of 106, and it is short once it has
  // opened 57, since 57 + 50 > 106.
  const std::uint64_t known_limit = PEER_STREAM_LIMIT + credit_returned_ - credit_unsent_;
  return peer_uni_opened_ + PEER_STREAM_LIMIT / 2 > known_limit;
}

// Erases a stream only when both of its sides are released and ngtcp2 has closed it, its credit
// was returned, or the connection ended.
void ConnectionCore::maybe_forget(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return;
  const StreamState& s = it->second;
  if (s.recv_released && s.send_released && (s.library_closed || s.credit_returned || ended_))
    streams_.erase(it);
}

void ConnectionCore::forget_closed() {
  for (std::int64_t id : forgettable_)
    maybe_forget(id);
  forgettable_.clear();
}

// Falls back to the local-close error when no reason has been stored yet.
Error ConnectionCore::reason() const {
  std::lock_guard lock(arrivals_->mutex);
  return arrivals_->close_reason.value_or(LOCALLY_CLOSED());
}

// Loops while the peer's stream limit blocks opening, waiting on credit_event_. end notifies that
// event, so the loop then returns the close reason.
boost::asio::awaitable<std::expected<std::int64_t, Error>> ConnectionCore::open_bidi() {
  for (;;) {
    if (ended_)
      co_return std::unexpected(reason());
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      streams_.try_emplace(id, strand_);
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return std::unexpected(
          Error(fmt::format("QUIC stream open failed: {}", ngtcp2_strerror(rv))));
    co_await credit_event_.wait();
  }
}

// Reading reports a reset first, writing reports a stop first. A FIN received before the bytes
// that were wanted counts as an early end, and anything else is the connection's reason.
Error ConnectionCore::stream_error(const StreamState& stream, bool reading) const {
  if (reading && stream.reset_code)
    return Error(fmt::format("QUIC stream reset by peer (code {})", *stream.reset_code));
  if (!reading && stream.stop_code)
    return Error(fmt::format("QUIC stream stopped by peer (code {})", *stream.stop_code));
  if (reading && stream.fin_received)
    return Error("QUIC stream ended early");
  return reason();
}

// Queues the bytes, schedules the stream, flushes, and then waits until ngtcp2 has taken
// everything up to the new end, and the FIN if asked. Taken means written into packets, not
// acknowledged.
boost::asio::awaitable<std::expected<void, Error>> ConnectionCore::send(
    std::int64_t id, std::vector<std::uint8_t> data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end() || ended_ || it->second.stop_code)
    co_return std::unexpected(it == streams_.end() ? reason() : stream_error(it->second, false));
  // After a FIN no more data is accepted.
  if (it->second.fin_queued)
    co_return std::unexpected(Error("QUIC stream already finished"));
  StreamState& stream = it->second;
  stream.queued_offset += data.size();
  const std::uint64_t end = stream.queued_offset;
  if (!data.empty())
    stream.unacked.push_back(std::move(data));
  stream.fin_queued = fin;
  if (!stream.scheduled) {
    stream.scheduled = true;
    sending_.push_back(id);
  }
  flush();
  for (;;) {
    // The stream is looked up again after each wait, since it may have been forgotten meanwhile.
    it = streams_.find(id);
    if (it == streams_.end())
      co_return std::unexpected(reason());
    if (it->second.written_offset >= end && (!fin || it->second.fin_written))
      co_return std::expected<void, Error>{};
    if (ended_ || it->second.stop_code)
      co_return std::unexpected(stream_error(it->second, false));
    co_await it->second.event.wait();
  }
}

// With exact set, it fills the whole buffer or fails; otherwise it returns once at least one byte
// arrives. For example, a 10-byte buffer with 4 bytes buffered returns 4 when exact is false, but
// waits for more when it is true. An empty buffer returns 0 at once.
boost::asio::awaitable<std::expected<std::size_t, Error>> ConnectionCore::read(
    std::int64_t id, std::span<std::uint8_t> buffer, bool exact) {
  std::size_t got = 0;
  const std::size_t wanted = exact ? buffer.size() : std::min<std::size_t>(buffer.size(), 1);
  std::uint64_t consumed = 0;
  for (;;) {
    auto it = streams_.find(id);
    if (it == streams_.end())
      co_return std::unexpected(reason());
    StreamState& stream = it->second;
    if (stream.fin_received)
      reclaim_finished(id, stream);
    const std::size_t take = std::min(buffer.size() - got, stream.received.size());
    std::copy_n(stream.received.begin(), take, buffer.begin() + static_cast<std::ptrdiff_t>(got));
    stream.received.erase(stream.received.begin(),
                          stream.received.begin() + static_cast<std::ptrdiff_t>(take));
    got += take;
    consumed += take;
    if (take > 0 && !ended_) {
      // Credit for what was taken, so the peer sends on only as fast as we read.
      ngtcp2_conn_extend_max_stream_offset(conn_, id, take);
      // A finished stream needs no more window.
      if (!stream.fin_received)
        flush();
    }
    if (got >= wanted)
      co_return got;
    // Only when nothing is buffered do a reset, an end or a FIN stop the wait. Buffered bytes are
    // always handed out first.
    if (stream.received.empty()) {
      if (stream.reset_code || ended_)
        co_return std::unexpected(stream_error(stream, true));
      if (stream.fin_received) {
        if (!exact)
          co_return got;
        co_return std::unexpected(stream_error(stream, true));
      }
    }
    co_await stream.event.wait();
  }
}

// Marks the sending side released. If no FIN was queued, the write side is shut so the peer sees
// the stream end.
void ConnectionCore::release_send(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return;
  StreamState& stream = it->second;
  stream.send_released = true;
  if (!stream.fin_queued && !stream.stop_code && !ended_) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
    flush();
  }
  maybe_forget(id);
}

// Drops buffered and finished bytes. A stream that has not ended is shut for reading, and its
// credit is returned, possibly flushed at once.
void ConnectionCore::release_recv(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return;
  StreamState& stream = it->second;
  stream.recv_released = true;
  stream.received.clear();
  if (stream.fin_received) {
    std::lock_guard lock(arrivals_->mutex);
    arrivals_->finished_streams.erase(id);
  }
  if (!ended_) {
    // Only streams that have neither finished nor been reset are told to stop sending.
    if (!stream.fin_received && !stream.reset_code)
      ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    return_credit(id, stream);
    // One packet per stream would cost more than the stream: credit goes out with the
    // next packet (the peer's next stream brings one about), or now once a batch is due
    // or the peer runs short and no stream waits to be taken.
    if (credit_unsent_ >= CREDIT_BATCH || (peer_short_of_streams() && !streams_waiting()))
      flush();
  }
  maybe_forget(id);
}

// Destroying the handle never touches the core directly: abandon runs later on the strand, and the
// captured shared_ptr keeps the core alive until then.
ConnectionHandle::~ConnectionHandle() {
  boost::asio::post(core_->strand(), [core = core_] { core->abandon(); });
}

}  // namespace orvane::quic::detail
