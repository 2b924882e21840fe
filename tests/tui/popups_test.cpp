/*
 * Draws the help, settings and symbol popups through a testing Session at fixed screen sizes and
 * compares the text and colour runs of the cells they cover. The help popup is centred and sized
 * for its key table, and takes the full width of a narrow screen. The settings popup masks the API
 * key, including an api_key parameter inside the URLs, and marks the active field with a trailing
 * cursor. The symbol popup shows the typed text before a cursor. A short screen cuts off the lower
 * lines of a popup.
 */
#include "tui/popups.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book/book_fixtures.hpp"
#include "tui/screen.hpp"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using testing::run;
using testing::runs;
using testing::text;
using tui::Color;

// On a 100 x 40 screen the 36 x 17 box starts at column (100 - 36) / 2 = 32 and row (40 - 17) / 2
// = 11, the half dropped. The rows after the key table are blank padding inside the border.
TEST(HelpPopup, CentredOverThePanelsWithItsKeyTable) {
  testing::Session session;
  session.apply(testing::insert_bid(0, 10.0, 100));
  const tui::Buffer& screen = session.draw(100, 40, UiMode{UiMode::Help{}});
  EXPECT_THAT(
      testing::lines(screen, tui::Rect{32, 11, 36, 17}),
      ElementsAre("┌ Keybindings ─────────────────────┐", "│                                  │",
                  "│  /  s    Change symbol           │", "│  +  =    Increase depth          │",
                  "│  -       Decrease depth          │", "│  l       Toggle LULD bands       │",
                  "│  c       Toggle price chart      │", "│  o       Settings                │",
                  "│  ?  h    This help               │", "│  q       Quit                    │",
                  "│                                  │", "│    Press any key to close        │",
                  "│                                  │", "│                                  │",
                  "│                                  │", "│                                  │",
                  "└──────────────────────────────────┘"));
  // The border corner and the title are separate runs, with the title carrying an extra attribute
  // besides its cyan colour.
  EXPECT_THAT(runs(screen, 11, 32, 46),
              ElementsAre(run("┌", Color::Cyan), run(" Keybindings ", Color::Cyan, true)));
  EXPECT_THAT(runs(screen, 13, 33, 67),
              ElementsAre(run("  /  s", Color::Cyan), run("    Change symbol", Color::White)));
  EXPECT_THAT(runs(screen, 22, 33, 67),
              ElementsAre(run("    Press any key to close", Color::Gray)));
  // What lay beneath is cleared; the panels show around it.
  EXPECT_THAT(text(screen, 11, 0, 32), ::testing::StartsWith("│"));
}

// At 30 columns the box spans the whole width, and its rows are cut to fit, as the chart line
// shows. It still spans rows 11 to 27, the same height as before.
TEST(HelpPopup, NarrowScreenTakesItsWholeWidth) {
  testing::Session session;
  const tui::Buffer& screen = session.draw(30, 40, UiMode{UiMode::Help{}});
  EXPECT_EQ(text(screen, 11, 0, 30), "┌ Keybindings ───────────────┐");
  EXPECT_EQ(text(screen, 17, 0, 30), "│  c       Toggle price chart│");
  EXPECT_EQ(text(screen, 27, 0, 30), "└────────────────────────────┘");
}

// The twelve asterisks expected below show that the mask counts characters, not bytes.
SettingsForm form_with(std::uint8_t active) {
  SettingsForm form;
  form.field(SettingsField::Protocol) = "quic";
  form.field(SettingsField::Remote) = "ws://127.0.0.1:8080/api/ws/l2";
  form.field(SettingsField::QuicUrl) = "quic://127.0.0.1:4433";
  form.field(SettingsField::Host) = "127.0.0.1";
  form.field(SettingsField::Port) = "4001";
  form.field(SettingsField::ApiKey) = "sécret-key-1";  // 12 characters, 13 bytes
  form.active = active;
  return form;
}

