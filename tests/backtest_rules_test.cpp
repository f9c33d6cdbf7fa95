// The engine's rules one at a time: catalogue and interval parameters, confidence, the
// management of one position and the accounting of closed trades.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"
#include "backtest/internal.h"

namespace vantrel {
namespace {

// NaN compares false with everything, itself included, so the tables use it for inputs that are
// undefined and must not trigger anything.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int64_t t0 = 1700000000000;

// Two candles are all the interval rules look at.
std::vector<Candle> spaced(int64_t barMs) { return {Candle{t0}, Candle{t0 + barMs}}; }

// The gap between the first two open times must equal a known spacing exactly. A 6-minute or
// 4-hour gap, a zero gap and a backward one all give the empty label.
TEST(Catalogue, DetectIntervalMatchesOnlyTheSevenSpacings) {
  struct Case {
    int64_t First, Second;
    std::string Want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The last row guards the subtraction. In wrapping 64-bit arithmetic (kMin + 59999) - kMax comes
  // out as 60000, which would pass for "1m" although the second candle lies far before the first.
  const Case cases[] = {
      {0, 60000, "1m"},    {0, 180000, "3m"},        {0, 300000, "5m"},  {0, 900000, "15m"},
      {0, 1800000, "30m"}, {0, 3600000, "1h"},       {0, 7200000, "2h"}, {t0, t0 + 360000, ""},
      {t0, t0, ""},        {t0, t0 - 60000, ""},     {0, 14400000, ""},  {-60000, 0, "1m"},
      {kMin, kMax, ""},    {kMax, kMin + 59999, ""},  // the difference overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.First) + " " + std::to_string(c.Second));
    const std::vector<Candle> two = {Candle{c.First}, Candle{c.Second}};
    EXPECT_EQ(detectInterval(two), c.Want);
  }
  // Only the first two candles count.
  std::vector<Candle> irregular = spaced(180000);
  // The third candle comes 819999 ms after the second, which fits no label, yet the answer must
  // stay "3m".
  irregular.push_back(Candle{t0 + 999999});
  EXPECT_EQ(detectInterval(irregular), "3m");
  // With fewer than two candles there is no gap to measure, so the label is empty rather than an
  // out-of-range read.
  EXPECT_EQ(detectInterval(std::vector<Candle>{Candle{t0}}), "");
  EXPECT_EQ(detectInterval({}), "");
}

// The refined strategy is tied to a pair of interval and threshold: 3m with 0.1 and 5m with 0.25.
// Swapping the thresholds between the two intervals is refused as well.
TEST(Catalogue, RefinedRunsOnlyOnTwoIntervalThresholdPairs) {
  struct Case {
    const char* Label;
    double Th;
    bool Want;
  };
  // The threshold is compared with a small tolerance. An excess of 5e-10 passes and a shortfall of
  // 2e-9 does not, so a value that picked up rounding noise still matches. Labels are
  // case-sensitive, and a NaN threshold is refused.
  const Case cases[] = {
      {"3m", 0.1, true},         {"5m", 0.25, true}, {"3m", 0.10 + 5e-10, true},
      {"3m", 0.25, false},       {"5m", 0.1, false}, {"3m", 0.15, false},
      {"1m", 0.1, false},        {"", 0.1, false},   {"15m", 0.25, false},
      {"3m", 0.1 - 2e-9, false}, {"3m", nan, false}, {"3M", 0.1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Label) + " " + std::to_string(c.Th));
    EXPECT_EQ(allowStrategy1Refined(c.Label, c.Th), c.Want);
  }
  EXPECT_EQ(refinedThreshold("3m").Target, 0.10);
  EXPECT_EQ(refinedThreshold("5m").Target, 0.25);
  // An interval without a refined threshold reports Ok as false along with Target 0. Callers have
  // to look at Ok, because 0 on its own reads like a threshold that lets everything through.
  EXPECT_FALSE(refinedThreshold("1h").Ok);
  EXPECT_EQ(refinedThreshold("1h").Target, 0);
}

// Stop, arm and floor depend on the label alone, while the holding limit also needs the candles.
// An unknown label falls back to 9, 4.5 and 0.5, the same values as 15m.
TEST(Catalogue, RefinedParametersPerInterval) {
  struct Case {
    const char* Label;
    int64_t BarMs;
    double Stop, Arm, Floor;
    int64_t MaxHold;
  };
  // For the unlabelled rows the limit is one day divided by the spacing, truncated and raised to
  // at least 12: 86400000 / 2000000 = 43.2 gives 43, and 86400000 / 14400000 = 6 gives 12. The LL
  // in the last row keeps the product in 64 bits, since 2592000000 does not fit a 32-bit int.
  const Case cases[] = {
      {"1m", 60000, 7.5, 2.5, 0.2, 480},      {"3m", 180000, 8, 3.8, 0.4, 360},
      {"5m", 300000, 8, 3.4, 0.3, 216},       {"15m", 900000, 9, 4.5, 0.5, 96},
      {"30m", 1800000, 8.5, 4.5, 0.6, 96},    {"1h", 3600000, 9, 5, 0.8, 72},
      {"2h", 7200000, 9, 5, 0.8, 36},         {"", 14400000, 9, 4.5, 0.5, 12},  // 6, raised
      {"", 2000000, 9, 4.5, 0.5, 43},                                           // 43.2 truncated
      {"", 86400000 * 30LL, 9, 4.5, 0.5, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Label) + " " + std::to_string(c.BarMs));
    EXPECT_EQ(refinedStop(c.Label), c.Stop);
    EXPECT_EQ(refinedBreakEven(c.Label).Arm, c.Arm);
    EXPECT_EQ(refinedBreakEven(c.Label).Floor, c.Floor);
    EXPECT_EQ(deriveMaxHoldBars(spaced(c.BarMs), c.Label), c.MaxHold);
  }
}

// A limit of 0 means that no time stop applies. The spacing is checked before the label is used:
// "3m" normally gives 360 bars, but with a zero or negative gap, or a missing second candle, it
// gives 0.
TEST(Catalogue, TimeStopOffWithoutAPositiveSpacing) {
  EXPECT_EQ(deriveMaxHoldBars(spaced(0), "3m"), 0);
  EXPECT_EQ(deriveMaxHoldBars(spaced(-180000), "3m"), 0);
  EXPECT_EQ(deriveMaxHoldBars(std::vector<Candle>{Candle{t0}}, "3m"), 0);
  EXPECT_EQ(deriveMaxHoldBars({}, ""), 0);
  const std::vector<Candle> far = {Candle{std::numeric_limits<int64_t>::min()},
                                   Candle{std::numeric_limits<int64_t>::max()}};
  // The true gap is positive but too large for int64_t. Wrapped, it would be -1 and switch the
  // time stop off; the expected result is the minimum of 12, as for any very long bar.
  EXPECT_EQ(deriveMaxHoldBars(far, ""), 12);
}

// At leverage 5 each unit of fee or slippage costs 0.1 ROI for entry and exit together, so 5 + 2
// gives 0.7. The exact double is expected, because rounding happens later, when the trade is
// recorded.
TEST(Catalogue, RoundTripCost) {
  struct Case {
    double Fee, Slippage, Want;
  };
  // Fee and slippage are added first and the sum is then held at 0 or above. That is why -1 and 3
  // give 0.2 and not 0.3, while -1 and -1 give 0.
  const Case cases[] = {
      {0, 0, 0},      {-1, -1, 0},  {0.5, 0, 0.05},
      {0, 0.5, 0.05}, {-1, 3, 0.2}, {5, 2, 0.7000000000000001},
      {-0.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Fee) + " " + std::to_string(c.Slippage));
    const double got = roundTripCostROI(5, CostConfig{c.Fee, c.Slippage});
    EXPECT_EQ(got, c.Want);
    // EXPECT_EQ treats -0 and 0 as equal, so the sign needs its own check. A free run must report
    // a plain 0.
    EXPECT_FALSE(std::signbit(got));
  }
  // A NaN cost has to pass through the lower bound instead of turning into 0, which would make an
  // undefined fee look like a free trade.
  EXPECT_TRUE(std::isnan(roundTripCostROI(5, CostConfig{nan, 0})));
}

