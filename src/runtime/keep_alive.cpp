#include "runtime/keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstddef>

namespace orvane::runtime {

namespace {

// A TCP-level integer option in the form Asio's set_option takes.
template <int Name>
class TcpInteger {
 public:
  explicit TcpInteger(int value) : value_(value) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return IPPROTO_TCP;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int value_;
};

}  // namespace

void enable_keep_alive(boost::asio::ip::tcp::socket& socket) noexcept {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  socket.set_option(TcpInteger<TCP_KEEPIDLE>(static_cast<int>(KEEP_ALIVE_IDLE.count())), ignored);
  socket.set_option(TcpInteger<TCP_KEEPINTVL>(static_cast<int>(KEEP_ALIVE_INTERVAL.count())),
                    ignored);
  socket.set_option(TcpInteger<TCP_KEEPCNT>(KEEP_ALIVE_PROBES), ignored);
}

}  // namespace orvane::runtime
