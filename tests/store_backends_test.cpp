// tests/store_backends_test.cpp: one suite of candle store behaviour, run on each engine: an
// SQLite file and a PostgreSQL server (a fresh schema of the throwaway cluster per test).
#include <gtest/gtest.h>

#include <thread>

#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

constexpr int64_t minute = 60'000;
constexpr int64_t limit = 100;

// A candle whose values follow from its open time, as every answer of the exchange has it.
Candle candleAt(int64_t t) {
  const double x = static_cast<double>(t / minute);
  return {t, x + 0.5, x + 1.25, x - 0.75, x + 0.125, x * 3};
}

// The history page the exchange answers for the cursor after: the n newest candles before it,
// ascending, none older than begins.
CandlePage historyPage(int64_t after, int64_t n, int64_t begins = INT64_MIN) {
  CandlePage page;
  for (int64_t t = after - n * minute; t < after; t += minute) {
    if (t >= begins) page.Candles.push_back(candleAt(t));
  }
  page.Rows = page.Candles.size();
  return page;
}

enum class Engine { SQLite, PostgreSQL };

class StoreBackends : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::PostgreSQL) {
      VANTREL_REQUIRE_POSTGRES();
      where_ = freshStoreURI();
    } else {
      where_ = (dir_ / "store.db").string();
    }
  }
  std::unique_ptr<CandleStore> open(bool offline = false) {
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, offline);
    EXPECT_TRUE(s) << s.error().Message;
    return s ? std::move(s).value() : nullptr;
  }
  TempDir dir_;
  std::string where_;
};

TEST_P(StoreBackends, ProvesOnlyPagesInsideWhatWasAnswered) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const int64_t t0 = 1000 * minute;
  // Two pages of a walk back from t0, each covering [oldest, cursor).
  s->savePage("BTC-USDT-SWAP", "1m", historyPage(t0, limit), t0, limit, true);
  s->savePage("BTC-USDT-SWAP", "1m", historyPage(t0 - limit * minute, limit), t0 - limit * minute,
              limit, true);
  ASSERT_TRUE(s->takingWrites());
  struct Case {
    int64_t After;
    bool Proven;
  };
  const Case cases[] = {{t0, true},
                        {t0 - 30 * minute, true},
                        {t0 - limit * minute, true},
                        {t0 - 50 * minute, true},
                        {t0 - 150 * minute, false},  // reaches below the covered range
                        {t0 + minute, false}};       // above it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.After);
    std::optional<CandlePage> p = s->provenPage("BTC-USDT-SWAP", "1m", c.After, limit);
    ASSERT_EQ(p.has_value(), c.Proven);
    if (p) {
      const CandlePage want = historyPage(c.After, limit);
      ASSERT_EQ(p->Candles.size(), want.Candles.size());
      for (size_t i = 0; i < want.Candles.size(); ++i) {
        EXPECT_EQ(p->Candles[i].OpenTime, want.Candles[i].OpenTime);
        EXPECT_EQ(p->Candles[i].Close, want.Candles[i].Close);
      }
    }
  }
  EXPECT_FALSE(s->provenPage("BTC-USDT-SWAP", "5m", t0, limit)) << "another bar";
}

TEST_P(StoreBackends, ShortPageProvesWhereTheHistoryBegins) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const int64_t t0 = 500 * minute, begins = t0 - 40 * minute;
  s->savePage("ETH-USDT-SWAP", "1H", historyPage(t0, limit, begins), t0, limit, true);
  std::optional<CandlePage> p = s->provenPage("ETH-USDT-SWAP", "1H", t0, limit);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Candles.size(), 40u);
  p = s->provenPage("ETH-USDT-SWAP", "1H", begins, limit);
  ASSERT_TRUE(p) << "nothing exists before the beginning";
  EXPECT_TRUE(p->Candles.empty());
}

