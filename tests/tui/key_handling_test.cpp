/*
 * Drives handle_key through a table of rows, each giving a mode, a key and user controls before
 * the call, and the mode, controls, outcome and settings save expected after it. Small builders
 * for modes, forms, controls and outcomes keep most rows to one line. A row that leaves an
 * optional field unset expects that value to stay as it was, or to be absent. Every row shares one
 * context with saved connection values and a max depth of 10, which the depth rows and the
 * settings rows rely on. One test walks the whole table and labels each failure with the row's
 * name.
 */
#include "tui/key_handling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using tui::char_key;
using tui::KeyCode;
using tui::KeyEvent;
using tui::KeyKind;
using tui::Modifiers;
using tui::named_key;

// Only control is set here; rows that combine control with shift or alt spell out their modifiers,
// so those combinations stay distinct.
const Modifiers CONTROL{.control = true};

// The saved settings must match form()'s default fields, because the o row expects the form built
// from this context to equal form(). max_depth 10 is the cap the + rows test against.
UiContext connection_values() {
  UiContext context;
  context.settings = SavedSettings{.host = "127.0.0.1",
                                   .port = 4001,
                                   .api_key = "k3y",
                                   .protocol = "quic",
                                   .remote = "wss://relay/api/ws/l2",
                                   .quic_url = "quic://relay:4433"};
  context.max_depth = 10;
  return context;
}

// Field order is protocol, remote, QUIC URL, host, port, API key, so active 3 is the host and 4
// the port, as the Tab, typing and backspace rows assume. The port is a parameter so the port rows
// can vary it alone.
SettingsForm form(std::uint8_t active = 0, std::string port = "4001") {
  SettingsForm f;
  f.fields = {"quic",      "wss://relay/api/ws/l2", "quic://relay:4433",
              "127.0.0.1", std::move(port),         "k3y"};
  f.active = active;
  return f;
}

UiMode normal() {
  return {UiMode::Normal{}};
}
UiMode help() {
  return {UiMode::Help{}};
}
UiMode symbol(std::string text) {
  return {UiMode::SymbolInput{std::move(text)}};
}
UiMode settings(SettingsForm f) {
  return {UiMode::Settings{std::move(f)}};
}
// Takes the form by value and returns the edited copy, so calls can nest to change several fields,
// as the save row does.
SettingsForm with_field(SettingsForm f, SettingsField field, std::string text) {
  f.field(field) = std::move(text);
  return f;
}

// Keeps the key's text and modifiers and changes only its kind, so each release row differs from a
// working press in that one respect.
KeyEvent released(KeyEvent key) {
  key.kind = KeyKind::Release;
  return key;
}

// The two flags are read as chart then LULD, as the c and l rows show by which flag they flip.
const UserControls DEFAULTS{5, false, false};
UserControls depth(std::size_t d) {
  return {d, false, false};
}
const UiOutcome QUIT{UiOutcome::Quit{}};
const UiOutcome RELOAD{UiOutcome::ReloadSettings{}};
UiOutcome switch_to(std::string s) {
  return {UiOutcome::SwitchSymbol{std::move(s)}};
}

// A row written as just name, mode and key expects nothing to change and nothing to be emitted,
// because each later member defaults to unchanged or absent.
struct Row {
  const char* name;
  UiMode before;
  KeyEvent key;
  UserControls controls = DEFAULTS;
  std::optional<UiMode> mode_after = {};            // none: unchanged
  std::optional<UserControls> controls_after = {};  // none: unchanged
  // Compared directly with the effect's outcome, so leaving it empty asserts that the key produces
  // no outcome at all; the same holds for save.
  std::optional<UiOutcome> outcome = {};
  std::optional<SettingsEdit> save = {};
};

// The save expected when only the port text varies: every other value is form()'s default,
// including a present QUIC URL.
SettingsEdit saved_edit(std::uint16_t port) {
  return {SavedSettings{.host = "127.0.0.1",
                        .port = port,
                        .api_key = "k3y",
                        .protocol = "quic",
                        .remote = "wss://relay/api/ws/l2",
                        .quic_url = "quic://relay:4433"}};
}

