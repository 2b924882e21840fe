/*
 * Builds the book panel's lines from a BookPanelView and hands them to render_panel inside a
 * titled block. The lines are, in order: a status line, an optional depth warning, contract,
 * pressure, volume and LULD lines, then the ladder header, the ladder rows with their per-exchange
 * sub-rows, and a key legend. Each ladder row is a bid half and an ask half around a " │ "
 * divider, and a missing half is BLANK_HALF. Size bars are scaled to the largest level on either
 * side. Bar texts of up to BAR_CELLS cells are built once and reused.
 */
#include "tui/book_panel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "settings/version.hpp"
#include "tui/format.hpp"
#include "tui/panel_frame.hpp"
#include "tui/text_columns.hpp"

namespace orvane {
namespace {

using tui::Color;
using tui::fg;
using tui::Line;
using tui::Span;

constexpr tui::Style LABEL = fg(Color::Gray);
constexpr std::string_view BAR_CELL = "█";
constexpr int HALF_COLUMNS = 29;  // a missing half of a ladder row is this many blanks

// Green above `above`, Red below `below`, White otherwise. With equal bounds such as (1.0, 1.0),
// only exactly 1.0 is White, and NaN compares false both ways, so it is White too.
Color above_below(double value, double above, double below) {
  if (value > above) {
    return Color::Green;
  }
  return value < below ? Color::Red : Color::White;
}

// "+" for zero and up; a negative value brings its own sign.
std::string signed_text(double value, int decimals) {
  // Examples: 1.234 with 2 decimals gives "+1.23", and -0.5 with 1 decimal gives "-0.5".
  return fmt::format(FMT_COMPILE("{}{:.{}f}"), value >= 0.0 ? "+" : "", value, decimals);
}

// Shows one of three states: disconnected; connected with both book sides empty; or the depth, the
// spread prefixed with "$" ("--" when the book gives none) and the update count.
Line status_line(const BookPanelView& view) {
  const std::string& symbol = view.book.symbol();
  std::string text;
  if (!view.connected) {
    text = fmt::format(FMT_COMPILE(" {} L2 | DISCONNECTED"), symbol);
  } else if (view.book.bids().empty() && view.book.asks().empty()) {
    text = fmt::format(FMT_COMPILE(" {} L2 | Waiting for data..."), symbol);
  } else {
    const std::optional<double> spread = view.book.spread();
    const std::string spread_text =
        spread ? fmt::format(FMT_COMPILE("Spread: ${}"), format_price(*spread)) : "Spread: --";
    text = fmt::format(FMT_COMPILE(" {} L2 | Depth: {} | {} | Updates: {}"), symbol, view.depth,
                       spread_text, view.book.update_count());
  }
  return {Span{std::move(text), tui::bold_fg(Color::White)}};
}

Line pressure_line(const PressureMetrics& metrics) {
  Line line;
  // 14 is the exact span count: four labels, the ratio, Z, three sums with their two slashes, and
  // the two tick counts with their slash.
  line.reserve(14);
  line.push_back({" Pressure: ", LABEL});
  line.push_back({fmt::format(FMT_COMPILE("{:.2f}"), metrics.ratio),
                  fg(above_below(metrics.ratio, 1.0, 1.0))});
  line.push_back({"  Z: ", LABEL});
  if (metrics.z_score) {
    line.push_back(
        {signed_text(*metrics.z_score, 2), fg(above_below(*metrics.z_score, 0.5, -0.5))});
  } else {
    line.push_back({"--", fg(Color::White)});
  }
  line.push_back({"  Cum100/20/5: ", LABEL});
  const double sums[] = {metrics.cum_100, metrics.cum_20, metrics.cum_5};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      line.push_back({"/", LABEL});
    }
    line.push_back({signed_text(sums[i], 1), fg(above_below(sums[i], 0.0, 0.0))});
  }
  line.push_back({"  Ticks: ", LABEL});
  line.push_back({fmt::format(FMT_COMPILE("{}"), metrics.up_ticks), fg(Color::Green)});
  line.push_back({"/", LABEL});
  line.push_back({fmt::format(FMT_COMPILE("{}"), metrics.down_ticks), fg(Color::Red)});
  return line;
}

Line luld_line(const BookPanelView& view) {
  // The limits are shown only when both are positive and the LULD feed is connected; in every
  // other case the line reads "connecting...".
  if (view.limit_down > 0.0 && view.limit_up > 0.0 && view.luld_connected) {
    return {
        Span{" LULD: ", LABEL},
        Span{fmt::format(FMT_COMPILE("▲{}"), format_price(view.limit_up)), fg(Color::Magenta)},
        Span{" / ", LABEL},
        Span{fmt::format(FMT_COMPILE("▼{}"), format_price(view.limit_down)), fg(Color::Magenta)}};
  }
  return {Span{" LULD: connecting...", LABEL}};
}