TEST(Catalogue, RunSettingsFollowTheStrategy) {
  const CostConfig cost{5, 2};
  const std::optional<RunSettings> longBase =
      deriveRunSettings(spaced(300000), Strategy::LongBaseline, 0.5, cost);
  ASSERT_TRUE(longBase);
  EXPECT_FALSE(longBase->isShort);
  EXPECT_FALSE(longBase->isRefinedLong);
  EXPECT_EQ(longBase->leverage, 5);
  EXPECT_EQ(longBase->roundTripCost, 0.7000000000000001);
  EXPECT_EQ(longBase->stop, 10);
  // The zeros here and below switch off the time stop and the break-even lock, which belong to the
  // refined strategy.
  EXPECT_EQ(longBase->maxHoldBars, 0);
  EXPECT_EQ(longBase->breakEvenArm, 0);
  EXPECT_EQ(longBase->breakEvenFloor, 0);
  EXPECT_EQ(longBase->tp, (std::array<double, 3>{10, 15, 20}));
  // These are cumulative shares of the position, not the size of each exit. The levels close 0.34,
  // 0.33 and 0.33, so a full ladder yields 0.34 x 10 + 0.33 x 15 + 0.33 x 20 = 14.95.
  EXPECT_EQ(longBase->cum, (std::array<double, 3>{0.34, 0.67, 1.0}));

  const std::optional<RunSettings> shortBase =
      deriveRunSettings(spaced(360000), Strategy::ShortBaseline, 0.05, cost);
  // The 6-minute spacing has no label, yet the baseline still gets settings. A known interval is a
  // condition of the refined strategy only.
  ASSERT_TRUE(shortBase);
  EXPECT_TRUE(shortBase->isShort);
  EXPECT_EQ(shortBase->stop, 10);

  const std::optional<RunSettings> refined =
      deriveRunSettings(spaced(300000), Strategy::LongRefined, 0.25, cost);
  ASSERT_TRUE(refined);
  EXPECT_FALSE(refined->isShort);
  EXPECT_TRUE(refined->isRefinedLong);
  EXPECT_EQ(refined->stop, 8);
  EXPECT_EQ(refined->maxHoldBars, 216);
  EXPECT_EQ(refined->breakEvenArm, 3.4);
  EXPECT_EQ(refined->breakEvenFloor, 0.3);

  // Refused: the detected interval decides, not the one the caller asked for.
  EXPECT_FALSE(deriveRunSettings(spaced(300000), Strategy::LongRefined, 0.1, cost));
  // With no detected label there is no valid pair, so 0.1 is refused here although the next line
  // accepts it for 3-minute candles.
  EXPECT_FALSE(deriveRunSettings(spaced(360000), Strategy::LongRefined, 0.1, cost));
  EXPECT_TRUE(deriveRunSettings(spaced(180000), Strategy::LongRefined, 0.1, cost));
}

