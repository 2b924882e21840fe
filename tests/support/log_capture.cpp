#include "support/log_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace orvane::testing {

namespace {

const std::string& installed_path() {
  static const std::string path = [] {
    std::string name = "/tmp/orvane-test-log-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
      throw std::runtime_error("cannot create the test log file");
    ::close(fd);
    auto file = log::create_log_file(name);
    if (!file)
      throw std::runtime_error(file.error().message());
    log::Filter filter;
    filter.add(
        log::Directive{.target = std::string(log::PROGRAM_PREFIX), .level = log::Level::Debug});
    log::install(std::move(filter), std::move(*file));
    return name;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] { ::unlink(installed_path().c_str()); });
    return true;
  }();
  (void)removed_at_exit;
  return path;
}

std::string contents() {
  std::ifstream in(installed_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "2026-12-16T02:43:00.123456Z  INFO target: message": a line that does not open with a
// time stamp continues the message before it.
constexpr std::size_t STAMP_LENGTH = 27;
bool opens_with_stamp(std::string_view text) {
  return text.size() > STAMP_LENGTH && text[4] == '-' && text[10] == 'T' &&
         text[STAMP_LENGTH - 1] == 'Z' && text[STAMP_LENGTH] == ' ';
}

}  // namespace

std::string LogLine::text() const {
  return fmt::format("{} {}: {}", level, target, message);
}

LogCapture::LogCapture() : start_(contents().size()) {}

std::vector<LogLine> LogCapture::lines() const {
  std::vector<LogLine> lines;
  std::istringstream in(contents().substr(start_));
  for (std::string text; std::getline(in, text);) {
    if (!opens_with_stamp(text)) {
      if (!lines.empty())
        lines.back().message += "\n" + text;
      continue;
    }
    const auto level_start = text.find_first_not_of(' ', STAMP_LENGTH);
    const auto level_end = text.find(' ', level_start);
    const auto target_end = text.find(": ", level_end);
    if (level_end == std::string::npos || target_end == std::string::npos)
      continue;
    lines.push_back({text.substr(level_start, level_end - level_start),
                     text.substr(level_end + 1, target_end - level_end - 1),
                     text.substr(target_end + 2)});
  }
  return lines;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> texts;
  for (const auto& line : lines())
    texts.push_back(line.text());
  return texts;
}

std::string LogCapture::text() const {
  std::string all;
  for (const auto& line : lines())
    all += line.text() + "\n";
  return all;
}

std::vector<LogLine> LogCapture::lines_with(std::string_view text) const {
  std::vector<LogLine> found;
  for (auto& line : lines()) {
    if (line.message.find(text) != std::string::npos)
      found.push_back(std::move(line));
  }
  return found;
}

std::size_t LogCapture::count(std::string_view level, std::string_view target,
                              std::string_view message) const {
  std::size_t n = 0;
  for (const auto& line : lines())
    n += line.level == level && line.target == target && line.message == message;
  return n;
}

bool LogCapture::wait_for(std::string_view level, std::string_view target, std::string_view message,
                          std::size_t times, std::chrono::steady_clock::duration deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (count(level, target, message) < times) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvane::testing
