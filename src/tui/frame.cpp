#include "tui/frame.hpp"

namespace orvane {

void draw_frame(tui::Buffer& screen, const UiContext& /*context*/, FrameState& /*state*/,
                const UiMode& /*mode*/) {
  screen.reset();
}

}  // namespace orvane
