// RSI, EMA and MACD: worked values, warm-up lengths, NaN flow and exact operation order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "indicators/indicators.h"

namespace vantrel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Element by element; NaN equals NaN, and zeros must agree in sign.
void expectSeries(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i]));
    }
  }
}

// The index of the first defined element, or the size when there is none; every element from
// there on must be defined.
size_t firstDefined(const std::vector<double>& s) {
  size_t i = 0;
  while (i < s.size() && std::isnan(s[i])) ++i;
  for (size_t j = i; j < s.size(); ++j) EXPECT_FALSE(std::isnan(s[j])) << "at " << j;
  return i;
}

// Closes that move every bar, with rises and falls, none of them NaN.
std::vector<double> wavyCloses(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 100 + 5 * std::sin(static_cast<double>(i) / 3.0);
  return v;
}

TEST(Indicators, WorkedExamples) {
  expectSeries(rsi(std::vector<double>{1, 2, 1, 2}, 2), {nan, nan, 50, 75});
  expectSeries(ema(std::vector<double>{1, 2, 3, 4}, 2), {nan, 1.5, 2.5, 3.5});
  expectSeries(emaSkipNaN(std::vector<double>{nan, nan, 1, 2, 3, nan, 4}, 2),
               {nan, nan, nan, 1.5, 2.5, nan, nan});
  EXPECT_EQ(rsiVal(3, 0), 100);
  EXPECT_EQ(rsiVal(nan, 0), 100);
  EXPECT_EQ(rsiVal(1, 1), 50);
  EXPECT_TRUE(std::isnan(rsiVal(1, nan)));
}

// Values whose last digits change under another grouping of the same formulas (the EMA
// written as prev + k * (v - prev), the Wilder step as ag + (g - ag) / period) or under a
// fused multiply-add.
TEST(Indicators, KeepExactOperationOrder) {
  const std::vector<double> v = {10.1, 10.3, 9.7, 10.9, 11.3, 10.7, 10.2, 10.8, 11.1, 10.6};
  expectSeries(ema(v, 5), {nan, nan, nan, nan, 10.459999999999999, 10.54, 10.426666666666666,
                           10.551111111111112, 10.734074074074075, 10.689382716049384});
  expectSeries(rsi(v, 3),
               {nan, nan, nan, 69.99999999999999, 76.9230769230769, 50.63291139240504,
                35.47671840354768, 58.0691642651297, 66.79029957203991, 43.94181135617081});
  const MACDSeries m = macd(v, 3, 5, 3);
  expectSeries(m.Line,
               {nan, nan, nan, nan, 0.4233333333333338, 0.2516666666666669, 0.06916666666666771,
                0.09680555555555515, 0.13988425925925974, 0.04759645061728435});
  expectSeries(m.Sig, {nan, nan, nan, nan, nan, nan, 0.24805555555555614, 0.17243055555555564,
                       0.1561574074074077, 0.10187692901234602});
  expectSeries(m.Hist, {nan, nan, nan, nan, nan, nan, -0.17888888888888843, -0.0756250000000005,
                        -0.016273148148147953, -0.05428047839506167});
}

TEST(Indicators, ShortInputs) {
  const std::vector<double> empty;
  EXPECT_TRUE(rsi(empty, 14).empty());
  EXPECT_TRUE(ema(empty, 20).empty());
  EXPECT_TRUE(emaSkipNaN(empty, 9).empty());
  const MACDSeries m = macd(empty, 12, 26, 9);
  EXPECT_TRUE(m.Line.empty() && m.Sig.empty() && m.Hist.empty());

  // RSI needs period + 1 values, the EMA period values.
  expectSeries(rsi(std::vector<double>{1, 2, 3}, 3), {nan, nan, nan});
  expectSeries(rsi(std::vector<double>{1, 3, 4, 3}, 3), {nan, nan, nan, 75});
  expectSeries(ema(std::vector<double>{1, 2}, 3), {nan, nan});
  expectSeries(ema(std::vector<double>{1, 2, 6}, 3), {nan, nan, 3});
  expectSeries(emaSkipNaN(std::vector<double>{nan, nan, nan}, 1), {nan, nan, nan});
  expectSeries(emaSkipNaN(std::vector<double>{nan, 1, 2}, 3), {nan, nan, nan});
  // A NaN inside the seed window is not skipped.
  expectSeries(emaSkipNaN(std::vector<double>{nan, 1, nan, 3, 4}, 2), {nan, nan, nan, nan, nan});
}

