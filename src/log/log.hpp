#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "error/error.hpp"
#include "file/descriptor.hpp"
#include "log/filter.hpp"

namespace orvane::log {

// The targets that the program's events carry.
inline constexpr std::string_view ORVANE_TUI = "orvane_tui";
inline constexpr std::string_view QUIC = "orvane::quic";
inline constexpr std::string_view QUIC_CLIENT = "orvane::quic_client";
inline constexpr std::string_view WS_CLIENT = "orvane::ws_client";
inline constexpr std::string_view LULD = "orvane::luld";
inline constexpr std::string_view IBKR = "orvane::ibkr";
inline constexpr std::string_view IBKR_CLIENT = "orvane::ibkr_client";
inline constexpr std::string_view TUNNEL_CLIENT = "orvane::tunnel_client";
inline constexpr std::string_view TWS = "orvane::tws";

// The program's own directive prefix: "orvane={level}".
inline constexpr std::string_view PROGRAM_PREFIX = "orvane";

// The filter environment variable (spdlog's own name).
inline constexpr const char* FILTER_ENV = "SPDLOG_LEVEL";

// The logger of one target, for the life of the process. Until install() it
// writes nothing; afterwards it admits what the installed filter admits.
spdlog::logger& logger(std::string_view target);

// Creates or truncates the file, owner-only. The default path is in a world-writable
// folder, so a symbolic link as the last component and a file or FIFO of another user are
// refused, and a FIFO with no reader fails at once. Devices such as /dev/null are written
// as they are. A failure names the path: "Failed to create log file /tmp/x.log: " and the
// system's text, or for a refusal which it is ("it is a symbolic link").
std::expected<FileDescriptor, Error> create_log_file(const std::string& path);

// Installs the filter and the file writer for the whole process; only the first call counts.
void install(Filter filter, FileDescriptor file);

}  // namespace orvane::log
