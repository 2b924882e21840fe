/*
 * Draws one whole screen. It takes the shared state's locks in a fixed order and reads atomics and
 * locked copies. It then aggregates the book to the display depth and refreshes the pressure
 * metrics when the book has changed. Finally it renders the book panel on the left, the chart and
 * trades (or trades alone) on the right, and the active popup on top. Every lock_guard stays held
 * until rendering ends, because the views reference the locked values. FrameState carries the last
 * seen update count and the last metrics from one frame to the next.
 */
#include "tui/frame.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "book/price_levels.hpp"
#include "tui/book_panel.hpp"
#include "tui/popups.hpp"
#include "tui/price_chart.hpp"
#include "tui/trades_panel.hpp"

namespace orvane {
namespace {

// Copies the value under the cell's own mutex, which is released as soon as the copy returns; used
// for values read once rather than referenced while drawing.
template <class T>
T copy_of(Locked<T>& cell) {
  const std::lock_guard lock(cell.mutex);
  return cell.value;
}

// Only the Help, SymbolInput and Settings modes draw a popup; any other alternative of the variant
// draws nothing.
void draw_popup(tui::Buffer& screen, const UiMode& mode) {
  std::visit(
      [&screen]<class Mode>(const Mode& current) {
        if constexpr (std::is_same_v<Mode, UiMode::Help>) {
          render_help_popup(screen);
        } else if constexpr (std::is_same_v<Mode, UiMode::SymbolInput>) {
          render_symbol_popup(screen, current.text);
        } else if constexpr (std::is_same_v<Mode, UiMode::Settings>) {
          render_settings_popup(screen, current.form);
        }
      },
      mode.value);
}

}  // namespace

void draw_frame(tui::Buffer& screen, const UiContext& context, FrameState& state,
                const UiMode& mode) {
  screen.reset();
  // The lock order is fixed, and the feed's tasks take one cell at a time, so this cannot
  // deadlock with them. Locks declared later are released first: price_history, then the
  // levels are dropped, then contract, trades and book.
  const std::lock_guard book_lock(context.state.book->mutex);
  const OrderBook& book = context.state.book->value;
  const std::size_t depth = context.state.display_depth->load();
  const bool connected = context.state.connected->load();

  const std::lock_guard trades_lock(context.state.trades->mutex);
  const double volume = copy_of(*context.state.volume);
  const double vwap = copy_of(*context.state.vwap);
  const std::lock_guard contract_lock(context.state.contract->mutex);
  const double limit_up = copy_of(*context.state.limit_up);
  const double limit_down = copy_of(*context.state.limit_down);
  const bool luld_connected = context.state.luld_connected->load();
  const bool luld_enabled = context.state.luld_enabled->load();

  // These vectors are built while the book's lock is held. The panel's view spans them, and they
  // stay alive until draw_frame returns.
  const std::vector<PriceLevel> bids = aggregate_levels(book.bids(), depth, true);
  const std::vector<PriceLevel> asks = aggregate_levels(book.asks(), depth, false);

  // The tracker samples once per change of the book, not once per frame.
  if (book.update_count() != state.last_seen_update) {
    state.last_seen_update = book.update_count();
    const std::lock_guard pressure_lock(context.state.pressure->mutex);
    // The tracker receives the depth-cut aggregated levels, so its metrics depend on the current
    // display depth. The stored result is what frames show until the book next changes.
    state.metrics = context.state.pressure->value.update(bids, asks, book.best_bid());
  }

  const bool show_chart = context.state.show_chart->load();
  const std::lock_guard history_lock(context.state.price_history->mutex);
  const std::string depth_status = copy_of(*context.state.depth_status);

  const auto [left, right] = tui::split_columns(screen.area(), 65);
  render_book_panel(screen, left,
                    BookPanelView{book, depth, connected, bids, asks, state.metrics, volume, vwap,
                                  context.state.contract->value, limit_up, limit_down,
                                  luld_connected, luld_enabled, depth_status});
  if (show_chart) {
    const auto [chart_area, trades_area] = tui::split_rows(right, 50);
    render_price_chart(screen, chart_area, context.state.price_history->value);
    render_trades_panel(screen, trades_area, context.state.trades->value);
  } else {
    render_trades_panel(screen, right, context.state.trades->value);
  }
  // The popup is drawn last so that it lies over the panels.
  draw_popup(screen, mode);
}

}  // namespace orvane
