#include "text/json_text.hpp"

#include "text/utf8.hpp"

namespace orvane {

namespace {

// Walks a text without building anything and stops it at the first opening bracket or
// brace beyond the depth limit.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() { return ++depth_ <= CONTROL_TEXT_DEPTH_LIMIT; }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

}  // namespace

std::string compact_json(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : members)
    object[std::string(name)] = std::string(value);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ControlText> read_control_text(std::string_view text) {
  if (text.size() > CONTROL_TEXT_LIMIT)
    return std::nullopt;
  DepthCheck check;
  if (!nlohmann::json::sax_parse(text, &check))
    return std::nullopt;
  ControlText control{.value = nlohmann::json::parse(text, nullptr, false), .type = {}};
  if (control.value.is_discarded())
    return std::nullopt;
  if (control.value.is_object()) {
    const auto type = control.value.find("type");
    if (type != control.value.end() && type->is_string())
      control.type = type->get<std::string>();
  }
  return control;
}

std::string pong_text() {
  return compact_json({{"action", "pong"}});
}

std::string logged_text(std::string_view text) {
  if (text.size() <= LOGGED_TEXT_LIMIT)
    return std::string(text);
  std::string shown(text.substr(0, utf8::character_start(text, LOGGED_TEXT_LIMIT)));
  shown += "...";
  return shown;
}

}  // namespace orvane
