#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/saved_settings.hpp"

// The settings pop-up's form: one row of SETTINGS_FORM per field says where it is drawn,
// which saved value it edits and how, so a field is added or changed in that table alone.
//
//   SettingsForm form = form_of(context.settings);    // the values in force
//   form.field(SettingsField::Host) += "x";           // typing into the buffers
//   if (auto edit = edit_of(form)) edit->apply_to(loaded);  // none while the port is bad
namespace orvane {

inline constexpr std::size_t SETTINGS_FIELD_MAX = 64;  // bytes, checked before a character is added

// The field numbers of the settings form, in the order Tab walks them.
enum class SettingsField : std::uint8_t { Protocol, Remote, QuicUrl, Host, Port, ApiKey };

using SavedText = std::optional<std::string> SavedSettings::*;
using SavedPort = std::optional<std::uint16_t> SavedSettings::*;

// How a field's value is drawn: as typed, each character as a mask character, or as typed
// with only the secrets inside its URL masked so.
enum class FieldMask : std::uint8_t { None, Whole, UrlSecrets };

struct SettingsFormField {
  SettingsField buffer;
  std::string_view label;  // drawn before the value, padded to the values' column
  std::string_view hint;   // drawn after the value, or nothing
  bool gap_before;         // a blank line above it in the pop-up
  FieldMask mask;
  // A text is saved trimmed, absent when that leaves nothing; a port only when it reads
  // as one, untrimmed, or the form does not save at all.
  std::variant<SavedText, SavedPort> saved;
};

// In buffer order, which is Tab order and the pop-up's order.
inline constexpr std::array<SettingsFormField, 6> SETTINGS_FORM{{
    {SettingsField::Protocol, "  Protocol   ", "  (ws/quic/direct)", false, FieldMask::None,
     &SavedSettings::protocol},
    {SettingsField::Remote, "  Remote URL ", "", false, FieldMask::UrlSecrets,
     &SavedSettings::remote},
    {SettingsField::QuicUrl, "  QUIC URL   ", "", false, FieldMask::UrlSecrets,
     &SavedSettings::quic_url},
    {SettingsField::Host, "  IBKR Host  ", "", true, FieldMask::None, &SavedSettings::host},
    {SettingsField::Port, "  IBKR Port  ", "", false, FieldMask::None, &SavedSettings::port},
    {SettingsField::ApiKey, "  API Key    ", "", true, FieldMask::Whole, &SavedSettings::api_key},
}};
inline constexpr std::size_t SETTINGS_FIELD_COUNT = SETTINGS_FORM.size();

constexpr bool in_buffer_order() {
  for (std::size_t i = 0; i < SETTINGS_FIELD_COUNT; ++i) {
    if (static_cast<std::size_t>(SETTINGS_FORM[i].buffer) != i)
      return false;
  }
  return true;
}
static_assert(in_buffer_order(), "SETTINGS_FORM lists the fields in SettingsField order");

struct SettingsForm {
  std::array<std::string, SETTINGS_FIELD_COUNT> fields;  // indexed by SettingsField
  std::uint8_t active = 0;                               // the SettingsField being edited

  std::string& field(SettingsField which) { return fields[static_cast<std::size_t>(which)]; }
  const std::string& field(SettingsField which) const {
    return fields[static_cast<std::size_t>(which)];
  }
  friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

// What the settings pop-up saves: the values the form edits, read as SETTINGS_FORM says;
// the saved values the form does not edit stay absent.
struct SettingsEdit {
  SavedSettings values;

  // Replaces in `settings` the values the form edits, keeping the rest as loaded.
  void apply_to(SavedSettings& settings) const;
  friend bool operator==(const SettingsEdit&, const SettingsEdit&) = default;
};

// A form of `settings`, an absent value as an empty field, the first field active.
SettingsForm form_of(const SavedSettings& settings);

// The form's values; none when a field does not read as its value (a bad port).
std::optional<SettingsEdit> edit_of(const SettingsForm& form);

}  // namespace orvane
