#include "tui/run_tui.hpp"

#include <fmt/ranges.h>

#include <csignal>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "settings/saved_settings.hpp"
#include "tui/frame.hpp"
#include "tui/key_handling.hpp"
#include "tui/terminal/ending_signals.hpp"
#include "tui/terminal/ncurses_terminal.hpp"
#include "tui/terminal/stop_signal.hpp"

namespace orvane {

namespace {

using Result = std::expected<UiOutcome, Error>;

// The set-up steps done so far, for the restore procedure to undo.
struct Taken {
  bool raw_mode = false;
  bool alternate_screen = false;
  std::unique_ptr<tui::Screen> screen;
};

std::expected<void, Error> set_up(tui::Terminal& terminal, Taken& taken) {
  if (auto raw = terminal.enable_raw_mode(); !raw)
    return raw;
  taken.raw_mode = true;
  if (auto alternate = terminal.enter_alternate_screen(); !alternate)
    return alternate;
  taken.alternate_screen = true;
  auto screen = terminal.open_screen();
  if (!screen)
    return std::unexpected(std::move(screen.error()));
  taken.screen = std::move(*screen);
  return taken.screen->clear();
}

// Undoes the set-up steps done so far; a failed switch out of raw mode skips leaving the
// alternate screen. The failure, if any, is returned.
std::expected<void, Error> give_back(tui::Terminal& terminal, Taken& taken) {
  std::expected<void, Error> given;
  bool leave_alternate = taken.alternate_screen;
  if (taken.raw_mode) {
    if (given = terminal.disable_raw_mode(); !given)
      leave_alternate = false;
  }
  if (leave_alternate) {
    if (auto left = terminal.leave_alternate_screen(); !left)
      given = std::move(left);
  }
  taken = Taken{};
  return given;
}

bool ends_by_signal(const Result& result) {
  return result && std::holds_alternative<UiOutcome::EndedBySignal>(result->value);
}

// An error while giving the terminal back replaces the run's result, unless the program
// ends with a signal: a terminal that has gone cannot be given back, and nobody reads why.
Result restore(tui::Terminal& terminal, Taken taken, Result result) {
  if (auto given = give_back(terminal, taken); !given && !ends_by_signal(result))
    result = std::unexpected(std::move(given.error()));
  return result;
}

UserControls read_controls(const UiContext& context) {
  return UserControls{context.state.display_depth->load(), context.state.show_chart->load(),
                      context.state.luld_enabled->load()};
}

void write_controls(const UiContext& context, const UserControls& before,
                    const UserControls& after) {
  if (after.display_depth != before.display_depth)
    context.state.display_depth->store(after.display_depth);
  if (after.show_chart != before.show_chart)
    context.state.show_chart->store(after.show_chart);
  if (after.luld_enabled != before.luld_enabled)
    context.state.luld_enabled->store(after.luld_enabled);
}

// A failed write does not stop the reload of whatever the file holds; the log says why.
void save(const SettingsEdit& edit) {
  SavedSettings settings = load_settings();
  edit.apply_to(settings);
  if (auto saved = save_settings(settings); !saved) {
    log::logger(log::ORVANE_TUI)
        .warn("{}: {}", saved.error().message(), fmt::join(saved.error().causes(), ": "));
  }
}

Result run_loop(tui::Terminal& terminal, Taken& taken, const UiContext& context,
                tui::EndingSignals& signals, tui::StopSignal& stop) {
  FrameState frame_state;
  UiMode mode;
  tui::Buffer buffer;
  for (;;) {
    tui::Screen& screen = *taken.screen;
    if (const tui::Rect area = screen.area(); area != buffer.area())
      buffer.resize(area);
    draw_frame(buffer, context, frame_state, mode);
    if (auto drawn = screen.draw(buffer); !drawn)
      return std::unexpected(std::move(drawn.error()));

    auto event = screen.next_event(POLL_INTERVAL);
    if (!event)
      return std::unexpected(std::move(event.error()));
    // The caller ends the session, then the program with the signal.
    if (signals.caught())
      return UiOutcome{UiOutcome::EndedBySignal{signals.caught()}};
    if (stop.requested()) {
      // Stopped, the shell has the terminal as it was before; continued, a new screen
      // draws the whole frame.
      if (auto given = give_back(terminal, taken); !given)
        return std::unexpected(std::move(given.error()));
      stop.stop_now();
      // Told to end while stopped (a shell's kill sends SIGCONT after the signal): the
      // terminal is not taken again, which a background job could not do anyway.
      if (signals.caught())
        return UiOutcome{UiOutcome::EndedBySignal{signals.caught()}};
      if (auto again = set_up(terminal, taken); !again)
        return std::unexpected(std::move(again.error()));
      continue;
    }
    if (!*event)
      continue;
    if (std::holds_alternative<tui::HangUp>(**event)) {
      signals.note(SIGHUP);
      return UiOutcome{UiOutcome::EndedBySignal{signals.caught()}};
    }
    const auto* key = std::get_if<tui::KeyEvent>(&**event);
    if (!key)
      continue;  // a resize: the next frame has the new size

    const UserControls before = read_controls(context);
    KeyEffect effect = handle_key(std::move(mode), *key, before, context);
    write_controls(context, before, effect.controls);
    mode = std::move(effect.mode);
    if (effect.save)
      save(*effect.save);
    if (effect.outcome)
      return std::move(*effect.outcome);
  }
}

}  // namespace

Result run_tui(UiContext context, tui::Terminal& terminal) {
  tui::EndingSignals signals;
  tui::StopSignal stop;
  Taken taken;
  Result result = UiOutcome{UiOutcome::Quit{}};
  if (auto ready = set_up(terminal, taken); !ready)
    result = std::unexpected(std::move(ready.error()));
  else if (!signals.caught())
    result = run_loop(terminal, taken, context, signals, stop);
  // A signal that ends the program decides, whenever it came and whatever the run ended with.
  if (const int number = signals.caught())
    result = UiOutcome{UiOutcome::EndedBySignal{number}};
  return restore(terminal, std::move(taken), std::move(result));
}

Result run_tui(UiContext context) {
  tui::NcursesTerminal terminal;
  return run_tui(std::move(context), terminal);
}

}  // namespace orvane
