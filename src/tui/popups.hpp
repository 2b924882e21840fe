#pragma once

#include <string_view>

#include "tui/settings_form.hpp"
#include "tui/toolkit/buffer.hpp"

namespace orvane {

// A `width` x `height` area centred on `screen`, shrunk to the screen and put at its edge when it
// does not fit.
tui::Rect centered_rect(int width, int height, tui::Rect screen);

// Each pop-up clears its area first, so the panels beneath do not show through.
void render_help_popup(tui::Buffer& frame);
// The API key, and the secrets inside the URLs, are drawn masked: one mask character per
// character, so only their lengths show.
void render_settings_popup(tui::Buffer& frame, const SettingsForm& form);
void render_symbol_popup(tui::Buffer& frame, std::string_view typed);

}  // namespace orvane
