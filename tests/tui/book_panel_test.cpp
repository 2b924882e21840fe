/*
 * Checks how render_book_panel lays out the book panel, either driven through a test Session or
 * called directly. The panel has a status line, optional statistics lines, the price ladder with
 * its bars and per-exchange sub-rows, and the footer. Session tests apply depth updates, set the
 * shared connected and display-depth atomics, then draw a whole screen and read back the panel's
 * interior. StatsFixture instead hands a BookPanelView straight to render_book_panel on a 90 by 14
 * buffer. Positions come in two orders: text and runs take the row first and then a column range,
 * while at and style_at take the column first.
 */
#include "tui/book_panel.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book/book_fixtures.hpp"
#include "tui/screen.hpp"
#include "tui/ui_context.hpp"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using testing::insert_ask;
using testing::insert_bid;
using testing::lines;
using testing::run;
using testing::runs;
using testing::text;
using tui::Color;

// Column heads of the ladder: bids read size, bar and price toward the centre line, and asks
// mirror them outward.
constexpr const char* HEADER = "     Size  Bar          Price │ Price          Bar  Size";
// Drawn under the header; its cross sits in the same column as the centre line of every ladder
// row.
constexpr const char* RULE = " ─────────────────────────────┼──────────────────────────────";
// Key hints drawn after the ladder, with one blank line between the last ladder line and this one.
constexpr const char* FOOTER =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit";

// The book panel is the left 65% of the screen; 120 columns leave room for the whole footer.
constexpr int WIDTH = 120;
// 65% of 120 columns is 78, so the panel covers columns 0 to 77 and its right border sits in
// column 77.
constexpr int PANEL_RIGHT = 78;

// Reads the panel's interior: columns 1 to 76 and every row but the top and bottom border, so a
// 12-row screen gives 10 lines.
std::vector<std::string> panel_lines(const tui::Buffer& screen) {
  return lines(screen, tui::Rect{1, 1, PANEL_RIGHT - 2, screen.height() - 2});
}

TEST(BookPanel, EmptyBookWaitsForDataAndStillShowsTheLadderFrame) {
  testing::Session session;
  const tui::Buffer& screen = session.draw(WIDTH, 12);
  // With no rows there is no pressure line, so the header moves up to the third line and one blank
  // line stands between the rule and the footer.
  EXPECT_THAT(panel_lines(screen), ElementsAre(" AAPL L2 | Waiting for data...", "", HEADER, RULE,
                                               "", FOOTER, "", "", "", ""));
  // The substring counts bytes: the three-byte corner plus the 14-character title make 17.
  EXPECT_EQ(text(screen, 0, 0, PANEL_RIGHT).substr(0, 17), "┌ AAPL L2 Book ");
  // The title alone spans columns 1 to 14 in bold white; the border around it is not part of this
  // run.
  EXPECT_THAT(runs(screen, 0, 1, 15), ElementsAre(run(" AAPL L2 Book ", Color::White, true)));
  // The bottom border ends with a label just before its corner.
  EXPECT_EQ(text(screen, 11, 55, PANEL_RIGHT), "── v0.5.36 (3708fd80) ┘");
  // style_at takes the column first, so this is column 60 of the bottom row, inside that label.
  EXPECT_EQ(screen.style_at(60, 11), tui::fg(Color::DarkGray));
  // Column 0 of row 5 is the left border, drawn in gray.
  EXPECT_EQ(screen.style_at(0, 5), tui::fg(Color::Gray));
  EXPECT_THAT(runs(screen, 1, 1, 40),
              ElementsAre(run(" AAPL L2 | Waiting for data...", Color::White, true)));
}

