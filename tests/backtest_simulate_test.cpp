// simulate end to end over hand-built series: every strategy trading, every exit reason, and
// the cases that give the zero result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"

namespace vantrel {
namespace {

constexpr int64_t t0 = 1700000000000;
constexpr int64_t threeMin = 180000;

struct Segment {
  int Bars;
  double Step;  // added to the close on each bar
};
// A bar whose high and low leave its close, to trigger exits without touching the indicators.
struct Spike {
  size_t At;
  double HighMult, LowMult;
};

std::vector<Candle> buildSeries(std::span<const Segment> segs, std::span<const Spike> spikes,
                                int64_t barMs) {
  std::vector<double> closes = {100};
  for (const Segment& s : segs) {
    for (int k = 0; k < s.Bars; ++k) closes.push_back(closes.back() + s.Step);
  }
  std::vector<Candle> c;
  for (size_t i = 0; i < closes.size(); ++i) {
    const double x = closes[i];
    double hm = 1;
    double lm = 1;
    for (const Spike& s : spikes) {
      if (s.At == i) {
        hm = s.HighMult;
        lm = s.LowMult;
      }
    }
    c.push_back(Candle{t0 + static_cast<int64_t>(i) * barMs, x, x * hm, x * lm, x, 1});
  }
  return c;
}

// Flat stretches with dips (a fall, then a long turn with the RSI at 0) and pops (a rise, then
// a short turn with the RSI near 100). The dips at 60, 196 and 404 are shallow enough for the
// refined trend filter; the one at 332 is not.
constexpr Segment fixtureSegments[] = {
    {60, 0}, {8, -0.125}, {60, 0}, {8, 0.125},  {60, 0}, {8, -0.125}, {60, 0},  {8, 0.125},
    {60, 0}, {12, -0.25}, {60, 0}, {8, -0.125}, {40, 0}, {4, 0.125},  {400, 0}, {3, -0.125},
};
constexpr Spike fixtureSpikes[] = {
    {81, 1.01, 1.002},   // refined long armed (+5), lows above its floor
    {85, 1.021, 0.979},  // long: first level and the stop on one bar
    {150, 1.0, 0.959},   // short: the whole ladder
    {218, 1.0, 0.983},   // -8.5: stops the refined long only
    {221, 1.045, 1.0},   // long: the whole ladder
    {286, 1.025, 1.0},   // short stopped
    {356, 1.041, 0.97},  // long: the whole ladder and the stop
    {460, 1.03, 1.0},    // longs: two levels, refined armed above its floor
};

std::vector<Candle> fixture(int64_t barMs = threeMin) {
  return buildSeries(fixtureSegments, fixtureSpikes, barMs);
}

struct WantTrade {
  const char* Side;
  int64_t EntryIndex, ExitIndex;
  double EntryPrice, ExitPrice, EntryRSI, EntryHist, EntrySlope, Confidence, MFE, MAE, Gross, Cost,
      Net;
  int64_t TPHits;
  const char* Reason;
};

void expectTrades(const std::vector<Trade>& got, std::span<const WantTrade> want, int64_t barMs) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    const Trade& g = got[k];
    const WantTrade& w = want[k];
    EXPECT_EQ(sideText(g.Side), w.Side);
    EXPECT_EQ(g.EntryIndex, w.EntryIndex);
    EXPECT_EQ(g.ExitIndex, w.ExitIndex);
    EXPECT_EQ(g.EntryTime, t0 + w.EntryIndex * barMs);
    EXPECT_EQ(g.ExitTime, t0 + w.ExitIndex * barMs);
    EXPECT_EQ(g.HoldBars, w.ExitIndex - w.EntryIndex);
    EXPECT_EQ(g.EntryPrice, w.EntryPrice);
    EXPECT_EQ(g.ExitPrice, w.ExitPrice);
    EXPECT_EQ(g.EntryRSI, w.EntryRSI);
    EXPECT_EQ(g.EntryHist, w.EntryHist);
    EXPECT_EQ(g.EntrySlope, w.EntrySlope);
    EXPECT_EQ(g.Confidence, w.Confidence);
    EXPECT_EQ(g.MFE, w.MFE);
    EXPECT_EQ(g.MAE, w.MAE);
    EXPECT_EQ(g.GrossRealizedROI, w.Gross);
    EXPECT_EQ(g.CostROI, w.Cost);
    EXPECT_EQ(g.RealizedROI, w.Net);
    EXPECT_EQ(g.TPHits, w.TPHits);
    EXPECT_EQ(exitReasonSpec(g.ExitReason).Text, w.Reason);
  }
}

