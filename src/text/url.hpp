#pragma once

#include <optional>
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

// The URL with the key appended as the api_key query parameter, percent-encoded: after
// "&" when the URL holds a '?' anywhere, else after "?". An empty key is appended too;
// no key leaves the URL as it is.
std::string with_api_key(std::string_view url, const std::optional<std::string>& api_key);

}  // namespace orvane