TEST(Indicators, FirstDefinedIndexAtTheProgramsPeriods) {
  const std::vector<double> v = wavyCloses(60);
  const MACDSeries m = macd(v, 12, 26, 9);
  EXPECT_EQ(firstDefined(rsi(v, 14)), 14u);
  EXPECT_EQ(firstDefined(ema(v, 12)), 11u);
  EXPECT_EQ(firstDefined(ema(v, 26)), 25u);
  EXPECT_EQ(firstDefined(m.Line), 25u);
  EXPECT_EQ(firstDefined(m.Sig), 33u);
  EXPECT_EQ(firstDefined(m.Hist), 33u);
  EXPECT_EQ(firstDefined(ema(v, 20)), 19u);
  EXPECT_EQ(firstDefined(ema(v, 50)), 49u);
  // The signal line starts from the mean of the line at 25 to 33.
  double sum = 0;
  for (size_t i = 25; i <= 33; ++i) sum += m.Line[i];
  EXPECT_EQ(m.Sig[33], sum / 9);

  // One value short of each minimum, nothing is defined.
  const std::vector<double> w = wavyCloses(50);
  const std::span<const double> all(w);
  EXPECT_EQ(firstDefined(rsi(all.first(14), 14)), 14u);
  EXPECT_EQ(firstDefined(ema(all.first(19), 20)), 19u);
  EXPECT_EQ(firstDefined(ema(all.first(49), 50)), 49u);
  const MACDSeries few = macd(all.first(25), 12, 26, 9);
  EXPECT_EQ(firstDefined(few.Line), 25u);
  // Between 26 and 33 values only the line has values.
  const MACDSeries some = macd(all.first(33), 12, 26, 9);
  EXPECT_EQ(firstDefined(some.Line), 25u);
  EXPECT_EQ(firstDefined(some.Sig), 33u);
  EXPECT_EQ(firstDefined(some.Hist), 33u);
  const MACDSeries enough = macd(all.first(34), 12, 26, 9);
  EXPECT_EQ(firstDefined(enough.Hist), 33u);
}

TEST(Indicators, RsiAtTheExtremes) {
  // No move over the seed window is 100, not 50, until the first fall.
  const std::vector<double> flat = {5, 5, 5, 5, 5, 5, 4};
  expectSeries(rsi(flat, 3), {nan, nan, nan, 100, 100, 100, 0});
  expectSeries(rsi(std::vector<double>{1, 2, 3, 4, 5, 6}, 2), {nan, nan, 100, 100, 100, 100});
  expectSeries(rsi(std::vector<double>{6, 5, 4, 3, 2, 1}, 2), {nan, nan, 0, 0, 0, 0});
}

TEST(Indicators, NaNCloseSpreadsToEveryLaterValue) {
  struct Case {
    size_t At;
    size_t RsiFrom, EmaFrom;
  };
  // In the seed window, as the last seed value, after the seed.
  const Case cases[] = {{1, 3, 2}, {3, 3, 3}, {6, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.At);
    // Rising closes: a NaN difference booked as a gain (or a maximum that drops NaN) would
    // leave the loss at 0 and give 100 instead of NaN.
    std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    v[c.At] = nan;
    const std::vector<double> r = rsi(v, 3);
    const std::vector<double> e = ema(v, 3);
    const std::vector<double> s = emaSkipNaN(v, 3);
    for (size_t i = 3; i < v.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::isnan(r[i]), i >= c.RsiFrom);
    }
    for (size_t i = 2; i < v.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::isnan(e[i]), i >= c.EmaFrom);
      // After the first defined value emaSkipNaN behaves like ema.
      if (c.At > 0) {
        EXPECT_EQ(std::isnan(s[i]), i >= c.EmaFrom);
      }
    }
    const MACDSeries m = macd(v, 2, 3, 2);
    for (size_t i = c.At; i < v.size(); ++i) EXPECT_TRUE(std::isnan(m.Hist[i]));
  }
}