// The two sides mirror each other: RSI 30 for a long scores like RSI 70 for a short when histogram
// and slope change sign. Between the rows with RSI 40 and RSI 30 the other inputs are equal, so
// those ten points are worth 0.4255 - 0.2005 = 0.225.
TEST(Confidence, ScoresBothSides) {
  struct Case {
    bool IsShort;
    double Rsi, Hist, HSlope, Close, Want;
  };
  const Case cases[] = {
      {false, 30, 0.02, 0.0005, 10, 0.4255},
      {false, 36, 0.3, 0.002, 0.5, 0.46499999999999997},  // divisor 1 below a price of 1
      {true, 70, -0.02, -0.0005, 10, 0.4255},
      {false, 40, 0.02, 0.0005, 10, 0.2005},       // rcomp 0 at the limit
      {false, 20, 50, 1, 10, 0.9999999999999999},  // every part capped; the grouping shows
      {false, 50, -0.5, -0.001, 2, 0.0625},        // wrong side: only hcomp counts
      {true, 60, 0.3, 0.002, 0.5, 0.075},
      {true, 80, -5, -0.01, 0.25, 0.9999999999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Rsi) + " " + std::to_string(c.Hist));
    EXPECT_EQ(confidence(c.IsShort, c.Rsi, c.Hist, c.HSlope, c.Close), c.Want);
  }
  // The exact sum would be 0.465, but the double lands just below it, so an entry threshold of
  // 0.465 refuses this score. Adding the parts in another order could change that decision.
  EXPECT_LT(confidence(false, 36, 0.3, 0.002, 0.5), 0.465);
  // The price divisor has a lower bound of 1, and std::max(1.0, nan) returns 1.0. An undefined
  // close must make the score NaN instead of slipping through as a price of 1.
  EXPECT_TRUE(std::isnan(confidence(false, 30, 0.02, 0.0005, nan)));
  EXPECT_TRUE(std::isnan(confidence(true, 70, -0.02, -0.0005, nan)));
  EXPECT_TRUE(std::isnan(confidence(false, nan, 0.02, 0.0005, 10)));
}

