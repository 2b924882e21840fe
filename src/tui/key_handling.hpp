#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tui/settings_form.hpp"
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

struct KeyEffect {
  UiMode mode;
  UserControls controls;
  std::optional<SettingsEdit> save;  // set together with the outcome ReloadSettings
  std::optional<UiOutcome> outcome;  // the run ends with it
};

// The effect of one key event in `mode`; the context gives the values in force for a new
// settings form and max_depth. A key release changes nothing.
KeyEffect handle_key(UiMode mode, const tui::KeyEvent& key, UserControls controls,
                     const UiContext& context);

}  // namespace orvane
