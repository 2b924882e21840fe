#include "tui/popups.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "text/url.hpp"
#include "text/utf8.hpp"
#include "tui/panel_frame.hpp"
#include "tui/text_columns.hpp"

namespace orvane {
namespace {

using tui::Color;
using tui::fg;
using tui::Line;
using tui::Span;

constexpr std::string_view MASK = "*";

// A field's text as the pop-up draws it; the buffer itself stays as typed.
std::string shown(const std::string& value, FieldMask mask) {
  switch (mask) {
    case FieldMask::Whole:
      return repeat(MASK, utf8::count_characters(value));
    case FieldMask::UrlSecrets:
      return mask_each_secret_character(value, MASK);
    case FieldMask::None:
      break;
  }
  return value;
}

// Clears the pop-up's area and draws its frame and lines there, border and title in `color`.
void render_popup(tui::Buffer& frame, int width, int height, std::string_view title, Color color,
                  std::span<const Line> lines) {
  const tui::Rect area = centered_rect(width, height, frame.area());
  tui::clear(area, frame);
  render_panel(frame, area, tui::Block{title, tui::bold_fg(color), {}, {}, fg(color)}, lines);
}

}  // namespace

tui::Rect centered_rect(int width, int height, tui::Rect screen) {
  const int x = screen.width >= width ? (screen.width - width) / 2 : 0;
  const int y = screen.height >= height ? (screen.height - height) / 2 : 0;
  return tui::Rect{screen.x + x, screen.y + y, std::min(width, screen.width),
                   std::min(height, screen.height)};
}

void render_help_popup(tui::Buffer& frame) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> BINDINGS = {{
      {"  /  s", "    Change symbol"},
      {"  +  =", "    Increase depth"},
      {"  -   ", "    Decrease depth"},
      {"  l   ", "    Toggle LULD bands"},
      {"  c   ", "    Toggle price chart"},
      {"  o   ", "    Settings"},
      {"  ?  h", "    This help"},
      {"  q   ", "    Quit"},
  }};
  std::vector<Line> lines;
  lines.emplace_back();
  for (const auto& [key, description] : BINDINGS) {
    lines.push_back({Span{std::string(key), fg(Color::Cyan)},
                     Span{std::string(description), fg(Color::White)}});
  }
  lines.emplace_back();
  lines.push_back({Span{"    Press any key to close", fg(Color::Gray)}});
  lines.emplace_back();
  render_popup(frame, 36, 17, " Keybindings ", Color::Cyan, lines);
}

void render_settings_popup(tui::Buffer& frame, const SettingsForm& form) {
  std::vector<Line> lines;
  lines.emplace_back();
  for (const SettingsFormField& field : SETTINGS_FORM) {
    if (field.gap_before)
      lines.emplace_back();
    const bool active = form.active == static_cast<std::uint8_t>(field.buffer);
    std::string value = shown(form.field(field.buffer), field.mask);
    if (active) {
      value += '_';
    }
    Line line{Span{std::string(field.label), fg(Color::Gray)},
              Span{std::move(value), fg(active ? Color::Yellow : Color::White)}};
    if (!field.hint.empty())
      line.push_back({std::string(field.hint), fg(Color::DarkGray)});
    lines.push_back(std::move(line));
  }
  lines.emplace_back();
  lines.push_back({Span{"  Tab: next field   Enter: save   Esc: cancel", fg(Color::DarkGray)}});
  lines.emplace_back();
  render_popup(frame, 64, 17, " Settings ", Color::Yellow, lines);
}

void render_symbol_popup(tui::Buffer& frame, std::string_view typed) {
  const std::array<Line, 1> lines = {
      Line{Span{fmt::format(FMT_COMPILE(" Symbol: {}_ "), typed), fg(Color::White)}}};
  render_popup(frame, 34, 3, " Change Symbol ", Color::Yellow, lines);
}

}  // namespace orvane