void expectZero(const SimResult& r) {
  EXPECT_EQ(r.Metrics.Trades, 0);
  EXPECT_EQ(r.Metrics.Wins, 0);
  EXPECT_EQ(r.Metrics.Losses, 0);
  EXPECT_EQ(r.Metrics.WinRate, 0);
  EXPECT_EQ(r.Metrics.GrossRealizedROI, 0);
  EXPECT_EQ(r.Metrics.CostROI, 0);
  EXPECT_EQ(r.Metrics.RealizedROI, 0);
  EXPECT_EQ(r.Metrics.MaxDrawdown, 0);
  EXPECT_TRUE(r.Trades.empty());
}

const CostConfig costs{5, 2};

// The tables name strategies as the records do.
SimResult simulateNamed(std::span<const Candle> c, std::string_view strategy, double th,
                        const CostConfig& cost) {
  return simulate(c, strategyByName(strategy).value().Id, th, cost);
}

TEST(Simulate, EveryStrategyAndExitOnTheFixture) {
  const std::vector<Candle> c = fixture();
  ASSERT_EQ(c.size(), 860u);
  struct Case {
    const char* Strategy;
    double Th;
    std::vector<WantTrade> Trades;
    Metrics Want;
  };
  const Case cases[] = {
      {"strategy1_baseline",
       0.1,
       {
           {"LONG", 78, 85, 99.0, 97.02, 0.0, 0.000406, 0.009178, 0.75, 10.5, -10.5, -3.2, 0.7,
            -3.9, 1, "stop_loss"},
           {"LONG", 215, 221, 99.0, 99.0, 0.6436, 0.007539, 0.00796, 0.75, 22.5, -8.5, 14.95, 0.7,
            14.25, 3, "tp_full"},
           // The refined strategy skips this dip: EMA(20) is more than 0.5 % below EMA(50).
           {"LONG", 353, 356, 97.0, 95.06, 0.1825, 0.011889, 0.024214, 0.75, 20.5, -15.0, 14.95,
            0.7, 14.25, 3, "stop_loss"},
           {"LONG", 422, 859, 96.0, 96.125, 0.0031, 0.002587, 0.009005, 0.75, 17.68, 0.0, 8.56, 0.7,
            7.86, 2, "end_of_window"},
       },
       Metrics{4, 3, 1, 0.75, 35.26, 2.8, 32.46, 0}},
      {"strategy1_refined",
       0.1,
       {
           {"LONG", 78, 82, 99.0, 99.0792, 0.0, 0.000406, 0.009178, 0.75, 5.0, 0.0, 0.4, 0.7, -0.3,
            0, "break_even_lock"},
           {"LONG", 215, 218, 99.0, 97.416, 0.6436, 0.007539, 0.00796, 0.75, 0.0, -8.5, -8.0, 0.7,
            -8.7, 0, "stop_loss"},
           {"LONG", 422, 782, 96.0, 96.5, 0.0031, 0.002587, 0.009005, 0.75, 17.68, 0.0, 9.21, 0.7,
            8.51, 2, "time_stop"},
       },
       Metrics{3, 1, 2, 0.3333, 1.61, 2.1, -0.49, 0}},
      {"strategy2_baseline",
       0.5,
       {
           {"SHORT", 147, 150, 100.0, 100.0, 99.3564, -0.007535, -0.007961, 0.75, 21.38, 0.0, 14.95,
            0.7, 14.25, 3, "tp_full"},
           {"SHORT", 283, 286, 100.0, 102.04081633, 99.3564, -0.007539, -0.00796, 0.75, 0.0, -12.2,
            -10.0, 0.7, -10.7, 0, "stop_loss"},
           {"SHORT", 469, 859, 96.5, 96.125, 93.6312, -0.001264, -0.0042, 0.75, 1.95, 0.0, 1.95,
            0.7, 1.25, 0, "end_of_window"},
       },
       Metrics{3, 2, 1, 0.6667, 6.9, 2.1, 4.8, 10.7}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Strategy);
    const SimResult r = simulateNamed(c, k.Strategy, k.Th, costs);
    expectTrades(r.Trades, k.Trades, threeMin);
    EXPECT_EQ(r.Metrics.Trades, k.Want.Trades);
    EXPECT_EQ(r.Metrics.Wins, k.Want.Wins);
    EXPECT_EQ(r.Metrics.Losses, k.Want.Losses);
    EXPECT_EQ(r.Metrics.WinRate, k.Want.WinRate);
    EXPECT_EQ(r.Metrics.GrossRealizedROI, k.Want.GrossRealizedROI);
    EXPECT_EQ(r.Metrics.CostROI, k.Want.CostROI);
    EXPECT_EQ(r.Metrics.RealizedROI, k.Want.RealizedROI);
    EXPECT_EQ(r.Metrics.MaxDrawdown, k.Want.MaxDrawdown);
  }
}

