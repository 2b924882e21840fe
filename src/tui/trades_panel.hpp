#pragma once

#include "state/shared_state.hpp"
#include "tui/toolkit/buffer.hpp"

namespace orvane {

// A trade is Green or Red only when its price moved by more than this from the trade before it.
inline constexpr double TICK_EPSILON = 0.00001;

// The time-and-sales tape, newest trade at the top, as many as fit.
void render_trades_panel(tui::Buffer& frame, tui::Rect area, const Trades& trades);

}  // namespace orvane
