#include "support/socket_options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

namespace orvane::testing {

std::optional<bool> no_delay_towards(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0 ||
        remote.sin_family != AF_INET || ntohs(remote.sin_port) != port ||
        ntohl(remote.sin_addr.s_addr) != INADDR_LOOPBACK)
      continue;
    int type = 0;
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
      continue;
    int no_delay = 0;
    size = sizeof no_delay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size) != 0)
      continue;
    return no_delay != 0;
  }
  return std::nullopt;
}

}  // namespace orvane::testing
