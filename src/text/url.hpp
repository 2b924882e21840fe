#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// URLs as the program's transports take them: split, parsed, given a key, and masked
// wherever one is quoted:
//   auto url = parse_url("wss://relay.example:8443/api/ws/l2?api_key=k");
//   if (url) connect(url->host, url->port.value_or(443), url->target());
//   log("connect failed ({})", mask_api_key(text));
// Nothing is percent-decoded on the way; the parts are as written.
namespace orvane {

// The parts of a URL text, "scheme://user-info@host:port/path?query#fragment", as views
// into the text. Any text splits: without "://" there is no scheme and no authority, and
// the parts a text lacks are empty. The authority ends at the first '/', '?' or '#',
// the path at the first '?' or '#'. Concatenated (with "://" after a scheme), the parts
// give the text back.
struct UrlParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view query;     // with its leading '?'
  std::string_view fragment;  // with its leading '#'
};

UrlParts split_url(std::string_view text);

// A URL with a scheme and a host.
struct Url {
  std::string scheme;
  std::optional<std::string> user_info;
  std::string host;       // an IPv6 literal without its brackets
  std::string host_port;  // host and port as written, without user-info
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The request target: the path ("/" when empty), then '?' and the query.
  std::string target() const;
};

// Fails with a reason (which quotes no part of the text) when there is no scheme or no
// host, an IPv6 literal lacks its ']', or the port is not plain digits up to 65535. An
// empty port ("host:") counts as none.
std::expected<Url, std::string> parse_url(std::string_view text);

// A port: an optional '+', then one or more ASCII digits, at most 65535 (leading zeros
// allowed). The reason names the first fault, left to right: "cannot parse integer from
// empty string", "invalid digit found in string" (a lone '+' too), or "number too large
// to fit in target type".
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

// The text that stands for a secret wherever a URL is quoted.
inline constexpr std::string_view API_KEY_MASK = "***";

// The URL with its secrets masked: the value of every api_key parameter, in the query and
// in the fragment, its name compared without regard to case or percent-encoding, and a
// user-info password. A key's value runs to the next '&' or '#', '?' and all; a name may
// also start after a '?'. Every text that quotes a URL goes through here.
std::string mask_api_key(std::string_view url);

// The URL as a field being typed shows it: each character of every secret that
// mask_api_key masks is drawn as `mask`, so only the secrets' lengths show.
std::string mask_each_secret_character(std::string_view url, std::string_view mask);

// The part url.substr(offset, length) as it may be quoted: each secret of the whole URL
// that the part covers, even in part, is masked. For texts that quote a piece of a URL.
std::string mask_url_part(std::string_view url, std::size_t offset,
                          std::size_t length = std::string_view::npos);

// RFC 3986 percent-encoding: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string percent_encode(std::string_view value);

// The URL with the key appended as the api_key query parameter, percent-encoded: after
// "&" when the URL holds a '?' anywhere, else after "?". An empty key is appended too;
// no key leaves the URL as it is.
std::string with_api_key(std::string_view url, const std::optional<std::string>& api_key);

}  // namespace orvane