TEST_P(StoreBackends, FormingCandleIsKeptButNeverProven) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const int64_t t0 = 300 * minute;
  CandlePage newest = historyPage(t0 + minute, limit);
  newest.Forming = t0;
  newest.Candles.back().Close = 1.5;  // the bar so far
  s->savePage("SOL-USDT-SWAP", "1m", newest, std::nullopt, limit, true);
  Result<CandlePage> stored = s->storedPage("SOL-USDT-SWAP", "1m", std::nullopt, limit);
  ASSERT_TRUE(stored) << stored.error().Message;
  EXPECT_EQ(stored.value().Forming, t0);
  EXPECT_EQ(stored.value().Candles.back().Close, 1.5);
  EXPECT_FALSE(s->provenPage("SOL-USDT-SWAP", "1m", t0 + minute, limit));

  // The bar closed: the next answer's final candle replaces it.
  s->savePage("SOL-USDT-SWAP", "1m", historyPage(t0 + minute, limit), std::nullopt, limit, true);
  stored = s->storedPage("SOL-USDT-SWAP", "1m", std::nullopt, limit);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored.value().Forming);
  EXPECT_EQ(stored.value().Candles.back().Close, candleAt(t0).Close);
  std::optional<CandlePage> p = s->provenPage("SOL-USDT-SWAP", "1m", t0 + 1, limit);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Candles.size(), static_cast<size_t>(limit));
}

TEST_P(StoreBackends, ListingKeepsTheExchangeOrder) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  Result<std::optional<std::vector<Instrument>>> got = s->listing();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(got.value());
  const std::vector<Instrument> first = {{"ZZZ-USDT-SWAP", "live", "USDT", "linear"},
                                         {"AAA-USDT-SWAP", "suspend", "USDT", "linear"}};
  for (const auto& listing : {first, std::vector<Instrument>{first[1]}}) {
    s->saveListing(listing);
    got = open()->listing();
    ASSERT_TRUE(got) << got.error().Message;
    ASSERT_TRUE(got.value());
    ASSERT_EQ(got.value()->size(), listing.size());
    for (size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ((*got.value())[i].InstID, listing[i].InstID);
      EXPECT_EQ((*got.value())[i].State, listing[i].State);
    }
  }
}

TEST_P(StoreBackends, ConcurrentWritersLoseNoCandleAndMergeCoverage) {
  ASSERT_TRUE(open());  // made once, as a first worker would
  // Four workers walk the same series back from different cursors, overlapping.
  constexpr int workers = 4, pages = 6;
  const int64_t t0 = 100'000 * minute;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(workers);
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
      if (!s) {
        errors[static_cast<size_t>(w)] = s.error().Message;
        return;
      }
      s.value()->onWriteFailure(
          [&, w](const Error& e) { errors[static_cast<size_t>(w)] = e.Message; });
      for (int k = 0; k < pages; ++k) {
        const int64_t after = t0 - (w * 37 + k * limit) * minute;
        s.value()->savePage("XRP-USDT-SWAP", "5m", historyPage(after, limit), after, limit, true);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  // Everything from the oldest page's start to t0 is covered and served whole, in order.
  const int64_t oldest = t0 - (3 * 37 + pages * limit) * minute;
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  for (int64_t after = t0; after - limit * minute >= oldest; after -= limit * minute) {
    std::optional<CandlePage> p = s->provenPage("XRP-USDT-SWAP", "5m", after, limit);
    ASSERT_TRUE(p) << after;
    ASSERT_EQ(p->Candles.size(), static_cast<size_t>(limit));
    for (int64_t i = 0; i < limit; ++i) {
      EXPECT_EQ(p->Candles[static_cast<size_t>(i)].OpenTime, after - (limit - i) * minute);
    }
  }
}

TEST_P(StoreBackends, OfflineNeedsAStoreThatExists) {
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, true);
  ASSERT_FALSE(s);
  const std::string shown = GetParam() == Engine::PostgreSQL ? maskedPostgresURI(where_) : where_;
  EXPECT_TRUE(s.error().Message.starts_with("store " + shown + ": ")) << s.error().Message;
  if (GetParam() == Engine::PostgreSQL) {
    EXPECT_EQ(s.error().Message, "store " + shown + ": no candle store in this database");
    EXPECT_EQ(s.error().Message.find(testPostgres().Password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreBackends,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                           return i.param == Engine::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace vantrel
