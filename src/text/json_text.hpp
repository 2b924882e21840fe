#pragma once

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// A compact JSON object of string members in the given order, strings escaped:
//   compact_json({{"action", "subscribe"}, {"symbol", "ABAT"}})
//   gives {"action":"subscribe","symbol":"ABAT"}
// Bytes that are not UTF-8 come out as U+FFFD.
std::string compact_json(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// A relay's JSON control texts ("Ping", "Status", "Luld") are small; a longer or deeper
// text is refused before anything is built from it, as a text that is not JSON is.
inline constexpr std::size_t CONTROL_TEXT_LIMIT = 64 * 1024;
inline constexpr std::size_t CONTROL_TEXT_DEPTH_LIMIT = 32;

struct ControlText {
  nlohmann::json value;
  // The "type" member when the value is an object with a string there.
  std::optional<std::string> type;
};

// A control text parsed (white space around it allowed); nothing when it is not JSON or
// is longer or nested deeper than the limits.
std::optional<ControlText> read_control_text(std::string_view text);

// The type of a text that asks to be answered with pong_text().
inline constexpr std::string_view PING_TYPE = "Ping";
// {"action":"pong"}
std::string pong_text();

// How much of a received text a log line quotes.
inline constexpr std::size_t LOGGED_TEXT_LIMIT = 256;

// The text as a log line quotes it: whole up to LOGGED_TEXT_LIMIT bytes, else its start
// (cut where a UTF-8 sequence begins) followed by "...".
std::string logged_text(std::string_view text);

}  // namespace orvane
