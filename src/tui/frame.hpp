#pragma once

#include "tui/toolkit/buffer.hpp"
#include "tui/ui_context.hpp"

namespace orvane {

// Draws one frame of the interface over the whole of `screen` (reset first), reading the shared
// cells under their locks in a fixed order and refreshing the pressure metrics in `state` when
// the book changed. It holds no lock when it returns; the backend then writes the buffer out.
// Drawing into a buffer cannot fail: the terminal's errors come from the backend's output.
void draw_frame(tui::Buffer& screen, const UiContext& context, FrameState& state,
                const UiMode& mode);

}  // namespace orvane
