#include "settings/saved_values_note.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane {

namespace {

// A text as the file writes it, so that a blank or a control character shows.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> saved_values_note(const SavedSettings& in_force, SessionKind kind,
                                             const std::filesystem::path& file) {
  if (kind != SessionKind::Direct && kind != SessionKind::QuicTunnel)
    return std::nullopt;
  std::vector<std::string> values;
  if (in_force.protocol)
    values.push_back("protocol " + quoted(*in_force.protocol));
  if (kind == SessionKind::Direct) {
    if (in_force.host)
      values.push_back("host " + quoted(*in_force.host));
    if (in_force.port)
      values.push_back(fmt::format("port {}", *in_force.port));
  }
  if (values.empty())
    return std::nullopt;

  std::string named = values.front();
  for (std::size_t i = 1; i < values.size(); ++i)
    named += (i + 1 == values.size() ? " and " : ", ") + values[i];
  return fmt::format("({} {} saved in {})", named, values.size() == 1 ? "is" : "are",
                     file.string());
}

}  // namespace orvane
