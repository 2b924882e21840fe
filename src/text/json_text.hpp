#pragma once

#include <initializer_list>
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

}  // namespace orvane
