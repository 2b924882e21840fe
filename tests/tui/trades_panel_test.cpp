#include "tui/trades_panel.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/screen.hpp"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using testing::run;
using testing::runs;
using testing::text;
using tui::Color;

constexpr const char* TAPE_HEADER = " Time     Price     Size    Exch";
constexpr const char* TAPE_RULE = " ─────────────────────────────────";

struct Tape {
  Trades trades{TRADES_CAPACITY};
  tui::Buffer screen;

  void add(double price, std::int64_t size = 100, std::string time = "09:30:00") {
    trades.push_back(TradeRecord{std::move(time), "NSDQ", price, size});
  }
  const tui::Buffer& draw(int height) {
    screen.resize(tui::Rect{0, 0, 40, height});
    render_trades_panel(screen, screen.area(), trades);
    return screen;
  }
};

TEST(TradesPanel, NewestFirstColouredAgainstTheTradeBefore) {
  Tape tape;
  for (const double price : {10.00, 10.05, 10.05, 10.00}) {
    tape.add(price);
  }
  tape.add(1234.5, 1'234'567, "10:15:01");
  const tui::Buffer& screen = tape.draw(12);
  EXPECT_THAT(
      runs(screen, 0, 0, 8),
      ElementsAre(run("┌", Color::Gray), run(" T&S ", Color::White, true), run("──", Color::Gray)));
  EXPECT_THAT(testing::lines(screen, tui::Rect{1, 1, 38, 7}),
              ElementsAre(TAPE_HEADER, TAPE_RULE, " 10:15:01  1234.50 1234567  NSDQ",
                          " 09:30:00    10.00     100  NSDQ", " 09:30:00    10.05     100  NSDQ",
                          " 09:30:00    10.05     100  NSDQ", " 09:30:00    10.00     100  NSDQ"));
  const std::vector<Color> expected = {Color::Green, Color::Red, Color::White, Color::Green,
                                       Color::White};
  for (std::size_t row = 0; row < expected.size(); ++row) {
    const int y = 3 + static_cast<int>(row);
    EXPECT_THAT(runs(screen, y, 1, 27), ElementsAre(run(text(screen, y, 1, 27), expected[row])))
        << "row " << row;
    EXPECT_EQ(screen.style_at(28, y), tui::fg(Color::Gray));
  }
}

TEST(TradesPanel, AMoveOfAtMostTheEpsilonIsNoTick) {
  Tape tape;
  tape.add(0.5);
  tape.add(0.5 + TICK_EPSILON);
  tape.add(0.5 + TICK_EPSILON - TICK_EPSILON * 2.5);
  const tui::Buffer& screen = tape.draw(10);
  EXPECT_EQ(screen.style_at(2, 3), tui::fg(Color::Red));
  EXPECT_EQ(screen.style_at(2, 4), tui::fg(Color::White));
}

TEST(TradesPanel, ListsAsManyTradesAsTheHeightLeaves) {
  Tape tape;
  for (int i = 0; i < 25; ++i) {
    tape.add(10.0 + i, 100, fmt::format("09:30:{:02}", i));
  }
  const tui::Buffer& tall = tape.draw(20);
  EXPECT_EQ(text(tall, 3, 1, 39), " 09:30:24    34.00     100  NSDQ");
  EXPECT_EQ(text(tall, 17, 1, 39), " 09:30:10    20.00     100  NSDQ");
  EXPECT_EQ(text(tall, 18, 1, 39), "");

  const tui::Buffer& short_panel = tape.draw(4);
  EXPECT_THAT(testing::lines(short_panel, tui::Rect{1, 1, 38, 2}),
              ElementsAre(TAPE_HEADER, TAPE_RULE));
  EXPECT_EQ(text(tape.draw(3), 1, 1, 39), TAPE_HEADER);
}

TEST(TradesPanel, TheNewOldestTradeTurnsWhiteWhenTheQueueIsFull) {
  Tape tape;
  for (std::size_t i = 0; i <= TRADES_CAPACITY; ++i) {
    tape.add(10.0 + static_cast<double>(i));  // each one up from the last
  }
  const tui::Buffer& screen = tape.draw(static_cast<int>(TRADES_CAPACITY) + 5);
  const int oldest_row = 3 + static_cast<int>(TRADES_CAPACITY) - 1;
  EXPECT_EQ(text(screen, oldest_row, 1, 39), " 09:30:00    11.00     100  NSDQ");
  EXPECT_EQ(screen.style_at(2, oldest_row), tui::fg(Color::White));
  EXPECT_EQ(screen.style_at(2, oldest_row - 1), tui::fg(Color::Green));
}

}  // namespace
}  // namespace orvane