TEST(Simulate, ThresholdAndIntervalDecideWhetherAnythingTrades) {
  struct Case {
    int64_t BarMs;
    const char* Strategy;
    double Th;
    size_t Trades;
  };
  const Case cases[] = {
      // Every entry on the fixture scores about 0.75.
      {threeMin, "strategy1_baseline", 0.5, 4},
      {threeMin, "strategy1_baseline", 0.8, 0},
      {threeMin, "strategy2_baseline", 0.8, 0},
      {threeMin, "strategy1_refined", 0.25, 0},  // refused on "3m"
      {300000, "strategy1_refined", 0.25, 3},
      {300000, "strategy1_refined", 0.1, 0},
      // A "3m" series with its second bar missing is no interval at all.
      {360000, "strategy1_refined", 0.1, 0},
      {360000, "strategy1_baseline", 0.1, 4},
      {360000, "strategy2_baseline", 0.1, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.Strategy) + " " + std::to_string(k.BarMs) + " " +
                 std::to_string(k.Th));
    const SimResult r = simulateNamed(fixture(k.BarMs), k.Strategy, k.Th, costs);
    EXPECT_EQ(r.Trades.size(), k.Trades);
    if (k.Trades == 0) expectZero(r);
  }
}

TEST(Simulate, EightyCandlesAtLeast) {
  // A long turn at bar 58; the position is still open when bar 79 closes the window.
  const Segment segs[] = {{40, 0}, {8, -0.125}, {30, 0}, {1, 0.125}};
  const std::vector<Candle> c = buildSeries(segs, {}, threeMin);
  ASSERT_EQ(c.size(), 80u);
  const SimResult r = simulateNamed(c, "strategy1_baseline", 0.1, CostConfig{});
  ASSERT_EQ(r.Trades.size(), 1u);
  EXPECT_EQ(r.Trades[0].EntryIndex, 58);
  EXPECT_EQ(r.Trades[0].ExitIndex, 79);
  EXPECT_EQ(r.Trades[0].ExitReason, ExitReason::EndOfWindow);
  EXPECT_EQ(r.Trades[0].GrossRealizedROI, 0.63);
  EXPECT_EQ(r.Metrics.Trades, 1);
  EXPECT_EQ(r.Metrics.WinRate, 1);

  const std::span<const Candle> all(c);
  for (const char* s : {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
    SCOPED_TRACE(s);
    expectZero(simulateNamed(all.first(79), s, 0.1, CostConfig{}));
  }
  expectZero(simulateNamed({}, "strategy1_baseline", 0.1, CostConfig{}));
}

TEST(Simulate, PositionOpenAtTheEndGivesNoTrade) {
  const std::vector<Candle> c = fixture();
  const std::span<const Candle> all(c);
  struct Case {
    size_t Bars;
    std::vector<int64_t> ExitIndexes;
  };
  const Case cases[] = {
      {354, {85, 221}},       // entry signal on the last bar
      {357, {85, 221, 356}},  // stopped on the last bar: the stop wins over the window's end
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Bars);
    const SimResult r = simulateNamed(all.first(k.Bars), "strategy1_baseline", 0.1, CostConfig{});
    std::vector<int64_t> exits;
    for (const Trade& t : r.Trades) exits.push_back(t.ExitIndex);
    EXPECT_EQ(exits, k.ExitIndexes);
  }
}

TEST(Simulate, NaNCloseEndsTheReplay) {
  std::vector<Candle> c = fixture();
  // Both longs are open at bar 430; the short would enter at 469.
  c[430].Close = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* Strategy;
    size_t Trades;
  };
  const Case cases[] = {
      {"strategy1_baseline", 3}, {"strategy1_refined", 2}, {"strategy2_baseline", 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Strategy);
    const SimResult r = simulateNamed(c, k.Strategy, 0.1, costs);
    EXPECT_EQ(r.Trades.size(), k.Trades);
    for (const Trade& t : r.Trades) EXPECT_LT(t.ExitIndex, 430);
  }
}

}  // namespace
}  // namespace vantrel