// A signal needs a histogram turn across 0, an RSI on the right side of its limit and a score that
// reaches the threshold. The refined long also needs the trend filter. On success the result
// carries the score.
TEST(EntrySignal, TurnsLimitsAndTrendFilter) {
  const RunSettings longBase;
  RunSettings shortBase;
  shortBase.isShort = true;
  RunSettings refinedLong;
  refinedLong.isRefinedLong = true;
  struct Case {
    const char* Name;
    // This is a reference, so the three settings objects above must outlive the table.
    const RunSettings& Settings;
    double Th, Rsi, Hist, PrevHist, Ema20, Ema50, Close;
    bool Fires;
  };
  // A turn may start from exactly 0 but must end strictly beyond it, and the RSI limits 40 and 60
  // themselves qualify. The trend filter accepts ema20 down to 0.995 of ema50: 99.5 against 100
  // passes, 99.4 does not. Undefined averages block the refined long but leave the baselines
  // alone. The undefined RSI and close rows use threshold 0, so a low score cannot be what refuses
  // them.
  const Case cases[] = {
      {"long turn", longBase, 0.1, 30, 0.02, -0.01, nan, nan, 10, true},
      {"long turn from exactly 0", longBase, 0.1, 30, 0.02, 0, nan, nan, 10, true},
      {"no turn", longBase, 0.1, 30, 0.02, 0.001, nan, nan, 10, false},
      {"hist 0 is no long turn", longBase, 0.1, 30, 0, -0.01, nan, nan, 10, false},
      {"rsi 40 qualifies", longBase, 0.1, 40, 0.02, -0.01, nan, nan, 10, true},
      {"rsi above 40", longBase, 0.1, 40.000001, 0.02, -0.01, nan, nan, 10, false},
      {"rsi undefined", longBase, 0, nan, 0.02, -0.01, nan, nan, 10, false},
      {"close undefined", longBase, 0, 30, 0.02, -0.01, nan, nan, nan, false},
      {"below the threshold", longBase, 0.9, 30, 0.02, -0.01, nan, nan, 10, false},
      {"short turn from exactly 0", shortBase, 0.1, 60, -0.02, 0, nan, nan, 10, true},
      {"short rsi below 60", shortBase, 0.1, 59.99, -0.02, 0.01, nan, nan, 10, false},
      {"short needs a fall", shortBase, 0.1, 70, -0.02, -0.001, nan, nan, 10, false},
      {"a long turn is no short turn", shortBase, 0, 30, 0.02, -0.01, nan, nan, 10, false},
      {"trend filter at its limit", refinedLong, 0.1, 30, 0.02, -0.01, 99.5, 100, 10, true},
      {"trend filter", refinedLong, 0.1, 30, 0.02, -0.01, 99.4, 100, 10, false},
      {"ema50 undefined", refinedLong, 0.1, 30, 0.02, -0.01, 99.5, nan, 10, false},
      {"ema20 undefined", refinedLong, 0.1, 30, 0.02, -0.01, nan, 100, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<double> got =
        entrySignal(c.Settings, c.Th, c.Rsi, c.Hist, c.PrevHist, c.Ema20, c.Ema50, c.Close);
    ASSERT_EQ(got.has_value(), c.Fires);
    if (got) {
      // The slope that goes into the score is the change of the histogram since the previous bar,
      // and the returned value is unrounded.
      EXPECT_EQ(*got, confidence(c.Settings.isShort, c.Rsi, c.Hist, c.Hist - c.PrevHist, c.Close));
    }
  }
  // A score exactly at the threshold opens the position.
  const double conf = confidence(false, 30, 0.02, 0.03, 10);
  // The histogram goes from -0.01 to 0.02, which is the slope of 0.03 used for conf above. The
  // next line raises the threshold by the smallest possible step, and that alone must refuse the
  // entry.
  EXPECT_TRUE(entrySignal(longBase, conf, 30, 0.02, -0.01, nan, nan, 10));
  EXPECT_FALSE(entrySignal(longBase, std::nextafter(conf, 1.0), 30, 0.02, -0.01, nan, nan, 10));
}

// Sets only what a test needs; the ladder state comes from the defaults of Position. With the
// default index the entry bar is 10, so the first bar to manage is 11.
Position openLong(double entry, int64_t idx = 10) {
  Position p;
  p.side = Side::Long;
  p.entryIdx = idx;
  p.entry = entry;
  return p;
}

struct Bar {
  double High, Low, Close;
};

RunSettings baseline() { return RunSettings{}; }
// The pair must be one the refined strategy accepts, such as 300000 with 0.25 or 180000 with 0.1.
// Otherwise the optional is empty and dereferencing it is undefined behaviour.
RunSettings refined(int64_t barMs, double th) {
  return *deriveRunSettings(spaced(barMs), Strategy::LongRefined, th, CostConfig{});
}

// Each case feeds its bars to manageBar in order until the position closes. Results are in ROI
// percent at leverage 5, so for a long from 100 a price of 102 is +10, the first level, and 98 is
// -10, the baseline stop.
TEST(Management, ExitsAndLadder) {
  struct Case {
    const char* Name;
    RunSettings Settings;
    const char* Side;
    double Entry;
    std::vector<Bar> Bars;
    bool LastBarEnds;    // the last of Bars is the series' last bar
    const char* Reason;  // "" when the position stays open
    double Gross, ExitPrice;
    int64_t TPHits;
  };
  const RunSettings fiveMin = refined(300000, 0.25);
  // Within a bar the levels fill before the stop: 0.34 x 10 - 0.66 x 10 = -3.2. The stop names the
  // exit even after a full ladder, and it goes before both the lock and the end of the window.
  // Shorts measure entry / price - 1, so their stop lies at 100 / 0.98 = 102.04081633. With the
  // 5-minute settings the lock arms at 3.4, a price of 100.68, and closes at 0.3, a price of
  // 100.06; after one level that makes 3.4 + 0.66 x 0.3, rounded to 3.6.
  const Case cases[] = {
      {"one level then the stop",
       baseline(),
       "LONG",
       100,
       {{102, 98, 100}},
       false,
       "stop_loss",
       -3.2,
       98,
       1},
      {"full ladder", baseline(), "LONG", 100, {{104, 100, 101}}, false, "tp_full", 14.95, 101, 3},
      {"full ladder and the stop",
       baseline(),
       "LONG",
       100,
       {{104, 98, 101}},
       false,
       "stop_loss",
       14.95,
       98,
       3},
      {"two levels then the window ends",
       baseline(),
       "LONG",
       100,
       {{103, 100, 100}, {100.6, 100.6, 100.6}},
       true,
       "end_of_window",
       9.34,
       100.6,
       2},
      {"window ends between stop and level",
       baseline(),
       "LONG",
       100,
       {{101, 99, 99.5}},
       true,
       "end_of_window",
       -2.5,
       99.5,
       0},
      {"stop wins over the last bar",
       baseline(),
       "LONG",
       100,
       {{100, 97, 99}},
       true,
       "stop_loss",
       -10,
       98,
       0},
      {"short stopped",
       baseline(),
       "SHORT",
       100,
       {{102.1, 100, 101}},
       false,
       "stop_loss",
       -10,
       102.04081633,
       0},
      {"short full ladder",
       baseline(),
       "SHORT",
       100,
       {{100, 96, 97}},
       false,
       "tp_full",
       14.95,
       97,
       3},
      {"lock after the first level",
       fiveMin,
       "LONG",
       100,
       {{102, 100.1, 101}, {101, 100.06, 100.5}},
       false,
       "break_even_lock",
       3.6,
       100.06,
       1},
      {"lock armed and hit on one bar",
       fiveMin,
       "LONG",
       100,
       {{100.68, 100.06, 100.3}},
       false,
       "break_even_lock",
       0.3,
       100.06,
       0},
      {"lock not armed", fiveMin, "LONG", 100, {{100.6, 100, 100}}, false, "", 0, 0, 0},
      {"lock and stop on one bar",
       fiveMin,
       "LONG",
       100,
       {{101, 98.3, 99}},
       false,
       "stop_loss",
       -8,
       98.4,
       0},
      {"refined stop is 8",
       fiveMin,
       "LONG",
       100,
       {{100, 98.3, 99}},
       false,
       "stop_loss",
       -8,
       98.4,
       0},
      {"baseline has no lock", baseline(), "LONG", 100, {{101, 100, 100}}, false, "", 0, 0, 0},
      {"a short under refined settings has no lock",
       fiveMin,
       "SHORT",
       100,
       {{100, 99, 100}},
       false,
       "",
       0,
       0,
       0},
      {"undefined prices trigger nothing",
       baseline(),
       "LONG",
       100,
       {{nan, nan, nan}},
       false,
       "",
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Position pos = openLong(c.Entry);
    // The side of the position decides the direction of the trade. The settings used here are
    // those of a long, and the short cases still come out as shorts.
    pos.side = std::string_view(c.Side) == "SHORT" ? Side::Short : Side::Long;
    const int64_t lastBar = pos.entryIdx + static_cast<int64_t>(c.Bars.size());
    // Putting the end of the series 100 bars further on keeps end_of_window from closing a case
    // that is meant to stay open or to exit for another reason.
    const int64_t last = c.LastBarEnds ? lastBar : lastBar + 100;
    std::optional<Trade> got;
    for (size_t k = 0; k < c.Bars.size(); ++k) {
      // A closed position must not be managed again, so an early exit ends the test before the
      // next bar is fed.
      ASSERT_FALSE(got) << "closed early";
      const Bar& b = c.Bars[k];
      const int64_t i = pos.entryIdx + 1 + static_cast<int64_t>(k);
      got = manageBar(pos, Candle{t0 + i, 0, b.High, b.Low, b.Close, 0}, i, last, c.Settings);
    }
    if (std::string(c.Reason).empty()) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when got
      // holds a trade to dereference.
      EXPECT_FALSE(got) << exitReasonSpec(got->ExitReason).Text;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(exitReasonSpec(got->ExitReason).Text, c.Reason);
    EXPECT_EQ(got->GrossRealizedROI, c.Gross);
    // Without cost or funding, net and gross are the same figure.
    EXPECT_EQ(got->RealizedROI, c.Gross);
    EXPECT_EQ(got->CostROI, 0);
    EXPECT_EQ(got->ExitPrice, c.ExitPrice);
    EXPECT_EQ(got->TPHits, c.TPHits);
    EXPECT_EQ(got->ExitIndex, lastBar);
    EXPECT_EQ(sideText(got->Side), c.Side);
  }
}

TEST(Management, FullLadderLeavesNothingOpen) {
  Position pos = openLong(100);
  const std::optional<Trade> t =
      manageBar(pos, Candle{t0, 0, 104, 100, 101, 0}, 11, 99, baseline());
  ASSERT_TRUE(t);
  // The comparison is exact. Subtracting 0.34, 0.33 and 0.33 one after another can leave a tiny
  // remainder in doubles, and that would keep a closed position partly open.
  EXPECT_EQ(pos.remain, 0);
  EXPECT_EQ(pos.nextTP, 3);
  EXPECT_EQ(pos.realized, 14.95);
}

TEST(Management, CostIsChargedOncePerTrade) {
  RunSettings s = baseline();
  s.roundTripCost = roundTripCostROI(5, CostConfig{5, 2});
  Position pos = openLong(100);
  const std::optional<Trade> t = manageBar(pos, Candle{t0, 0, 104, 100, 101, 0}, 11, 99, s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GrossRealizedROI, 14.95);
  // The recorded cost is 0.7000000000000001 rounded to 0.7. Three partial exits took place on this
  // bar, but the round trip is charged once: 14.95 - 0.7 = 14.25.
  EXPECT_EQ(t->CostROI, 0.7);
  EXPECT_EQ(t->RealizedROI, 14.25);
}

// The price stands still at 100.2, an ROI of 1, which is below the first level and the lock's arm
// of 3.8 and well above the stop. That leaves the time stop or the end of the window as the only
// way out.
TEST(Management, TimeStopCountsBars) {
  const RunSettings threeMin = refined(180000, 0.1);
  ASSERT_EQ(threeMin.maxHoldBars, 360);
  for (const bool isRefined : {true, false}) {
    SCOPED_TRACE(isRefined);
    Position pos = openLong(100, 100);
    std::optional<Trade> t;
    int64_t i = 101;
    // The loop ends one step after the closing bar, so the checks below read ExitIndex and not i.
    for (; i <= 1000 && !t; ++i) {
      t = manageBar(pos, Candle{t0 + i, 0, 100.2, 100.2, 100.2, 0}, i, 1000,
                    isRefined ? threeMin : baseline());
    }
    ASSERT_TRUE(t);
    // Entry at 100 plus 360 bars gives 460. The baseline has a limit of 0 and runs on to the last
    // bar, 1000.
    EXPECT_EQ(t->ExitIndex, isRefined ? 460 : 1000);
    EXPECT_EQ(t->ExitReason, isRefined ? ExitReason::TimeStop : ExitReason::EndOfWindow);
    EXPECT_EQ(t->ExitPrice, 100.2);
    EXPECT_EQ(t->GrossRealizedROI, 1);
  }
}

// The entry data are stored raw in the position and rounded when the trade is written: prices to 8
// decimals, RSI and confidence to 4, the histogram to 6.
TEST(Management, FillsTheTradeRecord) {
  Position pos = openLong(80.123456789, 40);
  pos.side = Side::Short;
  pos.entryTime = t0 + 40;
  pos.conf = 0.123456;
  pos.entryRSI = 66.666666;
  pos.entryHist = -0.0123456789;
  pos.entrySlope = -0.0000004;
  const Candle first{t0 + 41, 0, 80.2, 79.9, 80, 0};
  // The first bar must leave the position open, so that the excursions and the bar count of the
  // trade cover two bars. The second bar is the last of the series and closes it at 80.3.
  ASSERT_FALSE(manageBar(pos, first, 41, 42, baseline()));
  const Candle last{t0 + 42, 0, 80.5, 79, 80.3, 0};
  const std::optional<Trade> t = manageBar(pos, last, 42, 42, baseline());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Side, Side::Short);
  EXPECT_EQ(t->EntryTime, t0 + 40);
  EXPECT_EQ(t->ExitTime, t0 + 42);
  EXPECT_EQ(t->EntryIndex, 40);
  EXPECT_EQ(t->ExitIndex, 42);
  EXPECT_EQ(t->HoldBars, 2);
  EXPECT_EQ(t->EntryPrice, 80.12345679);
  EXPECT_EQ(t->ExitPrice, 80.3);
  EXPECT_EQ(t->EntryRSI, 66.6667);
  EXPECT_EQ(t->EntryHist, -0.012346);
  EXPECT_EQ(t->EntrySlope, 0);
  // Rounding a tiny negative slope gives -0, and the record keeps that sign. EXPECT_EQ alone would
  // not notice a change.
  EXPECT_TRUE(std::signbit(t->EntrySlope));
  EXPECT_EQ(t->Confidence, 0.1235);
  // Short excursions: entry / price - 1.
  EXPECT_EQ(t->MFE, round2((80.123456789 / 79 - 1) * 5 * 100));
  EXPECT_EQ(t->MAE, round2((80.123456789 / 80.5 - 1) * 5 * 100));
  EXPECT_EQ(t->GrossRealizedROI, round2((80.123456789 / 80.3 - 1) * 5 * 100));
  EXPECT_EQ(t->TPHits, 0);
  EXPECT_EQ(t->ExitReason, ExitReason::EndOfWindow);
}

TEST(Management, ZeroEntryPriceGivesInfiniteExcursion) {
  Position pos = openLong(0);
  // A price of 1 over an entry of 0 is infinite, so every level counts as reached. Fills are
  // credited at their level and not at the bar's price, which is why the gross result stays at
  // 14.95 while MFE is infinite.
  const std::optional<Trade> t = manageBar(pos, Candle{t0, 0, 1, 1, 1, 0}, 11, 99, baseline());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ExitReason, ExitReason::TpFull);
  EXPECT_EQ(t->TPHits, 3);
  EXPECT_EQ(t->MFE, inf);
  EXPECT_EQ(t->GrossRealizedROI, 14.95);
}

