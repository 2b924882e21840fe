#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "book/order_book.hpp"
#include "state/shared_state.hpp"
#include "tui/frame.hpp"
#include "tui/toolkit/buffer.hpp"

namespace orvane::testing {

// A stretch of cells of one style, read back from a buffer.
struct Run {
  std::string text;
  tui::Style style;
  friend bool operator==(const Run&, const Run&) = default;
};

inline const char* color_name(tui::Color color) {
  static constexpr const char* NAMES[] = {"Default", "Red",  "Green",    "Yellow", "Magenta",
                                          "Cyan",    "Gray", "DarkGray", "White"};
  return NAMES[static_cast<int>(color)];
}

inline void PrintTo(const Run& run, std::ostream* out) {
  *out << '"' << run.text << "\" " << color_name(run.style.fg) << (run.style.bold ? " bold" : "");
}

inline Run run(std::string text, tui::Color color, bool bold = false) {
  return Run{std::move(text), tui::Style{color, bold}};
}

// Row y between columns from and to (exclusive), merged into runs of one style; blanks of the
// default style at the end are left out.
inline std::vector<Run> runs(const tui::Buffer& screen, int y, int from, int to) {
  std::vector<Run> found;
  for (int x = from; x < to; ++x) {
    const tui::Cell& cell = screen.at(x, y);
    if (found.empty() || found.back().style != cell.style) {
      found.push_back(Run{"", cell.style});
    }
    found.back().text += cell.symbol;
  }
  if (!found.empty() && found.back().style == tui::Style{}) {
    const auto end = found.back().text.find_last_not_of(' ');
    if (end == std::string::npos) {
      found.pop_back();
    } else {
      found.back().text.erase(end + 1);
    }
  }
  return found;
}

// The text of row y between columns from and to (exclusive), trailing blanks cut.
inline std::string text(const tui::Buffer& screen, int y, int from, int to) {
  std::string line;
  for (int x = from; x < to; ++x) {
    line += screen.at(x, y).symbol;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The rows of an area, from its top, each as text().
inline std::vector<std::string> lines(const tui::Buffer& screen, tui::Rect area) {
  std::vector<std::string> found;
  for (int y = area.y; y < area.bottom(); ++y) {
    found.push_back(text(screen, y, area.x, area.right()));
  }
  return found;
}

// Fresh cells of a session for `symbol` with a connected feed, shared with an interface context.
struct Session {
  explicit Session(std::string symbol = "AAPL")
      : state(new_shared_state(std::move(symbol), DisplayDefaults{.depth = 10})) {
    state.connected = make_flag(true);
    context.state = state;
    context.settings = SavedSettings{.host = "127.0.0.1", .port = 4001, .protocol = "quic"};
    context.max_depth = 10;
  }

  void apply(DepthUpdate update) {
    const std::lock_guard lock(state.book->mutex);
    state.book->value.apply(std::move(update));
  }

  void add_trade(double price, std::int64_t size = 100, std::string exchange = "NSDQ",
                 std::string time = "09:30:00") {
    const std::lock_guard lock(state.trades->mutex);
    state.trades->value.push_back(TradeRecord{std::move(time), std::move(exchange), price, size});
  }

  // One frame of `width` x `height` in the given mode.
  const tui::Buffer& draw(int width, int height, const UiMode& mode = {}) {
    screen.resize(tui::Rect{0, 0, width, height});
    draw_frame(screen, context, frame_state, mode);
    return screen;
  }

  SharedState state;
  UiContext context;
  FrameState frame_state;
  tui::Buffer screen;
};

}  // namespace orvane::testing
