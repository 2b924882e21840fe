#include "tui/frame.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book/book_fixtures.hpp"
#include "tui/price_chart.hpp"
#include "tui/screen.hpp"

namespace orvane {
namespace {

using testing::insert_ask;
using testing::insert_bid;
using testing::run;
using testing::runs;
using ::testing::StartsWith;
using testing::text;
using tui::Color;

// The tracker gives a z-score from its fifth sample on, which tells how often a frame fed it.
TEST(DrawFrame, RefreshesPressureOncePerBookChangeNotPerFrame) {
  testing::Session session;
  session.draw(100, 20);
  EXPECT_EQ(session.frame_state.metrics.ratio, 1.0);  // no change yet: the start metrics
  EXPECT_EQ(session.frame_state.last_seen_update, 0u);

  for (int sample = 1; sample <= 4; ++sample) {
    session.apply(insert_bid(sample, 10.0 - 0.01 * sample, 100));
    session.apply(insert_ask(sample, 10.0 + 0.01 * sample, 100));
    session.draw(100, 20);
    session.draw(100, 20);  // the book did not change in between
  }
  // A depth change redraws the ladder at once but is no book change.
  session.state.display_depth->store(1);
  EXPECT_EQ(text(session.draw(100, 20), 6, 1, 64),
            "      100 ██████████     9.99 │ 10.01    ██████████ 100");
  EXPECT_EQ(text(session.screen, 7, 1, 64), "");
  session.state.display_depth->store(2);
  EXPECT_EQ(text(session.draw(100, 20), 7, 1, 64),
            "      100 ██████████     9.98 │ 10.02    ██████████ 100");
  EXPECT_FALSE(session.frame_state.metrics.z_score.has_value());

  for (int change = 0; change < 10; ++change) {
    session.apply(insert_bid(1, 9.99, 100 + change));
  }
  session.draw(100, 20);
  EXPECT_TRUE(session.frame_state.metrics.z_score.has_value());
  EXPECT_EQ(session.frame_state.last_seen_update, 18u);
}

TEST(DrawFrame, SplitsTheScreenIntoBookAndTapeWithTheChartAboveTheTapeWhenOn) {
  testing::Session session;
  const tui::Buffer& off = session.draw(100, 30);
  EXPECT_THAT(text(off, 0, 0, 65), StartsWith("┌ AAPL L2 Book ─"));
  EXPECT_EQ(off.at(64, 0).symbol, "┐");
  EXPECT_THAT(text(off, 0, 65, 100), StartsWith("┌ T&S ─"));
  EXPECT_EQ(off.at(65, 29).symbol, "└");

  session.state.show_chart->store(true);
  const tui::Buffer& on = session.draw(100, 30);
  EXPECT_THAT(runs(on, 0, 65, 73),
              ::testing::ElementsAre(run("┌", Color::Gray), run(" Price ", Color::White, true)));
  EXPECT_THAT(runs(on, 1, 66, 99),
              ::testing::ElementsAre(run(" Waiting for trades...", Color::Gray)));
  EXPECT_EQ(on.at(65, 14).symbol, "└");
  EXPECT_THAT(text(on, 15, 65, 100), StartsWith("┌ T&S ─"));
  EXPECT_EQ(text(on, 16, 66, 99), " Time     Price     Size    Exch");
}

TEST(PriceChart, YAxisPadsTheRangeOfPrices) {
  struct Case {
    std::vector<double> prices;
    double low, high, last_x;
    const char* bottom;
    const char* top;
    int width = 33;  // the columns of the chart in a right column of 35
  };
  constexpr double LARGEST = std::numeric_limits<double>::max();  // the gateway's "unset"
  const std::vector<Case> cases = {
      {{12.5}, 12.49, 12.51, 1.0, "12.50", "12.50"},
      {{0.5, 0.7}, 0.49, 0.71, 1.0, "0.5000", "0.7000"},
      {{10.0, NAN, 12.0, 11.0}, 9.9, 12.1, 3.0, "10.00", "12.00"},  // NaN takes no part
      {{10.0, INFINITY, 12.0, -INFINITY, 11.0}, 9.9, 12.1, 4.0, "10.00", "12.00"},
      // Prices whose label leaves the plot no room take no part either.
      {{10.0, LARGEST, 12.0, 11.0}, 9.9, 12.1, 3.0, "10.00", "12.00"},
      {{-LARGEST, 10.0, LARGEST, 12.0}, 9.9, 12.1, 3.0, "10.00", "12.00"},
      {{10.0, 1e30}, 9.99, 10.01, 1.0, "10.00", "10.00", 20},
      // Where its label fits, a price whose margin would overflow the span takes none.
      {{10.0, LARGEST}, 9.99, 10.01, 1.0, "10.00", "10.00", 400},
  };
  for (const Case& c : cases) {
    PriceHistory history(PRICE_HISTORY_CAPACITY);
    history.insert(history.end(), c.prices.begin(), c.prices.end());
    const PriceChartAxes axes = price_chart_axes(history, c.width);
    EXPECT_DOUBLE_EQ(axes.y_bounds.first, c.low) << c.bottom;
    EXPECT_DOUBLE_EQ(axes.y_bounds.second, c.high) << c.bottom;
    EXPECT_EQ(axes.x_bounds, std::make_pair(0.0, c.last_x));
    EXPECT_EQ(axes.bottom_label, c.bottom);
    EXPECT_EQ(axes.top_label, c.top);
  }
}

TEST(PriceChart, DrawsTheLabelsTheAxesAndTheLineInTheTopHalf) {
  // Prices that are not finite are left out; the line joins the ones around them.
  const std::vector<std::vector<double>> histories = {
      {0.5, 0.7},
      {0.5, INFINITY, NAN, -INFINITY, 0.7},
      {0.5, std::numeric_limits<double>::max(), 0.7}};
  for (const auto& prices : histories) {
    SCOPED_TRACE(prices.size());
    testing::Session session;
    session.state.show_chart->store(true);
    {
      const std::lock_guard lock(session.state.price_history->mutex);
      for (const double price : prices) {
        session.state.price_history->value.push_back(price);
      }
    }
    const tui::Buffer& screen = session.draw(100, 30);
    EXPECT_THAT(runs(screen, 1, 66, 73), ::testing::ElementsAre(run("0.7000│", Color::Gray)));
    EXPECT_EQ(text(screen, 12, 66, 72), "0.5000");
    EXPECT_EQ(text(screen, 13, 66, 75), "      └──");
    // The line starts near the bottom left and ends near the top right, in Cyan.
    EXPECT_NE(screen.at(73, 12).symbol, " ");
    EXPECT_EQ(screen.style_at(73, 12), tui::fg(Color::Cyan));
    EXPECT_NE(screen.at(98, 1).symbol, " ");
    for (int x = 73; x < 99; ++x) {  // unbroken
      bool drawn = false;
      for (int y = 1; y < 13; ++y)
        drawn = drawn || screen.at(x, y).symbol != " ";
      EXPECT_TRUE(drawn) << x;
    }
  }
}

}  // namespace
}  // namespace orvane