TEST(BookPanel, StatusLineTellsDisconnectionDepthAndSpread) {
  struct Case {
    const char* name;
    std::vector<DepthUpdate> updates;
    bool connected;
    std::size_t depth;
    const char* status;
  };
  // Spread is ask minus bid. 10.00 - 10.01 gives -0.01, printed with four decimals because it is
  // below 1, and 10.75 - 9.5 gives 1.25 with two. With one side empty it reads --. Updates counts
  // the updates applied, and a disconnected book shows only DISCONNECTED after the symbol.
  const std::vector<Case> cases = {
      {"disconnected with rows", {insert_bid(0, 10.0, 100)}, false, 10, " AAPL L2 | DISCONNECTED"},
      {"one side",
       {insert_bid(0, 10.0, 100)},
       true,
       10,
       " AAPL L2 | Depth: 10 | Spread: -- | Updates: 1"},
      {"crossed",
       {insert_bid(0, 10.01, 100), insert_ask(0, 10.0, 100)},
       true,
       10,
       " AAPL L2 | Depth: 10 | Spread: $-0.0100 | Updates: 2"},
      {"normal",
       {insert_bid(0, 9.5, 100), insert_ask(0, 10.75, 100)},
       true,
       3,
       " AAPL L2 | Depth: 3 | Spread: $1.25 | Updates: 2"},
      {"depth zero",
       {insert_bid(0, 9.5, 100)},
       true,
       0,
       " AAPL L2 | Depth: 0 | Spread: -- | Updates: 1"},
  };
  for (const Case& c : cases) {
    // A fresh Session per case keeps update counts and the shared flags from carrying over.
    testing::Session session;
    for (const DepthUpdate& update : c.updates) {
      session.apply(update);
    }
    // Both flags are set after the updates and before the draw, which reads them from the shared
    // state.
    session.state.connected->store(c.connected);
    session.state.display_depth->store(c.depth);
    const std::vector<std::string> shown = panel_lines(session.draw(WIDTH, 14));
    EXPECT_EQ(shown[0], c.status) << c.name;
    // The book has rows, so the pressure line follows, connected or not.
    EXPECT_THAT(shown[1], ::testing::StartsWith(" Pressure: ")) << c.name;
    // The pressure line pushes the header from the third line to the fourth.
    EXPECT_EQ(shown[3], HEADER) << c.name;
    // At depth 0 no ladder row is drawn, leaving the rule, one blank line and then the footer.
    if (c.depth == 0) {
      EXPECT_THAT(std::vector(shown.begin() + 5, shown.begin() + 7), ElementsAre("", FOOTER));
    }
  }
}

TEST(BookPanel, BarsScaleToTheLargestLevelAndGrowFromTheCentre) {
  testing::Session session;
  // Bars use 10 cells for the largest size across both sides: 500 fills 10, 250 fills 5 and 100
  // fills 2.
  session.apply(insert_bid(0, 10.00, 500));
  session.apply(insert_bid(1, 9.99, 100));
  session.apply(insert_ask(0, 10.01, 250));
  const tui::Buffer& screen = session.draw(WIDTH, 14);
  const std::vector<std::string> shown = panel_lines(screen);
  // Bid bars are right-aligned against the price and ask bars start right after it, so both grow
  // out from the centre line.
  EXPECT_EQ(shown[5], "      500 ██████████    10.00 │ 10.01    █████      250");
  EXPECT_EQ(shown[6], "      100         ██     9.99 │");
  EXPECT_THAT(shown[7], "");
  EXPECT_EQ(shown[8], FOOTER);
  EXPECT_THAT(runs(screen, 6, 1, PANEL_RIGHT - 1),
              ElementsAre(run("      500 ██████████", Color::Green), run("    10.00", Color::White),
                          run(" │ ", Color::Gray), run("10.01    ", Color::White),
                          run("█████      250     ", Color::Red)));
  // A level with no ask beside it ends with the gray centre line run.
  EXPECT_THAT(runs(screen, 7, 1, PANEL_RIGHT - 1),
              ElementsAre(run("      100         ██", Color::Green), run("     9.99", Color::White),
                          run(" │ ", Color::Gray)));
}

TEST(BookPanel, LevelsOfSeveralExchangesGetSubRowsLargestFirst) {
  testing::Session session;
  // Levels at one price on several exchanges fold into one row whose size is their sum, 300 + 100
  // + 200 = 600, with a sub-row per exchange below it.
  session.apply(insert_bid(0, 10.00, 300, "NSDQ"));
  session.apply(insert_bid(1, 10.00, 100, ""));
  session.apply(insert_bid(2, 10.00, 200, "ARCA"));
  session.apply(insert_ask(0, 10.01, 50, "EDGX"));
  session.apply(insert_bid(3, 9.99, 40, "IEX"));
  session.apply(insert_ask(1, 10.02, 30, "MEMXX"));
  session.apply(insert_ask(2, 10.02, 20, ""));
  const tui::Buffer& screen = session.draw(WIDTH, 20);
  const std::vector<std::string> shown = panel_lines(screen);
  // Sub-rows come in descending size, show no bar or price, and pad the exchange name to four
  // cells. An empty name shows as L1, and a five-letter name overflows the field unpadded. The
  // smallest levels still get one bar block, as 40 and 50 against 600 show.
  EXPECT_THAT(std::vector(shown.begin() + 5, shown.begin() + 13),
              ElementsAre("      600 ██████████    10.00 │ 10.01    █          50",
                          "      300 [NSDQ]              │", "      200 [ARCA]              │",
                          "      100 [L1  ]              │",
                          "       40          █     9.99 │ 10.02    █          50",
                          "                              │               [MEMXX] 30",
                          "                              │               [L1  ] 20", ""));
  // A sub-row is drawn entirely in gray, the centre line included.
  EXPECT_THAT(runs(screen, 7, 1, PANEL_RIGHT - 1),
              ElementsAre(run("      300 [NSDQ]              │ ", Color::Gray)));
}

