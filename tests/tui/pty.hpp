#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

// A pseudo-terminal whose far end a thread reads all the time, so writes to the
// terminal never block; the test takes what arrived with take_output().
namespace orvane::testing {

class Pty {
 public:
  Pty(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0)
      throw std::runtime_error("openpty failed");
    // A program started on the terminal must not hold the far end open: closing it here
    // would then hang nothing up.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] { read_all(); });
  }
  ~Pty() {
    close_master();
    if (slave_ >= 0)
      ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int terminal() const { return slave_; }

  // What the terminal side wrote since the last call, once it has been quiet a moment;
  // nothing only after a quarter of a second without a byte.
  std::string take_output() {
    std::string before;
    for (auto waited = std::chrono::milliseconds(0);; waited += QUIET) {
      std::this_thread::sleep_for(QUIET);
      const std::lock_guard lock(mutex_);
      if (output_ == before && (!output_.empty() || waited >= NOTHING_AFTER)) {
        std::string out = std::move(output_);
        output_.clear();
        return out;
      }
      before = output_;
    }
  }

  // Keys typed at the terminal.
  void type(const std::string& bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("write to the pty failed");
  }

  void resize(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
  }

  // Hangs the terminal up: its writes fail from now on.
  void close_master() {
    if (master_ < 0)
      return;
    stop_ = true;
    if (reader_.joinable())
      reader_.join();
    ::close(master_);
    master_ = -1;
  }

 private:
  void read_all() {
    char buffer[4096];
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0 || !(ready.revents & POLLIN))
        continue;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0)
        return;
      const std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  static constexpr std::chrono::milliseconds QUIET{25};
  static constexpr std::chrono::milliseconds NOTHING_AFTER{250};

  std::atomic<bool> stop_{false};
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

}  // namespace orvane::testing
