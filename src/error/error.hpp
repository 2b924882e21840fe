#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// What an error is, for the callers that decide on it; a decision never reads the text,
// which also carries addresses, ports and a peer's words. Most errors are only reported.
enum class ErrorKind : std::uint8_t {
  Other,
  ClientIdInUse,  // the TWS gateway refused the connection's client id
};

// An error with the chain of lower errors it was built from, outermost first.
// Errors that embed a lower error in their own text ("Invalid port '{}': {}")
// carry no causes; errors that wrap one under a context text do.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // Wraps `cause` under a context text whose own message is what a log line shows; the
  // context does not change what the error is, so the cause's kind stays.
  static Error wrap(std::string context, Error cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_;
};

// The report written to standard error when the program ends with an error:
// "Error: ", the message, then the causes under "Caused by:", ending with a line feed.
std::string error_report(const Error& error);

}  // namespace orvane