// How many of its BAR_CELLS a level fills: any positive size at least one.
std::size_t bar_cells(std::int64_t total_size, std::int64_t max_size) {
  // Example: a total of 30 against a max of 200 over 10 cells gives 1.5, which rounds up to 2. A
  // size of 0 or below gives 0 cells. max_size comes from largest_size and is at least 1.
  const double cells = std::ceil(static_cast<double>(total_size) / static_cast<double>(max_size) *
                                 static_cast<double>(BAR_CELLS));
  return cells > 0.0 ? static_cast<std::size_t>(cells) : 0;
}

// The bar texts of 0 to BAR_CELLS cells: on the bid side a blank, the fill and the bar (growing
// to the left); on the ask side the bar, the fill and a blank.
struct BarTexts {
  std::array<std::string, BAR_CELLS + 1> bid, ask;

  // Runs once, when BARS is initialised. Example: bid[3] is a blank, 7 fill blanks and 3 bar
  // cells, and ask[3] is 3 bar cells, 7 blanks and a blank. bar_span then hands out these stored
  // texts through Span::fixed instead of formatting them each frame.
  BarTexts() {
    for (std::size_t cells = 0; cells <= BAR_CELLS; ++cells) {
      const std::string fill(BAR_CELLS - cells, ' ');
      bid[cells] = fmt::format(FMT_COMPILE(" {}{}"), fill, repeat(BAR_CELL, cells));
      ask[cells] = fmt::format(FMT_COMPILE("{}{} "), repeat(BAR_CELL, cells), fill);
    }
  }
};
const BarTexts BARS;

constexpr std::string_view BLANK_HALF = "                             ";  // HALF_COLUMNS blanks
static_assert(BLANK_HALF.size() == HALF_COLUMNS);

tui::Span bar_span(std::size_t cells, bool bid, tui::Style style) {
  if (cells <= BAR_CELLS) {
    return tui::Span::fixed(bid ? BARS.bid[cells] : BARS.ask[cells], style);
  }
  const std::string bar = repeat(BAR_CELL, cells);  // more than the bar holds: no fill
  return {bid ? fmt::format(FMT_COMPILE(" {}"), bar) : fmt::format(FMT_COMPILE("{} "), bar), style};
}

// A missing level, which happens when the other side is deeper, is drawn as BLANK_HALF so the
// divider stays in its column. Otherwise the half is the size right-aligned in 8 columns, the bar
// growing left, and the price padded to 8.
void add_bid_half(Line& line, const PriceLevel* level, std::int64_t max_size) {
  if (level == nullptr) {
    line.push_back(tui::Span::fixed(BLANK_HALF, tui::Style{}));
    return;
  }
  line.push_back({fmt::format(FMT_COMPILE(" {:>8}"), level->total_size), fg(Color::Green)});
  line.push_back(bar_span(bar_cells(level->total_size, max_size), true, fg(Color::Green)));
  line.push_back(
      {fmt::format(FMT_COMPILE(" {}"), pad_left(format_price(level->price), 8)), fg(Color::White)});
}

// Mirrors the bid half: the price padded to 8, the bar growing right, then the size left-aligned
// in 8 columns.
void add_ask_half(Line& line, const PriceLevel* level, std::int64_t max_size) {
  if (level == nullptr) {
    line.push_back(tui::Span::fixed(BLANK_HALF, tui::Style{}));
    return;
  }
  line.push_back({fmt::format(FMT_COMPILE("{} "), pad_right(format_price(level->price), 8)),
                  fg(Color::White)});
  line.push_back(bar_span(bar_cells(level->total_size, max_size), false, fg(Color::Red)));
  line.push_back({fmt::format(FMT_COMPILE("{:<8}"), level->total_size), fg(Color::Red)});
}

// An entry with no exchange name is shown as "L1".
std::string_view exchange_text(const std::string& exchange) {
  return exchange.empty() ? std::string_view("L1") : std::string_view(exchange);
}

// The exchanges of a level, only for a level of two or more.
std::size_t sub_row_count(const PriceLevel* level) {
  return level != nullptr && level->entries.size() >= 2 ? level->entries.size() : 0;
}

// All Gray: the bid part (size, bracketed exchange, blanks to the centre), the centre line and
// the ask part (blanks, bracketed exchange, size), written in short pieces that need no
// allocation.
Line sub_row(const PriceLevel* bid, const PriceLevel* ask, std::size_t k) {
  Line line;
  // The same k indexes both sides. A side with fewer entries, or one with a single entry, gets a
  // blank bid half, or no ask part at all, since the ask part ends the line.
  if (k < sub_row_count(bid)) {
    const auto& [exchange, size] = bid->entries[k];
    line.push_back({fmt::format(FMT_COMPILE("{:>9} ["), size), LABEL});
    line.push_back({pad_right(exchange_text(exchange), 4), LABEL});
    line.push_back({"]             ", LABEL});
  } else {
    line.push_back(tui::Span::fixed(BLANK_HALF, LABEL));
  }
  line.push_back({" │ ", LABEL});
  if (k < sub_row_count(ask)) {
    const auto& [exchange, size] = ask->entries[k];
    line.push_back({"              [", LABEL});
    line.push_back({pad_right(exchange_text(exchange), 4), LABEL});
    line.push_back({fmt::format(FMT_COMPILE("] {}"), size), LABEL});
  }
  return line;
}