// Rows are grouped by mode; the port rows added after the list are named by the port text itself.
std::vector<Row> key_table() {
  // Symbol input is bounded at ten bytes, but the bound is checked before adding. Ten bytes refuse
  // a key, while nine accept a three-byte character and end up holding 12.
  const std::string ten = "ABCDEFGHIJ";
  const std::string nine = "ABCDEFGHI";
  // Settings fields stop at 64 bytes: a field of 63 takes one more byte, and a field of 64 takes
  // none.
  const std::string bytes63(63, 'x');
  const std::string bytes64(64, 'x');
  // Points worth knowing: + stops at max_depth and leaves a depth already above it, while - still
  // lowers such a depth and never goes below 1. Alt does not block +, c or q. Ctrl with shift or
  // alt makes c inert, control alone makes c quit, and ctrl+l turns LULD off. Release rows are
  // ignored in every mode. In symbol input, ctrl+c types C, and the expected STRASSE shows one
  // two-byte character upper-casing to two letters. In the form, characters go in unchanged, and
  // Tab and BackTab wrap between 5 and 0.
  std::vector<Row> rows = {
      // Normal: depth
      {"+ raises the depth", normal(), char_key("+"), depth(5), {}, depth(6)},
      {"= raises the depth", normal(), char_key("="), depth(5), {}, depth(6)},
      {"+ stops at max_depth", normal(), char_key("+"), depth(10)},
      {"- lowers the depth", normal(), char_key("-"), depth(10), {}, depth(9)},
      {"- lowers 2 to 1", normal(), char_key("-"), depth(2), {}, depth(1)},
      {"- never goes below 1", normal(), char_key("-"), depth(1)},
      {"+ leaves a depth above max_depth", normal(), char_key("+"), depth(12)},
      {"- lowers a depth above max_depth", normal(), char_key("-"), depth(12), {}, depth(11)},
      {"+ with alt still counts", normal(), char_key("+", {.alt = true}), depth(5), {}, depth(6)},
      // Normal: modes
      {"/ opens symbol input", normal(), char_key("/"), DEFAULTS, symbol("")},
      {"s opens symbol input", normal(), char_key("s"), DEFAULTS, symbol("")},
      {"? opens help", normal(), char_key("?"), DEFAULTS, help()},
      {"h opens help", normal(), char_key("h"), DEFAULTS, help()},
      {"o opens a form of the connection values", normal(), char_key("o"), DEFAULTS,
       settings(form())},
      // Normal: c, l, q
      {"ctrl+c quits", normal(), char_key("c", CONTROL), DEFAULTS, {}, {}, QUIT},
      {"ctrl+shift+c does nothing", normal(), char_key("c", {.shift = true, .control = true})},
      {"ctrl+alt+c does nothing", normal(), char_key("c", {.control = true, .alt = true})},
      {"c shows the chart",
       normal(),
       char_key("c"),
       {5, false, false},
       {},
       UserControls{5, true, false}},
      {"c hides the chart",
       normal(),
       char_key("c"),
       {5, true, false},
       {},
       UserControls{5, false, false}},
      {"alt+c toggles the chart",
       normal(),
       char_key("c", {.alt = true}),
       DEFAULTS,
       {},
       UserControls{5, true, false}},
      {"capital C does nothing", normal(), char_key("C", {.shift = true})},
      {"l turns LULD on", normal(), char_key("l"), DEFAULTS, {}, UserControls{5, false, true}},
      {"ctrl+l turns LULD off",
       normal(),
       char_key("l", CONTROL),
       {5, false, true},
       {},
       UserControls{5, false, false}},
      {"q quits", normal(), char_key("q"), DEFAULTS, {}, {}, QUIT},
      {"alt+q quits", normal(), char_key("q", {.alt = true}), DEFAULTS, {}, {}, QUIT},
      {"ctrl+q does nothing", normal(), char_key("q", CONTROL)},
      {"capital Q does nothing", normal(), char_key("Q", {.shift = true})},
      {"other characters do nothing", normal(), char_key("x")},
      {"named keys do nothing in Normal", normal(), named_key(KeyCode::Enter)},
      {"Esc does nothing in Normal", normal(), named_key(KeyCode::Esc)},
      // Releases
      {"a released q does not quit", normal(), released(char_key("q"))},
      {"a released c does not toggle", normal(), released(char_key("c"))},
      {"a released key leaves help open", help(), released(char_key("x"))},
      {"a released key adds no character", symbol("A"), released(char_key("b"))},
      // Help
      {"any character closes help", help(), char_key("x"), DEFAULTS, normal()},
      {"a named key closes help", help(), named_key(KeyCode::Other), DEFAULTS, normal()},
      {"q in help only closes it", help(), char_key("q"), DEFAULTS, normal()},
      // Symbol input
      {"letters become capitals", symbol("AB"), char_key("c"), DEFAULTS, symbol("ABC")},
      {"other characters stay as typed", symbol(""), char_key("\xC3\xA9"), DEFAULTS,
       symbol("\xC3\xA9")},
      {"ctrl+c is the character C", symbol("AB"), char_key("c", CONTROL), DEFAULTS, symbol("ABC")},
      {"ten bytes take no more", symbol(ten), char_key("k")},
      {"nine bytes take a three-byte character", symbol(nine), char_key("\xE2\x82\xAC"), DEFAULTS,
       symbol(nine + "\xE2\x82\xAC")},
      {"backspace removes a whole character", symbol("AB\xE2\x82\xAC"),
       named_key(KeyCode::Backspace), DEFAULTS, symbol("AB")},
      {"backspace on nothing", symbol(""), named_key(KeyCode::Backspace)},
      {"enter switches to the trimmed symbol",
       symbol("  ABAT "),
       named_key(KeyCode::Enter),
       DEFAULTS,
       {},
       {},
       switch_to("ABAT")},
      {"enter upper-cases fully",
       symbol("STRA\xC3\x9F"
              "E"),
       named_key(KeyCode::Enter),
       DEFAULTS,
       {},
       {},
       switch_to("STRASSE")},
      {"enter on blanks returns to Normal", symbol("   "), named_key(KeyCode::Enter), DEFAULTS,
       normal()},
      {"enter on nothing returns to Normal", symbol(""), named_key(KeyCode::Enter), DEFAULTS,
       normal()},
      {"esc leaves symbol input", symbol("AB"), named_key(KeyCode::Esc), DEFAULTS, normal()},
      {"tab does nothing in symbol input", symbol("AB"), named_key(KeyCode::Tab)},
      // Settings
      {"tab moves to the next field", settings(form(0)), named_key(KeyCode::Tab), DEFAULTS,
       settings(form(1))},
      {"tab from the API key returns to the protocol", settings(form(5)), named_key(KeyCode::Tab),
       DEFAULTS, settings(form(0))},
      {"shift+tab from the protocol goes to the API key", settings(form(0)),
       named_key(KeyCode::BackTab), DEFAULTS, settings(form(5))},
      {"shift+tab moves back", settings(form(3)), named_key(KeyCode::BackTab), DEFAULTS,
       settings(form(2))},
      {"characters go unchanged into the active field", settings(form(3)), char_key("x"), DEFAULTS,
       settings(with_field(form(3), SettingsField::Host, "127.0.0.1x"))},
      {"ctrl+c is the character c", settings(form(0)), char_key("c", CONTROL), DEFAULTS,
       settings(with_field(form(0), SettingsField::Protocol, "quicc"))},
      {"a field of 63 bytes takes one more",
       settings(with_field(form(1), SettingsField::Remote, bytes63)), char_key("y"), DEFAULTS,
       settings(with_field(form(1), SettingsField::Remote, bytes63 + "y"))},
      {"a field of 64 bytes takes none",
       settings(with_field(form(1), SettingsField::Remote, bytes64)), char_key("y")},
      {"backspace removes from the active field", settings(form(4)), named_key(KeyCode::Backspace),
       DEFAULTS, settings(with_field(form(4), SettingsField::Port, "400"))},
      {"esc closes the form unsaved", settings(form(2)), named_key(KeyCode::Esc), DEFAULTS,
       normal()},
      {"q is a character in the form", settings(form(0)), char_key("q"), DEFAULTS,
       settings(with_field(form(0), SettingsField::Protocol, "quicq"))},
      {"enter saves trimmed values, empty ones absent",
       settings(with_field(with_field(form(0), SettingsField::QuicUrl, ""), SettingsField::Host,
                           " gw\t")),
       named_key(KeyCode::Enter),
       DEFAULTS,
       {},
       {},
       RELOAD,
       SettingsEdit{SavedSettings{.host = "gw",
                                  .port = 4001,
                                  .api_key = "k3y",
                                  .protocol = "quic",
                                  .remote = "wss://relay/api/ws/l2"}}},
  };
  // A leading + and leading zeros both parse to 4001, so the save carries the number rather than
  // the typed text.
  for (const char* port : {"4001", "+4001", "004001"}) {
    rows.push_back({port,
                    settings(form(4, port)),
                    named_key(KeyCode::Enter),
                    DEFAULTS,
                    {},
                    {},
                    RELOAD,
                    saved_edit(4001)});
  }
  // The largest port that still saves.
  rows.push_back({"65535",
                  settings(form(4, "65535")),
                  named_key(KeyCode::Enter),
                  DEFAULTS,
                  {},
                  {},
                  RELOAD,
                  saved_edit(65535)});
  // Rejected ports: empty, a sign alone, a negative value, surrounding spaces (the port is not
  // trimmed, unlike the host), 65536, an overflowing value, and a letter O. Each leaves the form
  // open with no outcome and no save.
  for (const char* port : {"", "+", "-1", " 4001", "4001 ", "65536", "99999999999", "4O01"})
    rows.push_back({port, settings(form(4, port)), named_key(KeyCode::Enter)});
  return rows;
}

// The context is built once, and every row starts from its own mode and controls, so rows cannot
// affect one another.
TEST(HandleKey, FollowsTheKeyTable) {
  const UiContext context = connection_values();
  for (const Row& row : key_table()) {
    SCOPED_TRACE(row.name);
    const KeyEffect effect = handle_key(row.before, row.key, row.controls, context);
    // An unset expectation falls back to the row's starting value, so this compares against
    // "unchanged".
    EXPECT_EQ(effect.mode, row.mode_after.value_or(row.before));
    EXPECT_EQ(effect.controls, row.controls_after.value_or(row.controls));
    EXPECT_EQ(effect.outcome, row.outcome);
    EXPECT_EQ(effect.save, row.save);
  }
}

}  // namespace
}  // namespace orvane
