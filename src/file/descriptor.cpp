/*
 * Closes owned descriptors, writes a buffer fully across partial writes, and turns errno values
 * into text.
 */
#include "file/descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool FileDescriptor::close() {
  // The descriptor is marked closed before ::close runs, so the destructor never closes it a
  // second time, even when this call fails.
  return ::close(std::exchange(fd_, -1)) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::string os_message(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

}  // namespace orvane
