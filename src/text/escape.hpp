#pragma once

#include <string>
#include <string_view>

// A peer's words made safe for a person to read, in a log line or on the terminal:
//
//   append_escaped(line, "bye\n\x1b[2J\xff");         // bye\n\x1b[2J\xff
//   escaped("Error: x\n    \x1b[2Jgone", LineFeeds::Keep);   // the line feed stays
//
// Line feed, carriage return and tab come out as "\n", "\r" and "\t", the other C0
// characters and DEL as "\x1b", the C1 characters as "\u{85}", and each byte that is not
// part of well-formed UTF-8 as "\xff". Everything else, non-ASCII included, stays as it is.
namespace orvane {

enum class LineFeeds {
  Escape,  // one line, whatever the text holds (a log line)
  Keep,    // the text's own lines stay (a report of several lines)
};

void append_escaped(std::string& out, std::string_view text,
                    LineFeeds line_feeds = LineFeeds::Escape);

std::string escaped(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

}  // namespace orvane