TEST(BookPanel, WideCharactersTakeTwoCellsAndKeepTheColumns) {
  // The symbol holds a wide character, and the first exchange name is made of two of them.
  testing::Session session("7203.東");
  session.apply(insert_bid(0, 10.00, 300, "東証"));
  session.apply(insert_bid(1, 10.00, 100, "X"));
  const tui::Buffer& screen = session.draw(WIDTH, 14);
  EXPECT_EQ(text(screen, 1, 1, PANEL_RIGHT - 1),
            " 7203.東 L2 | Depth: 10 | Spread: -- | Updates: 2");
  // Two wide characters fill the four-cell name field exactly, so no padding follows them, while
  // the one-letter name gets three spaces.
  EXPECT_EQ(text(screen, 7, 1, PANEL_RIGHT - 1), "      300 [東証]              │");
  EXPECT_EQ(text(screen, 8, 1, PANEL_RIGHT - 1), "      100 [X   ]              │");
  // The right border stays in column 77 on each row that holds a wide character.
  for (const int y : {1, 7, 8}) {
    EXPECT_EQ(screen.at(PANEL_RIGHT - 1, y).symbol, "│") << "row " << y;
  }
  // The ladder's centre line stays in its column past the wide exchange name.
  EXPECT_EQ(screen.at(31, 7).symbol, "│");
  EXPECT_EQ(screen.at(31, 8).symbol, "│");
}

// The statistics lines, drawn straight from the values a frame hands over.
struct StatsFixture {
  // One bid makes the panel treat the book as having rows, so the pressure line is drawn; the
  // ladder itself comes from bids.
  OrderBook book{"AAPL"};
  // The assertions read these as z-score, ratio, the three cumulative values, then up and down
  // tick counts.
  PressureMetrics metrics{0.0, 0.5, 2.25, 0.0, -1.5, 3, 0};
  // A contract with only a name gives a yellow name line with no sector part.
  std::optional<ContractInfo> contract = ContractInfo{"Apple Inc", "", ""};
  // Ladder rows for the bid side; left empty, no level rows are drawn unless a test fills it.
  std::vector<PriceLevel> bids;
  bool luld_enabled = true;
  // The tests read interior columns 1 to 88 of this 90-column buffer.
  tui::Buffer screen{tui::Rect{0, 0, 90, 14}};

  StatsFixture() { book.apply(insert_bid(0, 10.0, 100)); }

  // After the book, a depth of 10, connected, the bids and an empty ask side, the arguments go in
  // positionally: volume, VWAP, contract, upper and lower LULD limit, the LULD connection, LULD on
  // or off and the depth status text.
  const tui::Buffer& draw(double volume, double vwap, double up, double down, bool luld_connected,
                          std::string_view depth_status) {
    render_book_panel(screen, screen.area(),
                      BookPanelView{book,
                                    10,
                                    true,
                                    bids,
                                    {},
                                    metrics,
                                    volume,
                                    vwap,
                                    contract,
                                    up,
                                    down,
                                    luld_connected,
                                    luld_enabled,
                                    depth_status});
    // Each call draws into the same buffer, so a test that draws twice resets it in between.
    return screen;
  }
};

