#include "text/url.hpp"

#include <algorithm>
#include <vector>

#include "text/utf8.hpp"

namespace orvane {

namespace {

constexpr std::string_view SCHEME_END = "://";
constexpr std::string_view KEY_NAME = "api_key";

// A secret's place in a URL text: [begin, end), empty for a key parameter without value.
struct Secret {
  std::size_t begin;
  std::size_t end;
};

std::size_t offset_in(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A parameter name as a server reads it: "API_KEY" and "api%5Fkey" name the key too.
bool names_the_key(std::string_view name) {
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 &&
        hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    decoded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return decoded == KEY_NAME;
}

std::vector<Secret> secrets_of(std::string_view url) {
  std::vector<Secret> secrets;
  const auto parts = split_url(url);

  if (const auto at = parts.authority.rfind('@'); at != std::string_view::npos) {
    const auto colon = parts.authority.substr(0, at).find(':');
    if (colon != std::string_view::npos && colon + 1 < at) {
      const auto start = offset_in(url, parts.authority);
      secrets.push_back({start + colon + 1, start + at});
    }
  }

  // Parameters after the '?' and in the fragment alike. A '?' starts a name as '&' does,
  // so that no reading of the text leaves a key in the clear; a key's value, though, runs
  // on to the next '&' or '#', '?', '/', ':', '=' and '@' and all, as the relay reads it.
  const auto params = parts.query.empty() ? parts.fragment : parts.query;
  if (params.empty())
    return secrets;
  std::string_view rest = url.substr(offset_in(url, params) + 1);
  for (;;) {
    auto end = rest.find_first_of("&#?");
    const auto param = rest.substr(0, end);
    if (const auto equals = param.find('=');
        equals != std::string_view::npos && names_the_key(param.substr(0, equals))) {
      const auto rest_start = offset_in(url, rest);
      end = rest.find_first_of("&#", equals + 1);
      secrets.push_back(
          {rest_start + equals + 1, end == std::string_view::npos ? url.size() : rest_start + end});
    }
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return secrets;
}

}  // namespace

UrlParts split_url(std::string_view text) {
  UrlParts parts{text.substr(0, 0), text.substr(0, 0), {}, {}, {}};
  std::string_view rest = text;
  // A "://" after the first '/', '?' or '#' belongs to a path or query, not to a scheme.
  const auto scheme_end = text.find(SCHEME_END);
  if (scheme_end != std::string_view::npos && text.find_first_of("/?#") > scheme_end) {
    parts.scheme = text.substr(0, scheme_end);
    rest = text.substr(scheme_end + SCHEME_END.size());
    parts.authority = rest.substr(0, rest.find_first_of("/?#"));
    rest.remove_prefix(parts.authority.size());
  }
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(parts.path.size());
  parts.query = rest.substr(0, rest.starts_with('?') ? rest.find('#') : 0);
  rest.remove_prefix(parts.query.size());
  parts.fragment = rest;
  return parts;
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto parts = split_url(text);
  if (parts.scheme.empty())
    return std::unexpected("URL has no scheme");
  Url url;
  url.scheme = std::string(parts.scheme);
  std::string_view host_port = parts.authority;
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
    url.user_info = std::string(host_port.substr(0, at));
    host_port.remove_prefix(at + 1);
  }

  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("invalid IPv6 address in URL");
    host = host_port.substr(1, close - 1);
    const auto after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':'))
        return std::unexpected("invalid URL authority");
      port = after.substr(1);
    }
  } else if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty())
    return std::unexpected("URL has no host");
  if (!port.empty()) {
    // A URL writes its port in plain digits; the '+' that a typed port may carry is not one.
    const auto number = parse_port(port);
    if (port.starts_with('+') || !number)
      return std::unexpected("invalid port in URL");
    url.port = *number;
  }

  url.host = std::string(host);
  url.host_port = std::string(host_port);
  url.path = std::string(parts.path);
  if (!parts.query.empty())
    url.query = std::string(parts.query.substr(1));
  if (!parts.fragment.empty())
    url.fragment = std::string(parts.fragment.substr(1));
  return url;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty())
    return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty())
      return std::unexpected("invalid digit found in string");
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

std::string mask_api_key(std::string_view url) {
  return mask_url_part(url, 0);
}

std::string mask_each_secret_character(std::string_view url, std::string_view mask) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& secret : secrets_of(url)) {
    out.append(url.substr(copied, secret.begin - copied));
    const auto characters =
        utf8::count_characters(url.substr(secret.begin, secret.end - secret.begin));
    for (std::size_t i = 0; i < characters; ++i)
      out.append(mask);
    copied = secret.end;
  }
  out.append(url.substr(copied));
  return out;
}

std::string mask_url_part(std::string_view url, std::size_t offset, std::size_t length) {
  offset = std::min(offset, url.size());
  const std::size_t end = length < url.size() - offset ? offset + length : url.size();
  std::string out;
  std::size_t copied = offset;
  for (const auto& secret : secrets_of(url)) {
    const bool covered = secret.begin == secret.end ? offset <= secret.begin && secret.begin <= end
                                                    : secret.begin < end && secret.end > offset;
    if (!covered)
      continue;
    out.append(url.substr(copied, std::max(secret.begin, copied) - copied));
    out.append(API_KEY_MASK);
    copied = std::max(copied, std::min(secret.end, end));
  }
  out.append(url.substr(copied, end - copied));
  return out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string with_api_key(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  if (!api_key)
    return out;
  out.append(url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=");
  out.append(percent_encode(*api_key));
  return out;
}

}  // namespace orvane
