#include "support/socket_options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

namespace orvane::testing {

namespace {

std::optional<int> socket_towards(std::uint16_t port) {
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
    return fd;
  }
  return std::nullopt;
}

std::optional<int> int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<bool> no_delay_towards(std::uint16_t port) {
  const auto fd = socket_towards(port);
  if (!fd)
    return std::nullopt;
  const auto no_delay = int_option(*fd, IPPROTO_TCP, TCP_NODELAY);
  if (!no_delay)
    return std::nullopt;
  return *no_delay != 0;
}

std::optional<KeepAlive> keep_alive_towards(std::uint16_t port) {
  const auto fd = socket_towards(port);
  if (!fd)
    return std::nullopt;
  const auto on = int_option(*fd, SOL_SOCKET, SO_KEEPALIVE);
  const auto idle = int_option(*fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const auto interval = int_option(*fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const auto probes = int_option(*fd, IPPROTO_TCP, TCP_KEEPCNT);
  if (!on || !idle || !interval || !probes)
    return std::nullopt;
  return KeepAlive{*on != 0, *idle, *interval, *probes};
}

}  // namespace orvane::testing
