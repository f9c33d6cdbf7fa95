// A run's funding: what a series needs of the history and the failure that names what it lacks,
// and a symbol's series fetched together with one request for its history, from the earliest
// time they need, on one thread or several.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/funding.h"
#include "tests/support/funding_source.h"

namespace vantrel {
namespace {

constexpr int64_t hour = 3'600'000;
constexpr int64_t t0 = 1790812800000;  // 2026-10-01T00:00:00Z

// n candles of barMs from start; only the open times matter here.
std::vector<Candle> bars(int64_t start, int64_t barMs, size_t n) {
  std::vector<Candle> c(n);
  for (size_t i = 0; i < n; ++i) c[i].OpenTime = start + static_cast<int64_t>(i) * barMs;
  return c;
}

TEST(FundingGap, NamesTheFirstTimeTheHistoryDoesNotCover) {
  // Ten hourly bars from t0: settlements from t0 + 1 h to t0 + 9 h.
  const std::vector<Candle> c = bars(t0, hour, 10);
  struct Case {
    const char* Name;
    FundingHistory History;
    std::string Want;  // "" when covered
  };
  const Case cases[] = {
      {"exactly what is needed", {t0 + hour, t0 + 9 * hour, {}}, ""},
      {"more than needed", {t0 - 100 * hour, t0 + 100 * hour, {}}, ""},
      {"begins an instant late",
       {t0 + hour + 1, t0 + 9 * hour, {}},
       "funding history does not reach back to 2026-10-01T01:00:00Z: the history found begins "
       "at 2026-10-01T01:00:00.001Z"},
      {"begins days late",
       {t0 + 50 * hour, t0 + 90 * hour, {}},
       "funding history does not reach back to 2026-10-01T01:00:00Z: the history found begins "
       "at 2026-10-03T02:00:00Z"},
      {"ends early",
       {t0, t0 + 8 * hour, {}},
       "funding history does not reach up to 2026-10-01T09:00:00Z: the history found ends at "
       "2026-10-01T08:00:00Z"},
      {"nothing known", FundingHistory{},
       "funding history does not reach back to 2026-10-01T01:00:00Z: none was found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::optional<Error> gap = fundingGap(c, hour, k.History);
    EXPECT_EQ(gap ? gap->Message : "", k.Want);
  }
  // A series whose trades can book no settlement needs nothing, even of an empty history.
  for (const size_t n : {0, 1}) {
    EXPECT_FALSE(fundingNeeded(bars(t0, hour, n), hour));
    EXPECT_FALSE(fundingGap(bars(t0, hour, n), hour, FundingHistory{}));
  }
  EXPECT_FALSE(fundingNeeded(bars(t0, 2 * hour, 2), 3 * hour));
  const std::optional<FundingNeed> two = fundingNeeded(bars(t0, hour, 2), hour);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->From, t0 + hour);
  EXPECT_EQ(two->To, t0 + hour);
}

// Two symbols at three intervals; series fail where fail(s, i) says.
struct Fixture {
  std::vector<std::string> Symbols{"AAA-USDT-SWAP", "BBB-USDT-SWAP"};
  std::vector<std::string> Intervals{"1h", "5m", "2h"};
  HeldFunding Source;
  std::atomic<int> Fetches{0};

