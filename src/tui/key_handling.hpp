#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/saved_settings.hpp"
#include "tui/terminal/key_event.hpp"
#include "tui/ui_context.hpp"

// The key table of the interface as a pure function, so one table of cases covers it:
//
//   const UserControls before = read_controls(context);
//   KeyEffect effect = handle_key(std::move(mode), key, before, context);
//   write_controls(context, before, effect.controls);  // only changed values are stored
//   mode = std::move(effect.mode);                     // the new mode
//   if (effect.save) save(*effect.save);               // Enter in Settings with a valid port
//   if (effect.outcome) return std::move(*effect.outcome);
namespace orvane {

// The shared values the keys change, as read once before the key.
struct UserControls {
  std::size_t display_depth = 0;
  bool show_chart = false;
  bool luld_enabled = false;

  friend bool operator==(const UserControls&, const UserControls&) = default;
};

// What the settings pop-up saves: the edited texts trimmed (absent when that leaves
// nothing) and the port it accepted.
struct SettingsEdit {
  std::optional<std::string> protocol, remote, quic_url, host, api_key;
  std::uint16_t port = 0;

  // Replaces in `settings` the values the form edits, keeping the rest as loaded.
  void apply_to(SavedSettings& settings) const;
  friend bool operator==(const SettingsEdit&, const SettingsEdit&) = default;
};

struct KeyEffect {
  UiMode mode;
  UserControls controls;
  std::optional<SettingsEdit> save;  // set together with the outcome ReloadSettings
  std::optional<UiOutcome> outcome;  // the run ends with it
};

// The effect of one key event in `mode`; the context gives the connection values for a
// new settings form and max_depth. A key release changes nothing.
KeyEffect handle_key(UiMode mode, const tui::KeyEvent& key, UserControls controls,
                     const UiContext& context);

}  // namespace orvane
