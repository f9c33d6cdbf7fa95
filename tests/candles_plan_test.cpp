// The fetch plan: the page limit and the page budget a run derives from its settings, and the
// budget of a windowed walk.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "candles/candles.h"

namespace vantrel {
namespace {

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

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

}  // namespace
}  // namespace vantrel
