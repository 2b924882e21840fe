#include "text/url.hpp"

namespace orvane {

std::string mask_api_key(std::string_view url) {
  const auto query_start = url.find('?');
  if (query_start == std::string_view::npos)
    return std::string(url);

  // Parameters after the '?' and in the fragment alike: no key may reach a log line.
  std::string out(url.substr(0, query_start + 1));
  std::string_view rest = url.substr(query_start + 1);
  for (;;) {
    const auto end = rest.find_first_of("&#");
    const auto param = rest.substr(0, end);
    if (param.starts_with("api_key=")) {
      out.append("api_key=");
      out.append(API_KEY_MASK);
    } else {
      out.append(param);
    }
    if (end == std::string_view::npos)
      break;
    out.push_back(rest[end]);
    rest.remove_prefix(end + 1);
  }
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
