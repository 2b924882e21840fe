#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// An open file descriptor, closed when the owner goes. Move-only.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // Closes now so that a failure of the close itself can be reported.
  bool close();

 private:
  int fd_;
};

// Writes every byte, retrying after interruptions; false on any other failure (errno tells).
bool write_all(int fd, std::string_view bytes);

// The operating system's text for an errno value.
std::string os_message(int error_number);

}  // namespace orvane
