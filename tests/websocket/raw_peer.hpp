#pragma once

// A WebSocket server written by hand on loopback, for what no library would send: it
// accepts one connection, answers its opening handshake and runs the test's script, which
// writes frames byte by byte:
//
//   RawPeer peer([](PeerSocket& socket) {
//     socket.write(frame(0x89, std::string(200, 'x')));  // a ping too long for a control frame
//     socket.wait_for_end(5s);
//   });
//   ... connect a client to peer.url() ...
//
// The destructor waits for the script to end (at most 10 s, then it stops it) and closes
// the connection.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::testing {

// A frame as it goes on the wire: `first` is the byte with FIN, RSV and opcode; the length
// field says `length` when given (the payload may then be shorter), else the payload's size.
std::string frame(std::uint8_t first, std::string_view payload,
                  std::optional<std::uint64_t> length = std::nullopt, bool masked = false);

// The close code of the first close frame in what a client sent (its frames are masked),
// or nothing when there is none.
std::optional<std::uint16_t> close_code_in(std::string_view client_bytes);

class PeerSocket {
 public:
  PeerSocket(int fd, SSL* tls, const std::atomic<bool>& stopping)
      : fd_(fd), tls_(tls), stopping_(stopping) {}

  // Writes all of `bytes`; false when the connection failed or the peer is being stopped.
  bool write(std::string_view bytes);
  // Reads and keeps what the client sends until it ends the connection; false when it
  // did not within `timeout`.
  bool wait_for_end(std::chrono::milliseconds timeout);
  // What the client sent after its opening handshake.
  const std::string& received() const { return received_; }

 private:
  // Waits for the socket to become readable or writable, in slices so that a stop is seen.
  bool wait(short events, std::chrono::milliseconds timeout);

  int fd_;
  SSL* tls_;
  const std::atomic<bool>& stopping_;
  std::string received_;
};

struct RawPeerOptions {
  bool tls = false;        // serve wss with the test certificate authority's server certificate
  int receive_buffer = 0;  // SO_RCVBUF of the connection, 0 for the system's
};

class RawPeer {
 public:
  using Script = std::function<void(PeerSocket&)>;

  explicit RawPeer(Script script, RawPeerOptions options = {});
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url() const;  // "ws://127.0.0.1:PORT/" or "wss://..."

 private:
  void serve(Script script);

  RawPeerOptions options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* tls_context_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace orvane::testing
