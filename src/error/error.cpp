/*
 * Builds error chains and renders the text written on exit. wrap flattens a cause's own chain
 * under the new context, so a report shows one flat list of causes, outermost first.
 */
#include "error/error.hpp"

#include <fmt/format.h>

namespace orvane {

Error Error::wrap(std::string context, Error cause) {
  Error outer(std::move(context), cause.kind_);
  outer.causes_.reserve(cause.causes_.size() + 1);
  // The cause's message becomes the first cause, followed by its own causes in their order.
  outer.causes_.push_back(std::move(cause.message_));
  for (auto& c : cause.causes_)
    outer.causes_.push_back(std::move(c));
  outer.note_ = std::move(cause.note_);
  return outer;
}

Error Error::with_note(std::string note) && {
  note_ = std::move(note);
  return std::move(*this);
}

namespace {

// Appends `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n')
      out.append(indent, ' ');
  }
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        // With more than one cause, each is numbered from 0 and right-aligned in five columns;
        // with the ": " that makes seven columns, so continuation lines indent by 7.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], 7);
      }
    }
  }
  out += '\n';
  if (!error.note().empty())
    out += error.note() + '\n';
  return out;
}

}  // namespace orvane
