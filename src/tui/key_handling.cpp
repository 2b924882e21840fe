#include "tui/key_handling.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orvane {

namespace {

using tui::KeyCode;
using tui::KeyEvent;

struct Handler {
  const KeyEvent& key;
  const UiContext& context;
  KeyEffect effect;

  void operator()(UiMode::Normal) {
    if (key.code != KeyCode::Char)
      return;
    const std::string& c = key.character;
    const auto& m = key.modifiers;
    auto& controls = effect.controls;
    if (c == "+" || c == "=") {
      if (controls.display_depth < context.max_depth)
        ++controls.display_depth;
    } else if (c == "-") {
      if (controls.display_depth >= 2)
        --controls.display_depth;
    } else if (c == "/" || c == "s") {
      effect.mode.value = UiMode::SymbolInput{};
    } else if (c == "?" || c == "h") {
      effect.mode.value = UiMode::Help{};
    } else if (c == "c") {
      if (m == tui::Modifiers{.control = true})
        effect.outcome = UiOutcome{UiOutcome::Quit{}};
      else if (!m.control)
        controls.show_chart = !controls.show_chart;
    } else if (c == "l") {
      controls.luld_enabled = !controls.luld_enabled;
    } else if (c == "o") {
      effect.mode.value = UiMode::Settings{form_of(context.settings)};
    } else if (c == "q") {
      if (!m.control)
        effect.outcome = UiOutcome{UiOutcome::Quit{}};
    }
  }

  void operator()(UiMode::Help) { effect.mode.value = UiMode::Normal{}; }

  void operator()(UiMode::SymbolInput& input) {
    std::string& text = input.text;
    switch (key.code) {
      case KeyCode::Char:
        if (text.size() < SYMBOL_INPUT_MAX) {
          const std::string& c = key.character;
          if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z')
            text.push_back(static_cast<char>(c[0] - 'a' + 'A'));
          else
            text += c;
        }
        break;
      case KeyCode::Backspace:
        pop_character(text);
        break;
      case KeyCode::Enter: {
        std::string symbol = to_upper_unicode(trim_white_space(text));
        if (symbol.empty())
          effect.mode.value = UiMode::Normal{};
        else
          effect.outcome = UiOutcome{UiOutcome::SwitchSymbol{std::move(symbol)}};
        break;
      }
      case KeyCode::Esc:
        effect.mode.value = UiMode::Normal{};
        break;
      default:
        break;
    }
  }

  void operator()(UiMode::Settings& settings) {
    SettingsForm& form = settings.form;
    std::string& field = form.fields[form.active % SETTINGS_FIELD_COUNT];
    switch (key.code) {
      case KeyCode::Tab:
        form.active = static_cast<std::uint8_t>((form.active + 1) % SETTINGS_FIELD_COUNT);
        break;
      case KeyCode::BackTab:
        form.active = static_cast<std::uint8_t>((form.active + SETTINGS_FIELD_COUNT - 1) %
                                                SETTINGS_FIELD_COUNT);
        break;
      case KeyCode::Char:
        if (field.size() < SETTINGS_FIELD_MAX)
          field += key.character;
        break;
      case KeyCode::Backspace:
        pop_character(field);
        break;
      case KeyCode::Esc:
        effect.mode.value = UiMode::Normal{};
        break;
      case KeyCode::Enter:
        if (auto edit = edit_of(form)) {
          effect.save = std::move(*edit);
          effect.outcome = UiOutcome{UiOutcome::ReloadSettings{}};
        }
        break;
      default:
        break;
    }
  }

  // Removes the last whole UTF-8 character.
  static void pop_character(std::string& text) {
    if (!text.empty())
      text.resize(utf8::character_start(text, text.size() - 1));
  }
};

}  // namespace

KeyEffect handle_key(UiMode mode, const tui::KeyEvent& key, UserControls controls,
                     const UiContext& context) {
  Handler handler{key, context, KeyEffect{std::move(mode), controls, std::nullopt, std::nullopt}};
  if (key.kind == tui::KeyKind::Release)
    return std::move(handler.effect);
  std::visit(handler, handler.effect.mode.value);
  return std::move(handler.effect);
}

}  // namespace orvane