TEST(Indicators, LeadingNaNsAreSkippedOnlyBySkipNaN) {
  const std::vector<double> v = {nan, 2, 4, 6};
  expectSeries(ema(v, 2), {nan, nan, nan, nan});
  expectSeries(emaSkipNaN(v, 2), {nan, nan, 3, 5});
}

TEST(Indicators, ResultsHaveTheInputsLength) {
  for (size_t n : {0u, 1u, 13u, 14u, 15u, 49u, 50u, 51u, 200u}) {
    SCOPED_TRACE(n);
    const std::vector<double> v = wavyCloses(n);
    EXPECT_EQ(rsi(v, 14).size(), n);
    EXPECT_EQ(ema(v, 50).size(), n);
    EXPECT_EQ(emaSkipNaN(v, 9).size(), n);
    const MACDSeries m = macd(v, 12, 26, 9);
    EXPECT_EQ(m.Line.size(), n);
    EXPECT_EQ(m.Sig.size(), n);
    EXPECT_EQ(m.Hist.size(), n);
  }
}

// The one-pass set against the functions one by one, across every warm-up boundary and with
// NaN, infinities and zeros at places that end a seed, start the signal line late or never.
TEST(IndicatorSet, MatchesTheFunctionsOneByOne) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* Name;
    size_t N;
    std::vector<std::pair<size_t, double>> Set;  // index, value
  };
  const Case cases[] = {
      {"long", 3000, {}},
      {"empty", 0, {}},
      {"one", 1, {}},
      {"RSI seed only", 14, {}},
      {"first RSI", 15, {}},
      {"line starts", 26, {}},
      {"signal seed incomplete", 33, {}},
      {"signal starts", 34, {}},
      {"EMA(50) seed", 50, {}},
      {"steady from the start of the fast loop", 51, {}},
      {"NaN in the RSI seed", 300, {{5, nan}}},
      {"NaN in the signal seed", 300, {{30, nan}}},
      {"NaN after every seed", 300, {{120, nan}}},
      {"NaN on the last value", 300, {{299, nan}}},
      {"leading NaN", 300, {{0, nan}}},
      {"infinities cancel in the averages", 300, {{60, inf}, {61, -inf}}},
      {"infinity in the seeds", 300, {{10, inf}}},
      {"zeros and negative zero", 300, {{40, 0}, {41, -0.0}, {42, 0}}},
      {"huge values", 300, {{70, 1e308}, {71, 1e308}, {72, -1e308}}},
  };
  IndicatorSet set;  // reused: a shorter series after a longer one must not see its leftovers
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<double> v = wavyCloses(c.N);
    for (const auto& [at, x] : c.Set) v[at] = x;
    set.compute(v);
    const auto vec = [](std::span<const double> s) {
      return std::vector<double>(s.begin(), s.end());
    };
    const MACDSeries m = macd(v, 12, 26, 9);
    expectSeries(vec(set.rsi()), rsi(v, 14));
    expectSeries(vec(set.ema20()), ema(v, 20));
    expectSeries(vec(set.ema50()), ema(v, 50));
    expectSeries(vec(set.line()), m.Line);
    expectSeries(vec(set.sig()), m.Sig);
    expectSeries(vec(set.hist()), m.Hist);
  }
}

}  // namespace
}  // namespace vantrel
