#include "tui/settings_form.hpp"

#include <utility>

#include "text/unicode.hpp"
#include "text/url.hpp"

namespace orvane {

namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

std::optional<std::string> trimmed(const std::string& text) {
  const std::string_view value = trim_white_space(text);
  if (value.empty())
    return std::nullopt;
  return std::string(value);
}

}  // namespace

void SettingsEdit::apply_to(SavedSettings& settings) const {
  for (const SettingsFormField& field : SETTINGS_FORM) {
    std::visit([&](auto member) { settings.*member = values.*member; }, field.saved);
  }
}

SettingsForm form_of(const SavedSettings& settings) {
  SettingsForm form;
  for (const SettingsFormField& field : SETTINGS_FORM) {
    form.field(field.buffer) =
        std::visit(Overloaded{
                       [&](SavedText member) { return (settings.*member).value_or(""); },
                       [&](SavedPort member) {
                         const auto& port = settings.*member;
                         return port ? std::to_string(*port) : std::string();
                       },
                   },
                   field.saved);
  }
  return form;
}

std::optional<SettingsEdit> edit_of(const SettingsForm& form) {
  SettingsEdit edit;
  for (const SettingsFormField& field : SETTINGS_FORM) {
    const std::string& text = form.field(field.buffer);
    const bool read = std::visit(Overloaded{
                                     [&](SavedText member) {
                                       edit.values.*member = trimmed(text);
                                       return true;
                                     },
                                     [&](SavedPort member) {
                                       const auto port = parse_port(text);
                                       if (port)
                                         edit.values.*member = *port;
                                       return port.has_value();
                                     },
                                 },
                                 field.saved);
    if (!read)
      return std::nullopt;
  }
  return edit;
}

}  // namespace orvane