// Starts from the first level's size rather than from 1, then takes the maximum over both shown
// sides. Any result under 2, including the no-levels case, becomes 1, so the divisor in bar_cells
// is never zero.
std::int64_t largest_size(const BookPanelView& view) {
  std::int64_t largest = 1;
  bool any = false;
  for (const auto side : {view.bids, view.asks}) {
    for (const PriceLevel& level : side) {
      largest = any ? std::max(largest, level.total_size) : level.total_size;
      any = true;
    }
  }
  return largest < 2 ? 1 : largest;
}

// The ladder rows and their sub-rows, until `lines` holds `capacity` lines.
void add_ladder_rows(std::vector<Line>& lines, std::size_t capacity, const BookPanelView& view) {
  const std::int64_t max_size = largest_size(view);
  // rows follows the deeper side; past the end of the shallower side, that side's halves are
  // blank.
  const std::size_t rows = std::max(view.bids.size(), view.asks.size());
  // Both loops stop at capacity, so a ladder taller than the area is cut, possibly between a row
  // and its sub-rows.
  for (std::size_t i = 0; i < rows && lines.size() < capacity; ++i) {
    const PriceLevel* bid = i < view.bids.size() ? &view.bids[i] : nullptr;
    const PriceLevel* ask = i < view.asks.size() ? &view.asks[i] : nullptr;
    Line row;
    row.reserve(7);
    add_bid_half(row, bid, max_size);
    row.push_back({" │ ", LABEL});
    add_ask_half(row, ask, max_size);
    lines.push_back(std::move(row));
    // Example: 3 bid exchanges and 2 ask exchanges give 3 sub-rows, and the third one has an empty
    // ask part.
    const std::size_t subs = std::max(sub_row_count(bid), sub_row_count(ask));
    for (std::size_t k = 0; k < subs && lines.size() < capacity; ++k) {
      lines.push_back(sub_row(bid, ask, k));
    }
  }
}

}  // namespace

void render_book_panel(tui::Buffer& frame, tui::Rect area, const BookPanelView& view) {
  // capacity limits only the ladder. The lines above the ladder come first, and the blank line and
  // key legend are appended after the ladder whatever the count.
  const std::size_t capacity = lines_inside(area);
  std::vector<Line> lines;
  lines.reserve(capacity);
  // Emptiness is judged from the full book rather than the depth-cut spans, and it decides whether
  // the pressure line appears.
  const bool has_rows = !view.book.bids().empty() || !view.book.asks().empty();

  lines.push_back(status_line(view));
  if (!view.depth_status.empty()) {
    lines.push_back(
        {Span{fmt::format(FMT_COMPILE(" ⚠ Depth: {}"), view.depth_status), fg(Color::Yellow)}});
  }
  if (view.contract) {
    Line line{Span{fmt::format(FMT_COMPILE(" {}"), view.contract->long_name), fg(Color::Yellow)}};
    // The "industry / category" suffix appears when either field is set, so one side of the slash
    // may print empty.
    if (!view.contract->industry.empty() || !view.contract->category.empty()) {
      line.push_back(
          {fmt::format(FMT_COMPILE(" | {} / {}"), view.contract->industry, view.contract->category),
           LABEL});
    }
    lines.push_back(std::move(line));
  }
  if (has_rows) {
    lines.push_back(pressure_line(view.metrics));
  }
  if (view.volume > 0.0 || view.vwap > 0.0) {
    lines.push_back({Span{" Vol: ", LABEL}, Span{format_volume(view.volume), fg(Color::Cyan)},
                     Span{"  VWAP: ", LABEL}, Span{format_price(view.vwap), fg(Color::Cyan)}});
  }
  if (view.luld_enabled) {
    lines.push_back(luld_line(view));
  }
  lines.push_back({});
  lines.push_back({Span{"     Size  Bar          Price", LABEL}, Span{" │ ", LABEL},
                   Span{"Price          Bar  Size", LABEL}});
  lines.push_back(
      {Span{fmt::format(FMT_COMPILE(" {}┼{}"), repeat("─", 29), repeat("─", 30)), LABEL}});
  add_ladder_rows(lines, capacity, view);
  lines.push_back({});
  lines.push_back(
      {Span{" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit", LABEL}});

  // The block carries the symbol title, the program version and their styles; render_panel draws
  // it around the lines.
  const std::string title = fmt::format(FMT_COMPILE(" {} L2 Book "), view.book.symbol());
  const std::string version = fmt::format(FMT_COMPILE(" v{} "), PROGRAM_VERSION);
  const tui::Block block{title, tui::bold_fg(Color::White), version, fg(Color::DarkGray),
                         fg(Color::Gray)};
  render_panel(frame, area, block, lines);
}

}  // namespace orvane