  // The 5m series starts latest; the 2h one earliest, so it sets the time asked for.
  Result<std::vector<Candle>> fetch(size_t s, size_t i) {
    ++Fetches;
    if (Symbols[s] == "BBB-USDT-SWAP" && Intervals[i] == "1h") return errorf("candles too few: 3");
    if (Intervals[i] == "1h") return bars(t0, hour, 48);
    if (Intervals[i] == "5m") return bars(t0 + 24 * hour, 300'000, 100);
    return bars(t0 - 24 * hour, 2 * hour, 30);
  }
  FundedSeries series() {
    return FundedSeries(Source, Symbols, Intervals,
                        [this](size_t s, size_t i) { return fetch(s, i); });
  }
};

TEST(FundedSeries, OneRequestASymbolFromTheEarliestTimeItsSeriesNeed) {
  Fixture f;
  f.Source.Held.emplace("AAA-USDT-SWAP", regularFunding(t0 - 48 * hour, t0 + 96 * hour, hour,
                                                        [](int64_t) { return 0.0001; }));
  // Begins after the 2h series' first settlement, at t0 - 22 h.
  f.Source.Held.emplace("BBB-USDT-SWAP", FundingHistory{t0 - 20 * hour, t0 + 96 * hour, {}});
  FundedSeries funded = f.series();
  std::vector<SeriesInput> got;
  for (size_t k = 0; k < 6; ++k) got.push_back(funded.series(k));
  EXPECT_EQ(f.Fetches, 6);
  const std::vector<HeldFunding::Asked> want = {{"AAA-USDT-SWAP", t0 - 22 * hour},
                                                {"BBB-USDT-SWAP", t0 - 22 * hour}};
  EXPECT_EQ(f.Source.asked(), want);
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(got[k].Candles) << got[k].Candles.error().Message;
    ASSERT_NE(got[k].Funding, nullptr);
    EXPECT_EQ(got[k].Funding->Rates.size(), 145u);
    EXPECT_EQ(got[k].Funding, got[0].Funding);  // one history for the symbol's series
  }
  EXPECT_EQ(got[3].Candles.error().Message, "candles too few: 3");
  ASSERT_TRUE(got[4].Candles);
  EXPECT_NE(got[4].Funding, nullptr);
  EXPECT_EQ(got[5].Candles.error().Message,
            "funding history does not reach back to 2026-09-30T02:00:00Z: the history found "
            "begins at 2026-09-30T04:00:00Z");
  EXPECT_EQ(got[5].Candles.error().Kind, ErrorKind::Other);
  EXPECT_EQ(got[5].Funding, nullptr);
  EXPECT_EQ(funded.unfunded(), 1);
}

TEST(FundedSeries, AFailedRequestFailsEverySeriesOfItsSymbolAndNoneAsksForNothing) {
  Fixture f;
  f.Intervals = {"1h"};
  // The store's kind of failure does not make the series count as candles it lacks.
  f.Source.Held.emplace("AAA-USDT-SWAP",
                        Error{"store s.db holds no funding", ErrorKind::NotStored});
  FundedSeries funded = f.series();
  const SeriesInput a = funded.series(0);
  const SeriesInput b = funded.series(1);
  EXPECT_EQ(a.Candles.error().Message, "funding history: store s.db holds no funding");
  EXPECT_EQ(a.Candles.error().Kind, ErrorKind::Other);
  // BBB's one series failed: its funding is not asked for.
  EXPECT_EQ(b.Candles.error().Message, "candles too few: 3");
  const std::vector<HeldFunding::Asked> want = {{"AAA-USDT-SWAP", t0 + hour}};
  EXPECT_EQ(f.Source.asked(), want);
  EXPECT_EQ(funded.unfunded(), 1);
}

TEST(FundedSeries, ThreadsTakeTheSeriesOfOneSymbolOnce) {
  Fixture f;
  f.Symbols.clear();
  for (int s = 0; s < 12; ++s) f.Symbols.push_back("S" + std::to_string(s) + "-USDT-SWAP");
  for (const std::string& s : f.Symbols) {
    f.Source.Held.emplace(
        s, FundingHistory{
               std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), {}});
  }
  FundedSeries funded = f.series();
  const size_t count = f.Symbols.size() * f.Intervals.size();
  std::vector<SeriesInput> got(count);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (size_t k; (k = next++) < count;) got[k] = funded.series(k);
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(f.Fetches, static_cast<int>(count));
  EXPECT_EQ(f.Source.asked().size(), f.Symbols.size());
  for (size_t k = 0; k < count; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].Symbol, f.Symbols[k / 3]);
    EXPECT_EQ(got[k].Interval, f.Intervals[k % 3]);
    ASSERT_TRUE(got[k].Candles);
    EXPECT_NE(got[k].Funding, nullptr);
  }
  EXPECT_EQ(funded.unfunded(), 0);
}

}  // namespace
}  // namespace vantrel
