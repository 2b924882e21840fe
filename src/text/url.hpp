#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The text that stands for an api_key value wherever a URL is logged.
inline constexpr std::string_view API_KEY_MASK = "***";

// The URL with the value of every api_key query parameter replaced by the mask.
// Every URL that reaches a log line goes through here.
std::string mask_api_key(std::string_view url);

// RFC 3986 percent-encoding: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string percent_encode(std::string_view value);

}  // namespace orvane
