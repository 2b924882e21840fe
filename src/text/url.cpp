#include "text/url.hpp"

namespace orvane {

std::string mask_api_key(std::string_view url) {
  const auto query_start = url.find('?');
  if (query_start == std::string_view::npos)
    return std::string(url);
  const auto fragment = url.find('#', query_start);
  const auto query_end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query_start + 1));
  std::size_t pos = query_start + 1;
  while (pos <= query_end) {
    auto amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > query_end)
      amp = query_end;
    const auto param = url.substr(pos, amp - pos);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "api_key") {
      out.append(param.substr(0, eq + 1));
      out.append(API_KEY_MASK);
    } else {
      out.append(param);
    }
    if (amp < query_end)
      out.push_back('&');
    pos = amp + 1;
  }
  out.append(url.substr(query_end));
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

}  // namespace orvane
