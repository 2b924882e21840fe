#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "book/feed_records.hpp"
#include "book/order_book.hpp"
#include "book/pressure.hpp"
#include "settings/saved_settings.hpp"
#include "state/shared_state.hpp"
#include "tui/settings_form.hpp"

namespace orvane {

inline constexpr std::size_t SYMBOL_INPUT_MAX = 10;  // bytes, checked before a character is added

// What the interface gets for one session: the session's cells, never created or replaced
// here, and the session's own values.
struct UiContext {
  SharedState state;
  // The values in force, which the settings form opens with: saving the form unchanged
  // starts the same kind of session.
  SavedSettings settings;
  std::size_t max_depth = 0;  // the + key stops here
};

// How a run of the interface ended without error.
struct UiOutcome {
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  // The new symbol, trimmed and upper-cased, never empty.
  struct SwitchSymbol {
    std::string symbol;
    friend bool operator==(const SwitchSymbol&, const SwitchSymbol&) = default;
  };
  // The settings file was saved; the caller reloads it and starts a new session.
  struct ReloadSettings {
    friend bool operator==(const ReloadSettings&, const ReloadSettings&) = default;
  };

  // A signal that ends the program came (SIGTERM, SIGHUP, SIGINT, SIGQUIT), or the terminal
  // went away, which counts as SIGHUP. The caller ends the session as on Quit, then ends
  // the program with the signal.
  struct EndedBySignal {
    int number = 0;
    friend bool operator==(const EndedBySignal&, const EndedBySignal&) = default;
  };

  std::variant<Quit, SwitchSymbol, ReloadSettings, EndedBySignal> value;
  friend bool operator==(const UiOutcome&, const UiOutcome&) = default;
};

struct UiMode {
  struct Normal {
    friend bool operator==(const Normal&, const Normal&) = default;
  };
  struct SymbolInput {
    std::string text;  // typed so far
    friend bool operator==(const SymbolInput&, const SymbolInput&) = default;
  };
  struct Help {
    friend bool operator==(const Help&, const Help&) = default;
  };
  struct Settings {
    SettingsForm form;
    friend bool operator==(const Settings&, const Settings&) = default;
  };

  std::variant<Normal, SymbolInput, Help, Settings> value;  // a run starts in Normal
  friend bool operator==(const UiMode&, const UiMode&) = default;
};

// The pressure metrics shown until the first refresh of a run.
inline PressureMetrics start_metrics() {
  return PressureMetrics{std::nullopt, 1.0, 0.0, 0.0, 0.0, 0, 0};
}

// What one run of the interface keeps from frame to frame; a new run starts afresh.
struct FrameState {
  std::uint64_t last_seen_update = 0;  // the book's update counter at the last pressure refresh
  PressureMetrics metrics = start_metrics();
};

}  // namespace orvane
