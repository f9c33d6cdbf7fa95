// The shared synthetic market's request rule and series shapes, which the simulator, the
// whole-run tests and the benchmarks all stand on.
#include "tools/market/market.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::market {
namespace {

// Ten bars opening at 1000, 1100, ... 1900.
TEST(RequestSpan, NewestBarsOpenedStrictlyBeforeAfter) {
  struct Case {
    const char* Name;
    int64_t Count;
    std::optional<int64_t> After;
    int64_t Limit;
    // Half-open pair of bar indices, first included and last left out, so {0, 0} is an empty
    // answer.
    std::pair<int64_t, int64_t> Want;
  };
  // Worked example: bars opened before 1501 are those at 1000 to 1500, indices 0 to 5, so the end
  // is 6 and a limit of 2 gives {4, 6}. With 1500 the bar opening there drops out, the end is 5
  // and the answer {3, 5}.
  const Case cases[] = {
      {"no after: the newest", 10, std::nullopt, 3, {7, 10}},
      {"limit beyond the bars", 10, std::nullopt, 300, {0, 10}},
      {"after the last open", 10, 5000, 4, {6, 10}},
      {"after at the last open leaves it out", 10, 1900, 4, {5, 9}},
      {"after just past an open keeps it", 10, 1501, 2, {4, 6}},
      {"after at an open leaves it out", 10, 1500, 2, {3, 5}},
      {"after just past the first open", 10, 1001, 5, {0, 1}},
      {"after at the first open", 10, 1000, 5, {0, 0}},
      {"after before every bar", 10, -50, 5, {0, 0}},
      {"no bars", 0, 1500, 5, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The bars are described by arithmetic alone: first open 1000, step 100, so no candles have to
    // be built.
    EXPECT_EQ(requestSpan(c.Count, 1000, 100, CandleQuery{c.Limit, c.After}), c.Want);
  }
}

TEST(Series, EachShapeIsRepeatableAndEveryCandleHoldsItsPrices) {
  for (const Path kind : {Path::Swing, Path::Walk}) {
    SCOPED_TRACE(kind == Path::Swing ? "swing" : "walk");
    const SeriesShape shape{.Kind = kind, .Bars = 500, .FirstOpen = 3000, .StepMillis = 300'000};
    const std::vector<Candle> c = series(shape);
    // An assert, because the loop below indexes by this size.
    ASSERT_EQ(c.size(), 500u);
    for (size_t i = 0; i < c.size(); ++i) {
      EXPECT_EQ(c[i].OpenTime, 3000 + static_cast<int64_t>(i) * 300'000);
      EXPECT_GE(c[i].High, std::max(c[i].Open, c[i].Close));
      EXPECT_LE(c[i].Low, std::min(c[i].Open, c[i].Close));
      EXPECT_GT(c[i].Low, 50);
      EXPECT_LT(c[i].High, 150);
    }
    // Prices are compared exactly, with no tolerance: the same shape must give the same doubles on
    // each call.
    const std::vector<Candle> again = series(shape);
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(again[i].Close, c[i].Close);
  }
  // The walk goes on from each close, and another seed gives another walk.
  const std::vector<Candle> w = series({.Kind = Path::Walk, .Bars = 50});
  // Starts at 1, since the first bar has no earlier close to open from.
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i].Open, w[i - 1].Close);
  EXPECT_NE(series({.Kind = Path::Walk, .Bars = 50, .Seed = 7}).back().Close, w.back().Close);
}

}  // namespace
}  // namespace vantrel::market
