// The store's page sources for runs: the readers an offline run's threads share, and what they
// lend a walk.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "store/page_sources.h"
#include "store/store.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using Times = std::vector<int64_t>;

CandlePage page(int64_t from, int64_t to) {
  CandlePage p;
  for (int64_t t = from; t <= to; ++t) {
    const auto x = static_cast<double>(t);
    p.Candles.push_back({t, x, x + 1, x - 1, x + 0.5, 10});
  }
  p.Rows = p.Candles.size();
  return p;
}

Times timesOf(std::span<const Candle> cs) {
  Times t;
  for (const Candle& c : cs) t.push_back(c.OpenTime);
  return t;
}

// A walk's older pages are lent only to the thread that holds a reader for the walk: without a
// hold the reader goes back after each page, and another thread's walk would change what it
// lent. Lent or copied, the pages are those historyPage gives.
TEST(StoreReaders, LendAWalksPagesOnlyWhileAReaderIsHeld) {
  TempDir dir;
  const std::string path = (dir.path() / "s.db").string();
  {
    Result<std::unique_ptr<CandleStore>> w = CandleStore::open(path, false);
    ASSERT_TRUE(w) << w.error().Message;
    w.value()->savePage("X", "1m", page(100, 109), std::nullopt, 10, true);
    w.value()->savePage("X", "1m", page(90, 99), 100, 10, true);
    w.value()->savePage("X", "1m", page(80, 89), 90, 10, true);
    w.value()->savePage("X", "1m", page(75, 79), 80, 10, true);  // short: the history begins
  }
  std::vector<std::unique_ptr<CandleStore>> stores;
  for (int i = 0; i < 2; ++i) {
    Result<std::unique_ptr<CandleStore>> r = CandleStore::open(path, true);
    ASSERT_TRUE(r) << r.error().Message;
    stores.push_back(std::move(r).value());
  }
  std::vector<std::unique_ptr<CandleStore>> more;
  more.push_back(std::move(stores[1]));
  StoreReaders readers(*stores[0], std::move(more));
  const SeriesName s{"X", "1m", "1m"};

  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    std::optional<StoreReaders::Hold> hold;
    if (held) hold.emplace(readers);
    Result<WalkPage> newest = readers.walkPage(s, std::nullopt, 10);
    ASSERT_TRUE(newest) << newest.error().Message;
    EXPECT_EQ(newest.value().Lent.empty(), !held);
    EXPECT_EQ(timesOf(newest.value().candles()), timesOf(page(100, 109).Candles));
    for (const int64_t after : {100, 90}) {
      Result<WalkPage> got = readers.walkPage(s, after, 10);
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got.value().Lent.empty(), !held);
      EXPECT_EQ(got.value().Got.Page.Rows, 10U);
      EXPECT_EQ(timesOf(got.value().candles()), timesOf(page(after - 10, after - 1).Candles));
      EXPECT_EQ(got.value().candles()[3].Close, static_cast<double>(after - 7) + 0.5);
    }
  }

  // A held reader gives its series over to the walk, and reads it again for the next one.
  FetchConfig cfg{"history", 0, 10, 10, 1};
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    const StoreReaders::Hold hold(readers);
    Result<std::vector<Candle>> got = candleSeries(readers, s, planFetch(cfg));
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(timesOf(got.value()), timesOf(page(75, 109).Candles));
  }
}

}  // namespace
}  // namespace vantrel