// Books the results in the order given, which matters because the drawdown follows the running
// sum. Net equals gross here, so both totals can be checked against one number.
Metrics metricsOf(const std::vector<double>& rois) {
  Book book;
  for (const double r : rois) {
    Trade t;
    t.GrossRealizedROI = r;
    t.RealizedROI = r;
    bookTrade(book, t);
  }
  return bookMetrics(book);
}

TEST(Accounting, MetricsFromTradeResults) {
  struct Case {
    std::vector<double> Rois;
    int64_t Wins, Losses;
    double WinRate, Realized, MaxDrawdown;
  };
  // A result of 0 counts as a loss, and an empty book has a win rate of 0 instead of 0 / 0. For 4,
  // -6, 1 the curve runs 4, -2, -1, so the largest fall is 4 - (-2) = 6. Sums are rounded as well,
  // since 0.1 + 0.2 is not exactly 0.3 in doubles.
  const Case cases[] = {
      {{}, 0, 0, 0, 0, 0},
      {{-5, -3}, 0, 2, 0, -8, 0},  // the curve never rose above 0
      {{4, -6, 1}, 2, 1, 0.6667, -1, 6},
      {{2, 3, -1, -4}, 2, 2, 0.5, 0, 5},
      {{1.5, 0, -2}, 1, 2, 0.3333, -0.5, 2},
      {{0.1, 0.2, -0.35}, 2, 1, 0.6667, -0.05, 0.35},
      {{-2, 3, -2}, 1, 2, 0.3333, -1, 2},  // the fall is measured from the peak of 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Rois));
    const Metrics m = metricsOf(c.Rois);
    EXPECT_EQ(m.Trades, static_cast<int64_t>(c.Rois.size()));
    EXPECT_EQ(m.Wins, c.Wins);
    EXPECT_EQ(m.Losses, c.Losses);
    EXPECT_EQ(m.WinRate, c.WinRate);
    EXPECT_EQ(m.RealizedROI, c.Realized);
    EXPECT_EQ(m.GrossRealizedROI, c.Realized);
    EXPECT_EQ(m.CostROI, 0);
    EXPECT_EQ(m.MaxDrawdown, c.MaxDrawdown);
  }
}

