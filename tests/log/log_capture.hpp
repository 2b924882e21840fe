#pragma once

#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace orvane::log::testing {

// The process's log writer, installed once into a temporary file that admits every
// program event down to debug. A capture reads the lines written since it was made, each
// as "LEVEL target: message" (time stamp and alignment blanks removed).
class LogCapture {
 public:
  LogCapture() : path_(installed_path()), start_(file_size()) {}

  std::vector<std::string> lines() const {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> result;
    for (std::string line; std::getline(file, line);) {
      const auto after_time = line.find(' ');
      const auto level = line.find_first_not_of(' ', after_time);
      result.push_back(level == std::string::npos ? line : line.substr(level));
    }
    return result;
  }

  // How many captured lines are exactly "level target: message".
  std::size_t count(std::string_view level, std::string_view target,
                    std::string_view message) const {
    const auto wanted = fmt::format("{} {}: {}", level, target, message);
    std::size_t n = 0;
    for (const auto& line : lines())
      n += line == wanted;
    return n;
  }

  bool has(std::string_view level, std::string_view target, std::string_view message) const {
    return count(level, target, message) > 0;
  }

  // Polls until the line has appeared `times` times; false after `deadline`.
  bool wait_for(std::string_view level, std::string_view target, std::string_view message,
                std::size_t times = 1,
                std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (count(level, target, message) < times) {
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string text() const {
    std::ostringstream out;
    for (const auto& line : lines())
      out << line << '\n';
    return out.str();
  }

 private:
  static std::string installed_path() {
    static const std::string path = [] {
      std::string name = "/tmp/orvane-test-log-XXXXXX";
      const int fd = ::mkstemp(name.data());
      if (fd < 0)
        throw std::runtime_error("cannot create the test log file");
      ::close(fd);
      auto file = create_log_file(name);
      if (!file)
        throw std::runtime_error(file.error().message());
      Filter filter;
      filter.add(Directive{.target = std::string(PROGRAM_PREFIX), .level = Level::Debug});
      install(std::move(filter), std::move(*file));
      return name;
    }();
    static const bool removed_at_exit = [] {
      std::atexit([] { ::unlink(path.c_str()); });
      return true;
    }();
    (void)removed_at_exit;
    return path;
  }

  std::size_t file_size() const {
    std::ifstream file(path_, std::ios::binary | std::ios::ate);
    return static_cast<std::size_t>(file.tellg());
  }

  std::string path_;
  std::size_t start_;
};

}  // namespace orvane::log::testing