// Field 5 is the API key, so its mask and cursor are yellow while the other values are white. The
// border is yellow, the title bold yellow, and the hint line dark gray.
TEST(SettingsPopup, ShowsTheFormWithTheActiveFieldAndTheKeyMasked) {
  testing::Session session;
  const tui::Buffer& screen = session.draw(100, 20, UiMode{UiMode::Settings{form_with(5)}});
  // The box spans columns 18 to 81 and rows 1 to 17 on the 100 x 20 screen; inside is the area
  // within its border.
  const tui::Rect inside{19, 2, 62, 15};
  EXPECT_EQ(text(screen, 1, 18, 30), "┌ Settings ─");
  EXPECT_THAT(testing::lines(screen, inside),
              ElementsAre("", "  Protocol   quic  (ws/quic/direct)",
                          "  Remote URL ws://127.0.0.1:8080/api/ws/l2",
                          "  QUIC URL   quic://127.0.0.1:4433", "", "  IBKR Host  127.0.0.1",
                          "  IBKR Port  4001", "", "  API Key    ************_", "",
                          "  Tab: next field   Enter: save   Esc: cancel", "", "", "", ""));
  EXPECT_THAT(runs(screen, 3, 19, 80),
              ElementsAre(run("  Protocol   ", Color::Gray), run("quic", Color::White),
                          run("  (ws/quic/direct)", Color::DarkGray)));
  EXPECT_THAT(runs(screen, 10, 19, 80),
              ElementsAre(run("  API Key    ", Color::Gray), run("************_", Color::Yellow)));
  EXPECT_EQ(screen.style_at(18, 1), tui::fg(Color::Yellow));
  EXPECT_EQ(screen.style_at(20, 1), tui::bold_fg(Color::Yellow));
  EXPECT_EQ(screen.style_at(21, 12), tui::fg(Color::DarkGray));

  // With the protocol active instead, the cursor moves there, and the key shows its mask with no
  // cursor.
  const tui::Buffer& first = session.draw(100, 20, UiMode{UiMode::Settings{form_with(0)}});
  EXPECT_THAT(runs(first, 3, 19, 80),
              ElementsAre(run("  Protocol   ", Color::Gray), run("quic_", Color::Yellow),
                          run("  (ws/quic/direct)", Color::DarkGray)));
  EXPECT_EQ(text(first, 10, 19, 80), "  API Key    ************");
}

// The parameter name matches regardless of case, and the mask keeps the value's length: EMBED1
// becomes six asterisks and q1 two, while the other parameters stay readable.
TEST(SettingsPopup, UrlFieldsMaskTheApiKeyInsideThem) {
  testing::Session session;
  SettingsForm form = form_with(1);
  form.field(SettingsField::Remote) = "ws://h:1/api/ws/l2?a=1&api_key=EMBED1&b=2";
  form.field(SettingsField::QuicUrl) = "quic://127.0.0.1:4433?API_KEY=q1";
  const tui::Buffer& screen = session.draw(100, 20, UiMode{UiMode::Settings{form}});
  EXPECT_THAT(runs(screen, 4, 19, 80),
              ElementsAre(run("  Remote URL ", Color::Gray),
                          run("ws://h:1/api/ws/l2?a=1&api_key=******&b=2_", Color::Yellow)));
  EXPECT_EQ(text(screen, 5, 19, 80), "  QUIC URL   quic://127.0.0.1:4433?API_KEY=**");
}

// An empty key shows only the cursor when active and nothing otherwise, so the row then ends at
// its label.
TEST(SettingsPopup, EmptyKeyShowsOnlyTheCursorWhenActive) {
  testing::Session session;
  SettingsForm form = form_with(5);
  form.field(SettingsField::ApiKey).clear();
  EXPECT_EQ(text(session.draw(100, 20, UiMode{UiMode::Settings{form}}), 10, 19, 80),
            "  API Key    _");
  form.active = 4;
  EXPECT_EQ(text(session.draw(100, 20, UiMode{UiMode::Settings{form}}), 10, 19, 80), "  API Key");
}

// At 10 rows the box runs from row 0 to row 9, so the lines only fit up to the port; row 8 is
// blank and the bottom border sits on row 9.
TEST(SettingsPopup, ShortScreenCutsTheLowerLines) {
  testing::Session session;
  const tui::Buffer& screen = session.draw(100, 10, UiMode{UiMode::Settings{form_with(0)}});
  EXPECT_EQ(text(screen, 0, 18, 30), "┌ Settings ─");
  EXPECT_EQ(text(screen, 8, 19, 81), "");
  EXPECT_EQ(text(screen, 7, 19, 81), "  IBKR Port  4001");
  EXPECT_EQ(screen.at(18, 9).symbol, "└");
}

// The empty box is 34 x 3 at column 33 and row 13 of a 100 x 30 screen, with a yellow border. The
// typed text, the cursor and the padding form one white run.
TEST(SymbolPopup, ShowsTheTypedTextBeforeTheCursor) {
  testing::Session session;
  const tui::Buffer& empty = session.draw(100, 30, UiMode{UiMode::SymbolInput{""}});
  EXPECT_THAT(
      testing::lines(empty, tui::Rect{33, 13, 34, 3}),
      ElementsAre("┌ Change Symbol ─────────────────┐", "│ Symbol: _                      │",
                  "└────────────────────────────────┘"));
  EXPECT_EQ(empty.style_at(33, 13), tui::fg(Color::Yellow));
  const tui::Buffer& typed = session.draw(100, 30, UiMode{UiMode::SymbolInput{"MSFT"}});
  EXPECT_THAT(runs(typed, 14, 34, 66), ElementsAre(run(" Symbol: MSFT_ ", Color::White)));
}

}  // namespace
}  // namespace orvane
