// The fetch plan: the page limit and the page budget a run derives from its settings, the
// budget of a windowed walk, and a walk over pages a source lends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "candles/candles.h"

namespace vantrel {
namespace {

// Checks two calculations with tables of inputs and expected results, without fetching anything:
// the page limit falls back to 300 when out of range, and the page budget is either the configured
// one or derived from the days of history. The 64-bit extremes probe both for overflow.
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

// Despite the name, a value below 1 does not go to the nearest bound: 0 and -5 give 300, as 301
// does.
TEST(ClampPageLimit, OutOfRangeGives300) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 300},        {-5, 300},      {301, 300},
                                               {1, 1},          {300, 300},     {299, 299},
                                               {int64Max, 300}, {int64Min, 300}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clampPageLimit(in), want) << in;
}

TEST(NormalizedMaxPages, BudgetRules) {
  struct Case {
    std::string Mode;
    int64_t HistoryDays, PageLimit, MaxPages, Want;
  };
  // A positive MaxPages wins in either mode, even above 240. Otherwise only the exact text
  // "history" with positive days gives more than one page: 1440 candles a day over the page limit,
  // rounded up, plus 2, at most 240. So 7 days give 10080 / 300 = 33.6, then 34 + 2 = 36. Limits 0
  // and 500 count as 300. At int64Max / 1440 + 1 days the product just passes int64Max, so a
  // wrapped multiplication would miss the cap.
  const Case cases[] = {
      {"recent", 30, 300, 5, 5},
      {"history", 30, 300, 5, 5},
      {"recent", 30, 300, 0, 1},
      {"history", 0, 300, 0, 1},
      {"history", -3, 300, 0, 1},
      {"history", 1, 300, 0, 7},
      {"history", 7, 300, 0, 36},
      {"history", 30, 300, 0, 146},
      {"history", 30, 0, 0, 146},
      {"history", 30, 500, 0, 146},
      {"history", 49, 300, 0, 238},
      {"history", 30, 100, 0, 240},
      {"history", 1, 1, 0, 240},
      {"History", 30, 300, 0, 1},
      {"history", 30, 300, -1, 146},
      {"history", int64Max, 300, 0, 240},
      {"history", int64Max / 1440 + 1, 1, 0, 240},
      {"recent", int64Max, 300, int64Max, int64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode + " days=" + std::to_string(c.HistoryDays) +
                 " limit=" + std::to_string(c.PageLimit) + " max=" + std::to_string(c.MaxPages));
    // A fresh config for each row keeps settings from leaking between cases.
    FetchConfig cfg;
    cfg.Mode = c.Mode;
    cfg.HistoryDays = c.HistoryDays;
    cfg.PageLimit = c.PageLimit;
    cfg.MaxPages = c.MaxPages;
    EXPECT_EQ(normalizedMaxPages(cfg), c.Want);
  }
}

// An exchange of one-minute candles, every minute from begins on, the newest opening at newest.
class MinuteExchange final : public PageSource {
 public:
  MinuteExchange(int64_t begins, int64_t newest) : begins_(begins), newest_(newest) {}
  Result<CandlePage> recentPage(const SeriesName&, int64_t limit) override {
    return page(newest_ + minute, limit);
  }
  Result<SourcedPage> historyPage(const SeriesName&, std::optional<int64_t> after,
                                  int64_t limit) override {
    ++requests;
    return SourcedPage{page(after.value_or(newest_ + minute), limit), true};
  }
  void pause(std::chrono::milliseconds) override {}
  int64_t requests = 0;

 private:
  static constexpr int64_t minute = 60'000;
  CandlePage page(int64_t after, int64_t limit) const {
    CandlePage p;
    const int64_t last = std::min(after - 1, newest_) / minute * minute;
    for (int64_t t = std::max(begins_, last - (limit - 1) * minute); t <= last; t += minute) {
      p.Candles.push_back({t, 1, 1, 1, 1, 1});
    }
    p.Rows = p.Candles.size();
    return p;
  }
  int64_t begins_, newest_;
};

