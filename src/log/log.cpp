#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "log/line_format.hpp"

namespace orvane::log {

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

// Formats each line on the emitting thread and writes it with one write(2);
// the file is opened with O_APPEND, so lines from several threads never interleave.
class LineSink final : public spdlog::sinks::sink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}

  void log(const spdlog::details::log_msg& msg) override {
    const auto line = format_line(msg.time, from_spdlog(msg.level),
                                  std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string_view(msg.payload.data(), msg.payload.size()));
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;  // nowhere to report a failing log file
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int fd_;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<LineSink> sink;
  Filter filter;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until exit; tasks may log during shutdown
  return *r;
}

void configure(spdlog::logger& logger, const Registry& r) {
  logger.sinks().clear();
  if (r.sink) {
    logger.sinks().push_back(r.sink);
    logger.set_level(to_spdlog(r.filter.level_for(logger.name())));
  } else {
    logger.set_level(spdlog::level::off);
  }
  logger.flush_on(spdlog::level::off);
}

// Why the open failed. The refusals asked for by the open's flags are named, since the
// system's text would mislead: a symbolic link gives "Too many levels of symbolic links".
std::string open_failure(const std::string& path, int error_number) {
  struct stat status {};
  const bool found = ::lstat(path.c_str(), &status) == 0;
  if (error_number == ELOOP && found && S_ISLNK(status.st_mode))
    return "it is a symbolic link";
  if (error_number == ENXIO && found && S_ISFIFO(status.st_mode))
    return "it is a FIFO that nobody reads";
  return os_message(error_number);
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto created = std::make_unique<spdlog::logger>(std::string(target));
    configure(*created, r);
    it = r.loggers.emplace(std::string(target), std::move(created)).first;
  }
  return *it->second;
}

std::expected<FileDescriptor, Error> create_log_file(const std::string& path) {
  const auto fail = [&path](const std::string& reason) {
    return std::unexpected(Error(fmt::format("Failed to create log file {}: {}", path, reason)));
  };
  // Not O_TRUNC: another user's file must be refused before anything in it changes.
  // O_NONBLOCK: a FIFO with no reader fails at once (ENXIO) instead of waiting for one.
  FileDescriptor file(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file.valid())
    return fail(open_failure(path, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return fail(os_message(errno));
  // Any user can leave a file or a FIFO in a shared folder; only root can make a device.
  const bool device = S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode);
  if (!device && status.st_uid != ::geteuid())
    return fail("it is owned by another user");
  if (S_ISREG(status.st_mode) &&
      (::ftruncate(file.get(), 0) != 0 || ::fchmod(file.get(), 0600) != 0))
    return fail(os_message(errno));
  // From here writes wait as they do on any file.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(os_message(errno));
  return file;
}

void install(Filter filter, FileDescriptor file) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.sink)
    return;
  r.filter = std::move(filter);
  r.sink = std::make_shared<LineSink>(file.release());
  for (auto& [name, logger] : r.loggers)
    configure(*logger, r);
}

}  // namespace orvane::log
