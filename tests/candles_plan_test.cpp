// The fetch plan: the page limit and the page budget a run derives from its settings.
#include <gtest/gtest.h>

#include <limits>
#include <string>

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

}  // namespace
}  // namespace vantrel