TEST(BookPanel, StatisticsLinesCarryTheirValuesAndColours) {
  StatsFixture fixture;
  const tui::Buffer& screen = fixture.draw(1'234'567.0, 10.5, 0.0, 9.5, true, "gap at 42");
  // A non-empty depth status gets its own yellow warning line right under the status line.
  EXPECT_THAT(runs(screen, 2, 1, 89), ElementsAre(run(" ⚠ Depth: gap at 42", Color::Yellow)));
  EXPECT_THAT(runs(screen, 3, 1, 89), ElementsAre(run(" Apple Inc", Color::Yellow)));
  // Ratio 0.5 is red here and 1.0 is white in the next test. Z and the cumulative values carry a
  // sign, and 2.25 prints as +2.2 with one decimal. In both tests up ticks are green and down
  // ticks red, even at 0.
  EXPECT_THAT(runs(screen, 4, 1, 89),
              ElementsAre(run(" Pressure: ", Color::Gray), run("0.50", Color::Red),
                          run("  Z: ", Color::Gray), run("+0.00", Color::White),
                          run("  Cum100/20/5: ", Color::Gray), run("+2.2", Color::Green),
                          run("/", Color::Gray), run("+0.0", Color::White), run("/", Color::Gray),
                          run("-1.5", Color::Red), run("  Ticks: ", Color::Gray),
                          run("3", Color::Green), run("/", Color::Gray), run("0", Color::Red)));
  // 1,234,567 shortens to 1.2M and the VWAP takes two decimals, both in cyan.
  EXPECT_THAT(runs(screen, 5, 1, 89),
              ElementsAre(run(" Vol: ", Color::Gray), run("1.2M", Color::Cyan),
                          run("  VWAP: ", Color::Gray), run("10.50", Color::Cyan)));
  // A band of 0 has not arrived yet, whatever the connection says.
  EXPECT_THAT(runs(screen, 6, 1, 89), ElementsAre(run(" LULD: connecting...", Color::Gray)));
  // One blank line separates the statistics from the header.
  EXPECT_EQ(text(screen, 7, 1, 89), "");
  EXPECT_EQ(text(screen, 8, 1, 89), HEADER);
}

TEST(BookPanel, OptionalLinesAppearOnlyWithTheirValues) {
  StatsFixture fixture;
  // Sector and industry join the name line in gray, after a bar and with a slash between them.
  fixture.contract = ContractInfo{"Apple Inc", "Technology", "Computers"};
  fixture.metrics = PressureMetrics{-0.75, 1.0, -0.5, 0.0, 0.0, 0, 2};
  const tui::Buffer& screen = fixture.draw(0.0, 0.0, 10.5, 9.5, true, "");
  EXPECT_THAT(runs(screen, 2, 1, 89), ElementsAre(run(" Apple Inc", Color::Yellow),
                                                  run(" | Technology / Computers", Color::Gray)));
  EXPECT_THAT(runs(screen, 3, 1, 89),
              ElementsAre(run(" Pressure: ", Color::Gray), run("1.00", Color::White),
                          run("  Z: ", Color::Gray), run("-0.75", Color::Red),
                          run("  Cum100/20/5: ", Color::Gray), run("-0.5", Color::Red),
                          run("/", Color::Gray), run("+0.0", Color::White), run("/", Color::Gray),
                          run("+0.0", Color::White), run("  Ticks: ", Color::Gray),
                          run("0", Color::Green), run("/", Color::Gray), run("2", Color::Red)));
  // No volume line with volume and VWAP at 0; the band is shown once both limits are known.
  EXPECT_THAT(runs(screen, 4, 1, 89),
              ElementsAre(run(" LULD: ", Color::Gray), run("▲10.50", Color::Magenta),
                          run(" / ", Color::Gray), run("▼9.50", Color::Magenta)));
  EXPECT_EQ(text(screen, 5, 1, 89), "");

  fixture.contract.reset();
  // The contract line goes and the buffer is cleared, so the lines below move up by one and
  // nothing from the last draw remains.
  fixture.screen.reset();
  // Both limits are known, but with the LULD feed disconnected the line still reads connecting.
  fixture.draw(0.0, 0.0, 10.5, 9.5, false, "");
  EXPECT_THAT(text(fixture.screen, 2, 1, 89), ::testing::StartsWith(" Pressure: "));
  EXPECT_EQ(text(fixture.screen, 3, 1, 89), " LULD: connecting...");
}

TEST(BookPanel, TinyAndEmptyLevelsScaleAgainstOne) {
  StatsFixture fixture;
  fixture.contract.reset();
  // With LULD off no LULD line is drawn, so the ladder follows the pressure line, a blank line and
  // the header.
  fixture.luld_enabled = false;
  fixture.bids = {PriceLevel{10.0, 1, {{"NSDQ", 1}}}, PriceLevel{9.0, 0, {{"NSDQ", 0}}},
                  PriceLevel{8.0, -5, {{"NSDQ", -5}}}};
  const tui::Buffer& screen = fixture.draw(0.0, 0.0, 0.0, 0.0, false, "");
  EXPECT_EQ(text(screen, 5, 1, 89), RULE);
  EXPECT_EQ(text(screen, 6, 1, 89), "        1 ██████████    10.00 │");
  EXPECT_EQ(text(screen, 7, 1, 89), "        0                9.00 │");
  EXPECT_EQ(text(screen, 8, 1, 89), "       -5                8.00 │");
}

}  // namespace
}  // namespace orvane
