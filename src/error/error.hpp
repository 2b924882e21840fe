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
  DepthReset,     // the TWS gateway reset its depth rows: the book must be emptied (317)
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

  // The same error with a line for the reader after its report, such as where the values
  // behind it came from; the message, causes and kind stay as they are.
  Error with_note(std::string note) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  const std::string& note() const { return note_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_;
  std::string note_;
};

// The report written to standard error when the program ends with an error:
// "Error: ", the message, then the causes under "Caused by:", ending with a line feed;
// then the note, if any, as one more line.
std::string error_report(const Error& error);

}  // namespace orvane
