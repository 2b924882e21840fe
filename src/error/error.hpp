#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane {

// An error with the chain of lower errors it was built from, outermost first.
// Errors that embed a lower error in their own text ("Invalid port '{}': {}")
// carry no causes; errors that wrap one under a context text do.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps `cause` under a context text whose own message is what a log line shows.
  static Error wrap(std::string context, Error cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The report written to standard error when the program ends with an error:
// "Error: ", the message, then the causes under "Caused by:", ending with a line feed.
std::string error_report(const Error& error);

}  // namespace orvane