// Both trades have a positive gross result. The first only just covers its cost and nets 0, which
// is no win, and the second nets -0.2.
TEST(Accounting, WinsAreDecidedOnTheNetFigure) {
  Book book;
  Trade covered;
  covered.GrossRealizedROI = 0.7;
  covered.CostROI = 0.7;
  covered.RealizedROI = 0;
  bookTrade(book, covered);
  Trade shortOfCost;
  shortOfCost.GrossRealizedROI = 0.5;
  shortOfCost.CostROI = 0.7;
  shortOfCost.RealizedROI = -0.2;
  bookTrade(book, shortOfCost);
  const Metrics m = bookMetrics(book);
  EXPECT_EQ(m.Wins, 0);
  EXPECT_EQ(m.Losses, 2);
  EXPECT_EQ(m.GrossRealizedROI, 1.2);
  EXPECT_EQ(m.CostROI, 1.4);
  EXPECT_EQ(m.RealizedROI, -0.2);
  EXPECT_EQ(m.MaxDrawdown, 0);
  // The size check must stop the test before index 1 is read.
  ASSERT_EQ(book.trades.size(), 2u);
  EXPECT_EQ(book.trades[1].RealizedROI, -0.2);
}

// Funding by hand, leverage 5, entry 100 at the close of bar 0: the position is carried bar by
// bar through manageBar, which notes where its ladder filled.
TEST(Funding, SettlementsBookedByTheRule) {
  constexpr int64_t hour = 3'600'000;
  constexpr int64_t b = 1699999200000;  // a whole hour
  struct Timed {
    int64_t At;  // open time after b
    double Open, High, Low, Close;
  };
  struct Case {
    const char* Name;
    // The qualified type name is needed because the member has the same name as the type.
    vantrel::Side Side;
    int64_t BarMs;
    std::vector<Timed> Bars;  // bar 0 is the entry bar; the position ends on the last
    std::vector<FundingRate> Rates;
    // Seen from the position: negative when it pays, positive when it receives.
    double Want;
  };
  // For a long from 100, bar 3 fills the first level with its high of 102.1 and bar 5 the second
  // with 103.5. The open share is therefore 1, then 0.66, then 0.33, and neither the stop nor the
  // last level is ever touched.
  const std::vector<Timed> hourly = {{0, 100, 100, 100, 100},
                                     {hour, 100, 100.5, 99.5, 100},
                                     {2 * hour, 101, 101.5, 100.5, 101},
                                     {3 * hour, 101, 102.1, 101, 102},
                                     {4 * hour, 102, 102.5, 101.5, 102},
                                     {5 * hour, 103, 103.5, 102.5, 103},
                                     {6 * hour, 103, 103.5, 102.5, 103}};
  // Each payment is rate x open share x price / entry x 500, where 500 is leverage 5 in percent. A
  // settlement at a bar's open uses that open and the share before the bar's own fills; one inside
  // a bar uses its close and the share after them. In the first case 0.505 + 0.3399 = 0.8449,
  // which the long pays.
  const Case cases[] = {
      // 0.001 x 1 x 1.01 x 500, then 0.001 x 0.66 x 1.03 x 500 after bar 3's first level.
      {"a long over two settlements with a ladder fill between them",
       Side::Long,
       hour,
       hourly,
       {{b + 2 * hour, 0.001}, {b + 5 * hour, 0.001}},
       -0.84},
      // Bar 5 filled the second level: 0.001 x 0.33 x 1.03 x 500.
      {"the exit bar's open is charged at its open",
       Side::Long,
       hour,
       hourly,
       {{b + 6 * hour, 0.001}},
       -0.17},
      {"a short receives a positive rate",
       Side::Short,
       hour,
       {{0, 100, 100, 100, 100},
        {hour, 100, 100.5, 99.5, 100},
        {2 * hour, 100, 100.5, 99.5, 100},
        {3 * hour, 100, 100.5, 99.5, 100}},
       {{b + 2 * hour, 0.001}},
       0.5},
      {"a long receives a negative rate", Side::Long, hour, hourly, {{b + 2 * hour, -0.002}}, 1.01},
      {"a settlement inside the exit bar is not charged",
       Side::Long,
       hour,
       hourly,
       {{b + 2 * hour, 0.001}, {b + 6 * hour + hour / 2, 0.01}},
       -0.51},
      {"at the entry bar's close charged, at or inside the entry bar not",
       Side::Long,
       hour,
       hourly,
       {{b, 0.01}, {b + hour / 2, 0.01}, {b + hour, 0.001}},
       -0.5},
      // No bar opens at 2 h: the close of the bar that opened at 1 h.
      {"a gap at the settlement",
       Side::Long,
       hour,
       {{0, 100, 100, 100, 100},
        {hour, 100, 100.5, 99.5, 102},
        {3 * hour, 102, 102.5, 101.5, 102},
        {4 * hour, 102, 102.5, 101.5, 102}},
       {{b + 2 * hour, 0.001}},
       -0.51},
      // From 2 h on: 1 x 1.01, inside bar 1 its close and its own fill 0.66 x 1.02, then
      // 0.66 x 1.02, 0.66 x 1.03 and 0.66 x 1.03, each x 0.001 x 500.
      {"a 2-hour bar with hourly settlements",
       Side::Long,
       2 * hour,
       {{0, 100, 100, 100, 100},
        {2 * hour, 101, 102.1, 100.5, 102},
        {4 * hour, 102, 102.5, 101.5, 103},
        {6 * hour, 103, 103.5, 102.5, 103}},
       {{b + hour, 0.001},
        {b + 2 * hour, 0.001},
        {b + 3 * hour, 0.001},
        {b + 4 * hour, 0.001},
        {b + 5 * hour, 0.001},
        {b + 6 * hour, 0.001},
        {b + 7 * hour, 0.001}},
       -1.86},
      {"settlements outside the position",
       Side::Long,
       hour,
       hourly,
       {{b - hour, 0.5}, {b + 7 * hour, 0.5}},
       0},
      {"a tiny payment rounds to -0",
       Side::Short,
       hour,
       {{0, 100, 100, 100, 100}, {hour, 100, 100.5, 99.5, 100}, {2 * hour, 100, 100.5, 99.5, 100}},
       {{b + hour, -0.00000001}},
       -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Candle> candles;
    for (const Timed& bar : c.Bars)
      candles.push_back({b + bar.At, bar.Open, bar.High, bar.Low, bar.Close, 1});
    Position pos;
    pos.side = c.Side;
    pos.entryTime = candles[0].OpenTime;
    pos.entry = candles[0].Close;
    const auto last = static_cast<int64_t>(candles.size()) - 1;
    RunSettings s = baseline();
    s.isShort = c.Side == Side::Short;
    std::optional<Trade> t;
    Ladder ladder;
    for (int64_t i = 1; i <= last && !t; ++i) {
      // The ladder is passed in so that manageBar can note each fill; without it the open share at
      // a past settlement could not be worked out after the exit.
      t = manageBar(pos, candles[static_cast<size_t>(i)], i, last, s, &ladder);
    }
    ASSERT_TRUE(t);
    // The expected sums assume that the position lasts to the final bar, so an earlier exit makes
    // the case meaningless and ends the test.
    ASSERT_EQ(t->ExitIndex, last);
    EXPECT_EQ(ladder.Levels, t->TPHits);
    // Funding is computed after the exit from the candles, the fills and the exit index. It is not
    // part of the trade that manageBar returned.
    const double got = fundingROI(candles, pos, ladder, last, c.Rates, c.BarMs, 5);
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(std::signbit(got), std::signbit(c.Want));
  }
}

// The net figure is gross minus cost, and funding is added only when the flag is set. In the row
// with the flag off, the -0.84 stored in the trade is ignored and the result stays 1.5 - 0.7 =
// 0.8.
TEST(Funding, NetFigureAddsFundingAfterTheCost) {
  struct Case {
    double Gross, Cost, Funding;
    bool Funded;
    double Want;
  };
  const Case cases[] = {
      {-0.0, 0, 0, false, -0.0},  // without funding a -0 net stays
      {-0.0, 0, 0, true, 0},      // with it, -0 + 0 is 0
      {-0.0, 0, -0.0, true, -0.0},   {1.5, 0.7, -0.84, true, -0.04},
      {1.5, 0.7, -0.84, false, 0.8}, {0.1, 0.2, 0.1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Gross << " - " << c.Cost << " + " << c.Funding
                                      << (c.Funded ? " funded" : ""));
    Trade t;
    t.GrossRealizedROI = c.Gross;
    // Funding has to be in the trade before chargeCost runs, because the net figure is worked out
    // there.
    t.FundingROI = c.Funding;
    chargeCost(t, c.Cost, c.Funded);
    EXPECT_EQ(t.CostROI, c.Cost);
    EXPECT_EQ(t.RealizedROI, c.Want);
    // Adding an unconditional 0 for unfunded trades would turn a net of -0 into 0; this check is
    // what tells the two apart.
    EXPECT_EQ(std::signbit(t.RealizedROI), std::signbit(c.Want));
  }
}

TEST(Accounting, FundingOfTheRowIsTheRoundedSumOfItsTrades) {
  Book book;
  for (const double f : {0.1, 0.2, -0.004, 0.004}) {
    Trade t;
    t.FundingROI = f;
    bookTrade(book, t);
  }
  // The payments are summed as they are and rounded when the metrics are read. The exact
  // comparison needs that step, since 0.1 + 0.2 in doubles is 0.30000000000000004.
  EXPECT_EQ(bookMetrics(book).FundingROI, 0.3);
}

}  // namespace
}  // namespace vantrel
