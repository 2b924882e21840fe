#include "text/json_text.hpp"

#include <nlohmann/json.hpp>

namespace orvane {

std::string compact_json(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : members)
    object[std::string(name)] = std::string(value);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvane
