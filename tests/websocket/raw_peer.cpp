#include "websocket/raw_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "peers/relay_sim.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto ACCEPT_TIMEOUT = 10s;
constexpr auto HANDSHAKE_TIMEOUT = 5s;
constexpr auto STOP_GRACE = 10s;
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("raw WebSocket peer: " + what);
}

// One read or write attempt: bytes moved, 0 at the end of the stream, -1 when the socket
// must first become ready for `want`, -2 on an error.
template <class Plain, class Tls>
long attempt(SSL* tls, short& want, Plain plain, Tls secure) {
  if (!tls) {
    const long moved = plain();
    if (moved >= 0)
      return moved;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
  const int moved = secure();
  if (moved > 0)
    return moved;
  switch (SSL_get_error(tls, moved)) {
    case SSL_ERROR_WANT_READ:
      want = POLLIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      want = POLLOUT;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      return -2;
  }
}

std::string accept_key(std::string_view request) {
  constexpr std::string_view header = "Sec-WebSocket-Key: ";
  const auto start = request.find(header);
  if (start == std::string_view::npos)
    fail("no Sec-WebSocket-Key in the request");
  const auto value = request.substr(start + header.size());
  const std::string keyed = std::string(value.substr(0, value.find("\r\n"))) + ACCEPT_GUID.data();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(keyed.data(), keyed.size(), digest, &digest_size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded),
                     static_cast<std::size_t>(encoded_size));
}

}  // namespace

std::string frame(std::uint8_t first, std::string_view payload, std::optional<std::uint64_t> length,
                  bool masked) {
  const std::uint64_t size = length.value_or(payload.size());
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  std::string out(1, static_cast<char>(first));
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  if (masked)
    out.append(4, '\0');  // a zero mask leaves the payload as it is
  out.append(payload);
  return out;
}

std::optional<std::uint16_t> close_code_in(std::string_view bytes) {
  while (bytes.size() >= 6) {
    const auto opcode = static_cast<std::uint8_t>(bytes[0]) & 0x0F;
    const std::size_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
    if (length >= 126 || bytes.size() < 6 + length)
      return std::nullopt;  // the client sends nothing this long here
    const auto mask = bytes.substr(2, 4);
    if (opcode == 0x8) {
      if (length < 2)
        return std::nullopt;
      const auto high = static_cast<std::uint8_t>(bytes[6] ^ mask[0]);
      const auto low = static_cast<std::uint8_t>(bytes[7] ^ mask[1]);
      return static_cast<std::uint16_t>(high << 8 | low);
    }
    bytes.remove_prefix(6 + length);
  }
  return std::nullopt;
}

bool PeerSocket::wait(short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!stopping_ && Clock::now() < deadline) {
    pollfd watched{.fd = fd_, .events = events, .revents = 0};
    if (::poll(&watched, 1, 50) > 0)
      return true;
  }
  return false;
}

bool PeerSocket::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_)
      return false;
    short want = POLLOUT;
    const long written = attempt(
        tls_, want, [&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); },
        [&] { return SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())); });
    if (written == -2 || written == 0)
      return false;
    if (written == -1) {
      wait(want, 50ms);
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool PeerSocket::wait_for_end(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  // After the client's close_notify only the end of the TCP stream counts, as a peer
  // that never answers it would see.
  SSL* tls = tls_;
  while (Clock::now() < deadline && !stopping_) {
    short want = POLLIN;
    const long read = attempt(
        tls, want, [&] { return ::recv(fd_, buffer, sizeof buffer, 0); },
        [&] { return SSL_read(tls, buffer, sizeof buffer); });
    if (read == 0 && tls) {
      tls = nullptr;
      continue;
    }
    if (read == 0 || read == -2)
      return true;
    if (read == -1) {
      wait(want, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      continue;
    }
    if (tls || !tls_)
      received_.append(buffer, static_cast<std::size_t>(read));
  }
  return false;
}

RawPeer::RawPeer(Script script, RawPeerOptions options) : options_(options) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0)
    fail("socket failed");
  if (options_.receive_buffer > 0)
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                 sizeof options_.receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    fail("cannot listen on loopback");
  port_ = ntohs(address.sin_port);

  if (options_.tls) {
    const auto directory = test_ca_file().parent_path();
    tls_context_ = SSL_CTX_new(TLS_server_method());
    if (!tls_context_ ||
        SSL_CTX_use_certificate_chain_file(tls_context_, (directory / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_context_, (directory / "server.key").c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      fail("cannot load the test server certificate");
  }
  thread_ = std::thread([this, script = std::move(script)] {
    serve(script);
    finished_ = true;
  });
}

RawPeer::~RawPeer() {
  // The script's own waits end it once the client is gone; the stop is for a client that
  // hangs.
  const auto deadline = Clock::now() + STOP_GRACE;
  while (!finished_ && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  if (tls_context_)
    SSL_CTX_free(tls_context_);
}

std::string RawPeer::url() const {
  return (options_.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + "/";
}

void RawPeer::serve(Script script) {
  pollfd watched{.fd = listener_, .events = POLLIN, .revents = 0};
  const auto deadline = Clock::now() + ACCEPT_TIMEOUT;
  while (!stopping_ && ::poll(&watched, 1, 50) == 0)
    if (Clock::now() >= deadline)
      return;
  if (stopping_)
    return;
  const int fd = ::accept(listener_, nullptr, nullptr);
  if (fd < 0)
    return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* tls = nullptr;
  if (tls_context_) {
    tls = SSL_new(tls_context_);
    SSL_set_fd(tls, fd);
    SSL_set_accept_state(tls);
  }
  PeerSocket socket(fd, tls, stopping_);

  // The request ends with an empty line; the client sends nothing before the answer.
  std::string request;
  const auto handshake_deadline = Clock::now() + HANDSHAKE_TIMEOUT;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && !stopping_ &&
         Clock::now() < handshake_deadline) {
    short want = POLLIN;
    const long read = attempt(
        tls, want, [&] { return ::recv(fd, buffer, sizeof buffer, 0); },
        [&] { return SSL_read(tls, buffer, sizeof buffer); });
    if (read == 0 || read == -2)
      break;
    if (read == -1) {
      pollfd ready{.fd = fd, .events = want, .revents = 0};
      ::poll(&ready, 1, 50);
      continue;
    }
    request.append(buffer, static_cast<std::size_t>(read));
  }
  if (request.find("\r\n\r\n") != std::string::npos &&
      socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   accept_key(request) + "\r\n\r\n"))
    script(socket);

  if (tls)
    SSL_free(tls);
  ::close(fd);
}

}  // namespace orvane::testing