// A window longer than the automatic budget's 240 pages is walked whole, or, when an explicit
// budget runs out before its start, fails; a walk without a window keeps the automatic cap.
TEST(WalkHistory, AWindowsBudgetCoversTheWindowOrFailsTheSeries) {
  constexpr int64_t day = 86'400'000;
  const int64_t from = 1'741'910'400'000;  // 2025-03-14T00:00:00Z
  const int64_t to = from + 60 * day;      // 2025-05-13T00:00:00Z
  constexpr int64_t minute = 60'000;
  struct Case {
    std::string Name;
    TimeWindow Window;
    int64_t HistoryDays, MaxPages;
    int64_t Requests;
    size_t Candles = 0;  // none: Error
    int64_t First = 0;
    std::string Error = "";
  };
  const Case cases[] = {
      {"60 days from -from to -to", {from, to}, 0, 0, 288, 86'400, from},
      {"60 days back from -to", {std::nullopt, to}, 60, 0, 288, 86'400, from},
      {"60 days from -from to the newest", {from, std::nullopt}, 0, 0, 289, 86'401, from},
      {"an explicit budget that covers it", {from, to}, 0, 288, 288, 86'400, from},
      {"an explicit budget that does not",
       {from, to},
       0,
       100,
       100,
       0,
       0,
       "window cut by the page budget: 100 pages reach back to open time " +
           std::to_string(to - 30'000 * minute) + ", not to its start at " + std::to_string(from)},
      {"no window: the automatic cap", {}, 60, 0, 240, 72'000, to - 71'999 * minute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MinuteExchange exchange(from - 10 * day, to);  // the newest candle opens at the window's end
    FetchConfig cfg{"history", c.HistoryDays, 300, c.MaxPages, 80};
    const FetchPlan plan = planFetch(cfg, c.Window);
    Result<std::vector<Candle>> got = walkHistory(plan, exchange, {"X", "1m", "1m"});
    EXPECT_EQ(exchange.requests, c.Requests);
    if (c.Candles == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.Error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got.value().size(), c.Candles);
    EXPECT_EQ(got.value().front().OpenTime, c.First);
  }
}

// A series held whole, its history pages cut from it: lent to a walk from the page `lendFrom`
// on (0: every page; none: never), copied before that. `overlap` candles of each page repeat
// in the next, as from an exchange that reads its cursor a little late.
class HeldSeries final : public PageSource {
 public:
  HeldSeries(std::vector<Candle> all, std::optional<int> lendFrom, int64_t overlap)
      : all_(std::move(all)), lendFrom_(lendFrom), overlap_(overlap) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override {
    return historyPage(s, std::nullopt, limit).value().Page;
  }
  Result<SourcedPage> historyPage(const SeriesName&, std::optional<int64_t> after,
                                  int64_t limit) override {
    const std::span<const Candle> cut = page(after, limit);
    CandlePage p;
    p.Candles.assign(cut.begin(), cut.end());
    p.Rows = cut.size();
    return SourcedPage{std::move(p), false};
  }
  Result<WalkPage> walkPage(const SeriesName& s, std::optional<int64_t> after,
                            int64_t limit) override {
    pages_ = after ? pages_ + 1 : 0;
    if (!lendFrom_ || pages_ < *lendFrom_) return PageSource::walkPage(s, after, limit);
    WalkPage got;
    got.Lent = page(after, limit);
    got.Got.Page.Rows = got.Lent.size();
    return got;
  }
  bool handOver(std::span<const Candle> kept, std::vector<Candle>& out) override {
    out.assign(kept.begin(), kept.end());
    handedOver = true;
    return true;
  }
  void pause(std::chrono::milliseconds) override {}
  bool handedOver = false;

 private:
  std::span<const Candle> page(std::optional<int64_t> after, int64_t limit) const {
    const int64_t before = after ? *after : int64Max;
    auto end = std::lower_bound(all_.begin(), all_.end(), before,
                                [](const Candle& c, int64_t t) { return c.OpenTime < t; });
    if (after) end += std::min<int64_t>(overlap_, all_.end() - end);
    return {end - std::min<int64_t>(end - all_.begin(), limit), end};
  }
  std::vector<Candle> all_;
  std::optional<int> lendFrom_;
  int64_t overlap_;
  int pages_ = 0;
};

// Lent or copied, in order or overlapping, with or without a window: the walk keeps the same
// candles, each once; only a walk of lent pages that adjoin takes the lender's series instead.
TEST(WalkHistory, LentPagesMakeTheSeriesThatCopiedPagesMake) {
  constexpr int64_t minute = 60'000;
  constexpr int64_t newest = 1'747'094'400'000;
  std::vector<Candle> all;
  for (int64_t i = 2'000; i >= 0; --i) {
    const auto v = static_cast<double>(i);
    all.push_back({newest - i * minute, v, v + 1, v - 1, v, 1});
  }
  struct Case {
    std::string Name;
    int64_t Overlap;
    TimeWindow Window;
    int64_t HistoryDays;
  };
  const Case cases[] = {
      {"pages in order, cut at the look-back", 0, {}, 1},
      {"overlapping pages", 7, {}, 1},
      {"a window's end", 0, {std::nullopt, newest - 100 * minute}, 1},
      {"overlapping pages in a window", 3, {newest - 900 * minute, newest - 50 * minute}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FetchConfig cfg{"history", c.HistoryDays, 300, 40, 1};
    const FetchPlan plan = planFetch(cfg, c.Window);
    HeldSeries copied(all, std::nullopt, c.Overlap);
    Result<std::vector<Candle>> want = walkHistory(plan, copied, {"X", "1m", "1m"});
    ASSERT_TRUE(want) << want.error().Message;
    ASSERT_GT(want.value().size(), 300U);
    for (const int lendFrom : {0, 1, 3}) {
      SCOPED_TRACE("lent from page " + std::to_string(lendFrom));
      HeldSeries lent(all, lendFrom, c.Overlap);
      Result<std::vector<Candle>> got = walkHistory(plan, lent, {"X", "1m", "1m"});
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(lent.handedOver, lendFrom == 0 && c.Overlap == 0 && !c.Window.given());
      ASSERT_EQ(got.value().size(), want.value().size());
      for (size_t i = 0; i < got.value().size(); ++i) {
        ASSERT_EQ(got.value()[i].OpenTime, want.value()[i].OpenTime) << i;
        ASSERT_EQ(got.value()[i].Close, want.value()[i].Close) << i;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
