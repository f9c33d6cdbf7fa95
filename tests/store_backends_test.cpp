// tests/store_backends_test.cpp: one suite of candle store behaviour, run on each engine: an
// SQLite file and a PostgreSQL server (a fresh schema of the throwaway cluster per test).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "store/backend.h"
#include "store/plan.h"
#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

// Open times and cursors are in milliseconds, so a minute is 60,000. Every generated series is
// spaced by it, even those saved as "5m", "15m" or "1H": the tests treat the bar as a label that
// separates series, not as a step.
constexpr int64_t minute = 60'000;
// The page size passed to savePage and provenPage. A history answer with fewer rows than this
// counts as short, which is how the store learns where a history begins.
constexpr int64_t limit = 100;

// A candle whose values follow from its open time, as every answer of the exchange has it.
Candle candleAt(int64_t t) {
  // x is the number of minutes since time zero, so candleAt(3 * minute) has open 3.5, high 4.25,
  // low 2.25, close 3.125 and volume 9. These fractions are exact in binary at the sizes used
  // here, so expected and stored values can be compared bit for bit.
  const double x = static_cast<double>(t / minute);
  return {t, x + 0.5, x + 1.25, x - 0.75, x + 0.125, x * 3};
}

// The history page the exchange answers for the cursor after: the n newest candles before it,
// ascending, none older than begins.
CandlePage historyPage(int64_t after, int64_t n, int64_t begins = INT64_MIN) {
  // The times run over [after - n minutes, after), so the cursor's own candle is left out. With
  // after at minute 500, n = 100 and begins at minute 460, only the 40 candles from 460 to 499
  // remain.
  CandlePage page;
  for (int64_t t = after - n * minute; t < after; t += minute) {
    if (t >= begins) page.Candles.push_back(candleAt(t));
  }
  // Counted after the cut at begins, so a page that reaches past the beginning has fewer rows than
  // were asked for and reads as a short answer.
  page.Rows = page.Candles.size();
  return page;
}

std::vector<int64_t> timesOf(const CandlePage& p) {
  std::vector<int64_t> t;
  for (const Candle& c : p.Candles) t.push_back(c.OpenTime);
  return t;
}

// Compares doubles by their bits, because == would call a NaN different from itself and -0.0 equal
// to 0.0. The field order matches the one candleAt fills in.
std::vector<uint64_t> bitsOf(const Candle& c) {
  return {static_cast<uint64_t>(c.OpenTime), std::bit_cast<uint64_t>(c.Open),
          std::bit_cast<uint64_t>(c.High),   std::bit_cast<uint64_t>(c.Low),
          std::bit_cast<uint64_t>(c.Close),  std::bit_cast<uint64_t>(c.Volume)};
}

// The size check must be fatal, since the loop indexes both vectors by the length of got. It
// leaves only this helper, so the calling test goes on after a mismatch.
void expectSameBits(const std::vector<Candle>& got, const std::vector<Candle>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(bitsOf(got[i]), bitsOf(want[i])) << "candle " << i << " at " << want[i].OpenTime;
  }
}

enum class Engine { SQLite, PostgreSQL };

// Each test starts with a store of its own at where_ and may open it several times. A second open
// reads what the first one wrote to the database, which is how the tests check that something was
// really stored.
class StoreBackends : public ::testing::TestWithParam<Engine> {
 protected:
  // This only chooses the place. No store is made there until a test opens one, and the offline
  // test at the end depends on that.
  void SetUp() override {
    if (GetParam() == Engine::PostgreSQL) {
      VANTREL_REQUIRE_POSTGRES();
      where_ = freshStoreURI();
    } else {
      where_ = (dir_ / "store.db").string();
    }
  }
  // A failed open is recorded as a test failure and returned as null, so callers assert the
  // pointer before using it. The message is read only when the check fails, when there is an error
  // to read.
  std::unique_ptr<CandleStore> open(bool offline = false) {
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, offline);
    EXPECT_TRUE(s) << s.error().Message;
    return s ? std::move(s).value() : nullptr;
  }
  // The engine under the store, for what the store keeps but does not show.
  std::unique_ptr<StoreBackend> engine() {
    // A separate engine on the same where_, opened beside any CandleStore the test still holds, so
    // it reports the database's content and not what that object remembers.
    Result<std::unique_ptr<StoreBackend>> b = GetParam() == Engine::PostgreSQL
                                                  ? openPostgresStore(where_, true)
                                                  : openSQLiteStore(where_, true);
    EXPECT_TRUE(b) << b.error().Message;
    return b ? std::move(b).value() : nullptr;
  }
  // Both members stay empty for a series the store does not know.
  struct Kept {
    std::vector<TimeRange> Coverage;
    std::optional<int64_t> HistoryBegins;
  };
  // An engine that cannot be opened or a failed read is reported as a test failure, and the values
  // read so far are returned. Callers can therefore use the result without a check of their own.
  Kept kept(std::string_view inst, std::string_view bar) {
    std::unique_ptr<StoreBackend> b = engine();
    Kept k;
    if (!b) return k;
    Result<void> r = b->read([&]() -> Result<void> {
      Result<std::optional<int64_t>> id = b->findSeries(inst, bar);
      if (!id) return id.error();
      // An unknown series is no error: the read succeeds and the default, empty Kept is returned.
      if (!id.value()) return {};
      Result<std::vector<TimeRange>> ranges = b->coverage(*id.value());
      if (!ranges) return ranges.error();
      k.Coverage = ranges.value();
      Result<std::optional<int64_t>> begins = b->historyBegins(*id.value());
      if (!begins) return begins.error();
      k.HistoryBegins = begins.value();
      return {};
    });
    EXPECT_TRUE(r) << r.error().Message;
    return k;
  }
  // Every candle the store holds of a series, ascending, as a page and as the whole series an
  // offline walk reads (which must agree).
  CandlePage all(CandleStore& s, std::string_view inst, std::string_view bar) {
    // No cursor means from the newest candle back, and a million is more than any test here saves,
    // so this one page is the whole series.
    Result<CandlePage> p = s.storedPage(inst, bar, std::nullopt, 1'000'000);
    EXPECT_TRUE(p) << p.error().Message;
    if (!p) return {};
    std::vector<Candle> whole = {candleAt(0)};  // what the buffer held goes
    Result<void> r = s.storedSeries(inst, bar, whole);
    EXPECT_TRUE(r) << r.error().Message;
    expectSameBits(whole, p.value().Candles);
    return std::move(p).value();
  }
  TempDir dir_;
  // An SQLite file path or a PostgreSQL URI; CandleStore::open takes either.
  std::string where_;
};

// With t0 at minute 1000, the two saves cover [900, 1000) and [800, 900), which join into [800,
// 1000). A page of 100 is proven only if the whole span [After - 100, After) lies inside that.
TEST_P(StoreBackends, ProvesOnlyPagesInsideWhatWasAnswered) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const int64_t t0 = 1000 * minute;
  // Two pages of a walk back from t0, each covering [oldest, cursor).
  s->savePage("BTC-USDT-SWAP", "1m", historyPage(t0, limit), t0, limit, true);
  // The second cursor is the oldest open time of the first page, as in a real walk, so the two
  // ranges touch without a gap.
  s->savePage("BTC-USDT-SWAP", "1m", historyPage(t0 - limit * minute, limit), t0 - limit * minute,
              limit, true);
  // The test looks at no result from savePage, so a write that failed would first show here.
  ASSERT_TRUE(s->takingWrites());
  struct Case {
    int64_t After;
    bool Proven;
  };
  // In minutes: After 950 needs [850, 950), which crosses the seam between the two pages and is
  // still proven. After 850 needs [750, 850), below 800, and After 1001 needs minute 1000 itself,
  // which no page held.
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
  // Proof belongs to one pair of instrument and bar. The same instrument under another bar has
  // none.
  EXPECT_FALSE(s->provenPage("BTC-USDT-SWAP", "5m", t0, limit)) << "another bar";
}

TEST_P(StoreBackends, ShortPageProvesWhereTheHistoryBegins) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const int64_t t0 = 500 * minute, begins = t0 - 40 * minute;
  // The candles run from minute 460 to 499: 40 rows where 100 were asked for, in a history answer,
  // so nothing older than 460 exists.
  s->savePage("ETH-USDT-SWAP", "1H", historyPage(t0, limit, begins), t0, limit, true);
  // This page would reach down to minute 400, below any saved candle. It is proven all the same,
  // because the short answer settled that nothing lies before 460.
  std::optional<CandlePage> p = s->provenPage("ETH-USDT-SWAP", "1H", t0, limit);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Candles.size(), 40u);
  // An empty page that is proven differs from no page at all: the optional must hold a value, and
  // that value must have no candles.
  p = s->provenPage("ETH-USDT-SWAP", "1H", begins, limit);
  ASSERT_TRUE(p) << "nothing exists before the beginning";
  EXPECT_TRUE(p->Candles.empty());
}

// Offline, a newest page shorter than the run's page limit is the whole series only when the
// exchange answered that short to a history request that asked for more.
TEST_P(StoreBackends, AShortNewestPageIsTheWholeHistoryOnlyWhereAShortAnswerProvedIt) {
  const int64_t t0 = 900 * minute;
  struct Case {
    std::string Name;
    int64_t Answered, Asked;  // the newest page kept: its candles and the limit it answered
    bool History;
    int64_t Limit;  // the offline run's
    bool Recent;
    bool Replays;
  };
  const Case cases[] = {
      {"a full page of a smaller limit", 100, 100, true, 300, false, false},
      {"the same, in recent mode", 100, 100, true, 300, true, false},
      {"a recent page of a smaller limit", 100, 100, false, 300, true, false},
      {"a full page of the same limit", 100, 100, true, 100, false, true},
      {"a short history answer", 40, 100, true, 300, false, true},
      {"the same, in recent mode", 40, 100, true, 300, true, true},
      {"a short recent answer proves nothing of the history", 40, 100, false, 300, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string inst = "S" + std::to_string(n++) + "-USDT-SWAP";
    {
      std::unique_ptr<CandleStore> s = open();
      ASSERT_TRUE(s);
      CandlePage newest = historyPage(t0, c.Answered);
      s->savePage(inst, "1m", newest, std::nullopt, c.Asked, c.History);
      ASSERT_TRUE(s->takingWrites());
    }
    std::unique_ptr<CandleStore> s = open(true);
    ASSERT_TRUE(s);
    StoredPages pages(*s);
    const SeriesName name{inst, "1m", "1m"};
    Result<CandlePage> got =
        c.Recent ? pages.recentPage(name, c.Limit) : [&]() -> Result<CandlePage> {
      Result<SourcedPage> p = pages.historyPage(name, std::nullopt, c.Limit);
      if (!p) return p.error();
      return std::move(p.value().Page);
    }();
    if (c.Replays) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got.value().Candles.size(), static_cast<size_t>(c.Answered));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, "store " + s->path() + " does not hold " + inst +
                                       " 1m whole before open time " + std::to_string(t0 - minute) +
                                       " (a page there was not kept or never fetched)");
  }
}

// A page asked with a cursor proves its span up to the cursor only where the exchange's present
// lies beyond it, as the exchange's answers show it, whatever the machine's clock: the page
// reaches the cursor on the bar's spacing, or a candle at or after the cursor was answered.
TEST_P(StoreBackends, ACursorBeyondTheNewestAnsweredCandleIsNotCovered) {
  const int64_t t0 = 2000 * minute;
  struct Case {
    std::string Name;
    std::optional<int64_t> EarlierNewest;  // a newest page kept before, ending at this candle
    int64_t After, PageEnd, Candles;       // the page: candles opened before PageEnd
    std::vector<TimeRange> Coverage;
    std::optional<int64_t> NewestSeen, HistoryBegins;
  };
  const Case cases[] = {
      {"the page reaches its cursor", {}, t0, t0, limit, {{t0 - limit * minute, t0}}, {}, {}},
      {"a cursor a day beyond the newest candle",
       {},
       t0 + 1440 * minute,
       t0,
       limit,
       {{t0 - limit * minute, t0 - minute + 1}},
       t0 - minute,
       {}},
      {"a hole before the cursor, a newer candle answered before",
       t0 + 200 * minute,
       t0 + 30 * minute,
       t0,
       limit,
       {{t0 - limit * minute, t0 + 30 * minute}, {t0 + 101 * minute, t0 + 200 * minute + 1}},
       t0 + 200 * minute,
       {}},
      {"nothing before a cursor to come", {}, t0, t0 - 1440 * minute, 0, {}, {}, {}},
      {"nothing before a cursor in the past",
       t0 + 50 * minute,
       t0 - 49 * minute,
       t0 - 1440 * minute,
       0,
       {{t0 - 49 * minute, t0 + 50 * minute + 1}},
       t0 + 50 * minute,
       t0 - 49 * minute},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string inst = "W" + std::to_string(n++) + "-USDT-SWAP";
    std::unique_ptr<CandleStore> s = open();
    ASSERT_TRUE(s);
    if (c.EarlierNewest) {
      s->savePage(inst, "1m", historyPage(*c.EarlierNewest + minute, limit), std::nullopt, limit,
                  true);
    }
    CandlePage page = historyPage(c.PageEnd, c.Candles);
    page.Rows = limit;
    s->savePage(inst, "1m", page, c.After, limit, true);
    ASSERT_TRUE(s->takingWrites());
    const Kept k = kept(inst, "1m");
    ASSERT_EQ(k.Coverage.size(), c.Coverage.size());
    for (size_t i = 0; i < c.Coverage.size(); ++i) {
      EXPECT_EQ(k.Coverage[i].Lo, c.Coverage[i].Lo) << i;
      EXPECT_EQ(k.Coverage[i].Hi, c.Coverage[i].Hi) << i;
    }
    EXPECT_EQ(k.HistoryBegins, c.HistoryBegins);
    Result<SeriesMarks> marks = s->marks(inst, "1m");
    ASSERT_TRUE(marks) << marks.error().Message;
    EXPECT_EQ(marks.value().NewestSeen, c.NewestSeen);
  }
}

TEST_P(StoreBackends, FormingCandleIsKeptButNeverProven) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const int64_t t0 = 300 * minute;
  // The cursor is one minute past t0 so that the page's last candle is the one opening at t0, the
  // bar still being built.
  CandlePage newest = historyPage(t0 + minute, limit);
  newest.Forming = t0;
  newest.Candles.back().Close = 1.5;  // the bar so far
  s->savePage("SOL-USDT-SWAP", "1m", newest, std::nullopt, limit, true);
  Result<CandlePage> stored = s->storedPage("SOL-USDT-SWAP", "1m", std::nullopt, limit);
  ASSERT_TRUE(stored) << stored.error().Message;
  EXPECT_EQ(stored.value().Forming, t0);
  EXPECT_EQ(stored.value().Candles.back().Close, 1.5);
  EXPECT_EQ(all(*s, "SOL-USDT-SWAP", "1m").Candles.back().Close, 1.5);
  // This page would have to include the candle at t0, whose values can still change, so the store
  // must decline although it has a row for it.
  EXPECT_FALSE(s->provenPage("SOL-USDT-SWAP", "1m", t0 + minute, limit));

  // The bar closed: the next answer's final candle replaces it.
  s->savePage("SOL-USDT-SWAP", "1m", historyPage(t0 + minute, limit), std::nullopt, limit, true);
  stored = s->storedPage("SOL-USDT-SWAP", "1m", std::nullopt, limit);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored.value().Forming);
  EXPECT_EQ(stored.value().Candles.back().Close, candleAt(t0).Close);
  // t0 + 1 is the smallest cursor that takes in the candle at t0. The page then runs from 99
  // minutes before t0 up to t0, 100 candles in all, and the last one is now final.
  std::optional<CandlePage> p = s->provenPage("SOL-USDT-SWAP", "1m", t0 + 1, limit);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Candles.size(), static_cast<size_t>(limit));
}

TEST_P(StoreBackends, ListingKeepsTheExchangeOrder) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  // A store that never saved a listing answers with success and an empty optional, which callers
  // can tell apart from a saved listing with no instruments.
  Result<std::optional<std::vector<Instrument>>> got = s->listing();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(got.value());
  // Deliberately not in name order: an engine that returned the rows sorted by instrument would
  // fail the comparison by index below.
  const std::vector<Instrument> first = {{"ZZZ-USDT-SWAP", "live", "USDT", "linear"},
                                         {"AAA-USDT-SWAP", "suspend", "USDT", "linear"},
                                         {"BTC-USD-SWAP", "live", "BTC", "inverse"}};
  // Replaced whole each time, down to an empty listing, which is still a saved one.
  for (const auto& listing :
       {first, std::vector<Instrument>{first[1]}, std::vector<Instrument>{}}) {
    s->saveListing(listing);
    // Read through a newly opened store, so the listing has to come from the database and not from
    // the memory of the store that saved it.
    got = open()->listing();
    ASSERT_TRUE(got) << got.error().Message;
    ASSERT_TRUE(got.value());
    ASSERT_EQ(got.value()->size(), listing.size());
    for (size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ((*got.value())[i].InstID, listing[i].InstID);
      EXPECT_EQ((*got.value())[i].State, listing[i].State);
      EXPECT_EQ((*got.value())[i].SettleCcy, listing[i].SettleCcy);
      EXPECT_EQ((*got.value())[i].CtType, listing[i].CtType);
    }
  }
}

TEST_P(StoreBackends, ConcurrentWritersNeitherLoseNorDuplicateACandle) {
  // The store is made and closed again before any thread starts, so the workers compete over
  // writing pages and not over creating the store.
  ASSERT_TRUE(open());  // made once, as a first worker would
  // Four workers walk the same two series back from different cursors, overlapping, half of
  // them oldest page first.
  constexpr int workers = 4, pages = 6;
  const int64_t t0 = 100'000 * minute;
  // The cursor of worker w for its k-th page. Each worker is shifted back by 37 minutes, so page
  // edges do not line up. Even workers go back in time and odd ones come forward: cursor(2, 1) is
  // t0 - 174 minutes, while cursor(1, 0) is t0 - 537 minutes.
  const auto cursor = [&](int w, int k) {
    return t0 - (w * 37 + (w % 2 == 0 ? k : pages - 1 - k) * limit) * minute;
  };
  std::vector<std::thread> threads;
  // One slot for each worker, sized before the threads start and never resized, so each thread
  // writes its own string without a lock. The slots are read only after the join.
  std::vector<std::string> errors(workers);
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Every worker opens its own store, so the writers meet in the database instead of sharing
      // one object.
      Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
      if (!s) {
        errors[static_cast<size_t>(w)] = s.error().Message;
        return;
      }
      // Write failures arrive through this callback, not from savePage. It captures w by value, as
      // the worker's index must stay its own.
      s.value()->onWriteFailure(
          [&, w](const Error& e) { errors[static_cast<size_t>(w)] = e.Message; });
      for (int k = 0; k < pages; ++k) {
        const int64_t after = cursor(w, k);
        // Both series are written in turn for each cursor, so the workers also cross between
        // series while they overlap within one.
        for (const char* bar : {"5m", "15m"}) {
          s.value()->savePage("XRP-USDT-SWAP", bar, historyPage(after, limit), after, limit, true);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  // Everything from the oldest page's start to t0 is covered by one range and served whole, in
  // order, each candle once.
  const int64_t oldest = t0 - (3 * 37 + pages * limit) * minute;
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  for (const char* bar : {"5m", "15m"}) {
    SCOPED_TRACE(bar);
    expectSameBits(all(*s, "XRP-USDT-SWAP", bar).Candles,
                   historyPage(t0, (t0 - oldest) / minute).Candles);
    const Kept k = kept("XRP-USDT-SWAP", bar);
    // Pages that do not touch can leave several ranges while the workers run. Once all are in, a
    // single range must remain; two would mean that one writer's merge had overwritten another's.
    ASSERT_EQ(k.Coverage.size(), 1u);
    EXPECT_EQ(k.Coverage[0].Lo, oldest);
    EXPECT_EQ(k.Coverage[0].Hi, t0);
    // Only full pages inside the range are asked for: seven of them, from t0 down to 700 minutes
    // before it. The 11 minutes left over are too few for another page.
    for (int64_t after = t0; after - limit * minute >= oldest; after -= limit * minute) {
      std::optional<CandlePage> p = s->provenPage("XRP-USDT-SWAP", bar, after, limit);
      ASSERT_TRUE(p) << after;
      expectSameBits(p->Candles, historyPage(after, limit).Candles);
    }
  }
}

TEST_P(StoreBackends, RoundTripIsBitExactAndOrdered) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN with extra bits set. An engine that turned every NaN into one standard form would pass a
  // plain NaN check but fail the bit comparison.
  const double nanWithPayload = std::bit_cast<double>(uint64_t{0xfff8'0000'dead'beef});
  // The open times span almost the whole int64_t range, so the distance from first to last does
  // not fit in an int64_t. The values include both zeros, infinities, NaNs and numbers too small
  // for a normal double.
  const std::vector<Candle> odd = {
      {INT64_MIN + 1, -0.0, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, 0},
      {-minute, inf, -inf, std::nan(""), 1e-7, 123456789.123456789},
      {0, nanWithPayload, -nanWithPayload, -5e-324, std::numeric_limits<double>::min() / 3, 9},
      {INT64_MAX / 2, 0.00000123, 1e21, -2.25, 100, -0.0},
      {INT64_MAX, 1, 2, 3, 4, 5},
  };
  CandlePage oddPage;
  oddPage.Candles = odd;
  oddPage.Rows = odd.size();
  // Five rows are fewer than limit, but the last argument says that this is not a history page, so
  // they claim nothing about a beginning.
  s->savePage("ODD-USDT-SWAP", "1m", oddPage, std::nullopt, limit, false);
  // Pages of one series arrive newest first in a history walk, older ones after.
  for (int64_t after = 400 * minute; after > -200 * minute; after -= limit * minute) {
    // Cursors 400, 300, 200, 100, 0 and -100 make six pages, 600 candles from minute -200 to 399,
    // so open times before zero are stored and ordered too.
    s->savePage("BTC-USDT-SWAP", "1H", historyPage(after, limit), after, limit, true);
  }
  // Two candles under another bar of the same instrument; the "1H" series must come back without
  // them.
  s->savePage("BTC-USDT-SWAP", "1m", historyPage(2 * minute, 2), std::nullopt, limit, false);
  ASSERT_TRUE(s->takingWrites());

  // Opened while the first store is still open, so everything read below has passed through the
  // database.
  std::unique_ptr<CandleStore> again = open();
  ASSERT_TRUE(again);
  expectSameBits(all(*again, "ODD-USDT-SWAP", "1m").Candles, odd);
  expectSameBits(all(*again, "BTC-USDT-SWAP", "1H").Candles,
                 historyPage(400 * minute, 600).Candles);
  // A page is the newest candles before its cursor; an unknown series has none.
  Result<CandlePage> p = again->storedPage("BTC-USDT-SWAP", "1H", 3 * minute, 3);
  ASSERT_TRUE(p) << p.error().Message;
  expectSameBits(p.value().Candles, historyPage(3 * minute, 3).Candles);
  EXPECT_EQ(p.value().Rows, 3u);
  // The "5m" series was never saved. Both ways of reading it must succeed and give nothing, and
  // the whole-series read must also empty the buffer it was handed.
  const CandlePage none = all(*again, "BTC-USDT-SWAP", "5m");
  EXPECT_TRUE(none.Candles.empty());
  EXPECT_EQ(none.Rows, 0u);
  const Kept k = kept("BTC-USDT-SWAP", "5m");
  EXPECT_TRUE(k.Coverage.empty());
  EXPECT_FALSE(k.HistoryBegins);
}

TEST_P(StoreBackends, CoverageMergesRangesThatMeetOrOverlap) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  struct Case {
    TimeRange Add;
    std::vector<std::pair<int64_t, int64_t>> Want;
  };
  // The cases build on each other: each Want is the full coverage after that save and all earlier
  // ones, so their order matters. For example, [200, 250) touches [100, 200) and the two become
  // [100, 250).
  const Case cases[] = {
      {{100, 200}, {{100, 200}}},
      {{300, 400}, {{100, 200}, {300, 400}}},
      {{200, 250}, {{100, 250}, {300, 400}}},  // touching
      {{50, 120}, {{50, 250}, {300, 400}}},    // overlapping
      {{260, 290}, {{50, 250}, {260, 290}, {300, 400}}},
      {{0, 1000}, {{0, 1000}}},  // swallows all
      {{10, 20}, {{0, 1000}}},   // inside
      {{5, 5}, {{0, 1000}}},     // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Add.Lo << ".." << c.Add.Hi);
    // A page whose oldest candle opens at Lo, answered for the cursor Hi.
    CandlePage p;
    // One candle is enough to cover the whole of [Lo, Hi), because coverage follows the span that
    // was answered, not the number of candles in it. With Lo equal to Hi, the span is empty and
    // nothing is added.
    p.Candles = {{c.Add.Lo, 1, 2, 0.5, 1.5, 10}};
    p.Rows = 1;
    // Passed as no history page: with one row of 100 it would otherwise count as short and set
    // where the history begins.
    s->savePage("ETH-USDT-SWAP", "5m", p, c.Add.Hi, limit, false);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const TimeRange& r : kept("ETH-USDT-SWAP", "5m").Coverage) got.emplace_back(r.Lo, r.Hi);
    EXPECT_EQ(got, c.Want);
  }
  EXPECT_FALSE(kept("ETH-USDT-SWAP", "5m").HistoryBegins) << "no history page was short";
  // A short history page proves where the history begins; a later short page moves the proof.
  s->savePage("ETH-USDT-SWAP", "1H", historyPage(20 * minute, 3), 20 * minute, limit, true);
  // Three candles before minute 20 open at 17, 18 and 19, so the beginning is put at 17.
  EXPECT_EQ(kept("ETH-USDT-SWAP", "1H").HistoryBegins, 17 * minute);
  s->savePage("ETH-USDT-SWAP", "1H", historyPage(30 * minute, 1), 30 * minute, limit, true);
  EXPECT_EQ(kept("ETH-USDT-SWAP", "1H").HistoryBegins, 29 * minute);
}

TEST_P(StoreBackends, ALaterAnswerReplacesTheCandleOfItsOpenTime) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  struct Answer {
    double Close;
    bool Forming;
  };
  struct Case {
    std::string Name;
    std::vector<Answer> Answers;
    double WantClose;
    bool WantForming;
  };
  // Each case saves its answers in order and the last one wins whatever the two states are, so a
  // final candle gives way to a forming one that arrives later.
  const Case cases[] = {
      {"forming then final", {{1, true}, {2, false}}, 2, false},
      {"final then forming", {{2, false}, {1, true}}, 1, true},
      {"forming then later forming", {{1, true}, {3, true}}, 3, true},
      {"final then final", {{2, false}, {4, false}}, 4, false},
  };
  const int64_t t = 5 * minute;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A series of its own for each case, so no case sees the candles of an earlier one.
    const std::string inst = "F" + std::to_string(n++) + "-USDT-SWAP";
    for (const Answer& a : c.Answers) {
      // The newest page: two closed candles and the one at t.
      CandlePage p = historyPage(t + minute, 3);
      p.Candles.back().Close = a.Close;
      if (a.Forming) p.Forming = t;
      s->savePage(inst, "1m", p, std::nullopt, limit, false);
    }
    const CandlePage got = all(*s, inst, "1m");
    // The candle at t must appear once: a later answer replaces the row and adds no second one.
    ASSERT_EQ(timesOf(got), (std::vector<int64_t>{t - 2 * minute, t - minute, t}));
    EXPECT_EQ(got.Candles.back().Close, c.WantClose);
    EXPECT_EQ(got.Forming, c.WantForming ? std::optional<int64_t>(t) : std::nullopt);
  }
}

// What a store tool asks of either engine: every series with its origin, the final candles of a
// range, and forgetting what came before a time.
TEST_P(StoreBackends, SeriesOriginsRangesAndForgetting) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  CandlePage newest = historyPage(10 * minute, 10);
  newest.Forming = 9 * minute;
  s->savePage("B-USDT-SWAP", "1m", newest, std::nullopt, limit, false);
  s->savePage("A-USDT-SWAP", "5m", historyPage(4 * minute, 4), 4 * minute, limit, true);
  std::unique_ptr<StoreBackend> b = engine();
  ASSERT_TRUE(b);
  std::vector<SeriesInfo> listed;
  std::vector<Candle> range;
  std::string origin;
  Result<void> r = b->write([&]() -> Result<void> {
    Result<std::vector<SeriesInfo>> got = b->allSeries();
    if (!got) return got.error();
    listed = got.value();
    if (listed.size() != 2) return errorf("%zu series", listed.size());
    if (Result<void> o = b->setOrigin(listed[1].ID, "http://127.0.0.1:8080"); !o) return o;
    Result<std::string> o = b->origin(listed[1].ID);
    if (!o) return o.error();
    origin = o.value();
    // The forming candle at 9 is not final; [2, 9) holds seven.
    if (Result<void> f = b->finalCandles(listed[1].ID, {2 * minute, 9 * minute}, range); !f)
      return f;
    Result<SeriesRows> rows = b->seriesRows(listed[1].ID, {INT64_MIN, 5 * minute - 1});
    if (!rows) return rows.error();
    Result<SeriesEdit> e = forgetBefore(std::move(rows).value(), 5 * minute);
    if (!e) return e.error();
    return b->apply(listed[1].ID, e.value());
  });
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].InstID, "A-USDT-SWAP");
  EXPECT_EQ(listed[0].Bar, "5m");
  EXPECT_EQ(listed[0].HistoryBegins, 0) << "a short history page";
  EXPECT_EQ(listed[0].Origin, "");
  EXPECT_EQ(listed[1].InstID, "B-USDT-SWAP");
  EXPECT_FALSE(listed[1].HistoryBegins);
  EXPECT_EQ(origin, "http://127.0.0.1:8080");
  expectSameBits(range, historyPage(9 * minute, 7).Candles);

  // Forgotten: the candles before 5 and the coverage below it; the forming one stays.
  const CandlePage left = all(*s, "B-USDT-SWAP", "1m");
  EXPECT_EQ(timesOf(left),
            (std::vector<int64_t>{5 * minute, 6 * minute, 7 * minute, 8 * minute, 9 * minute}));
  EXPECT_EQ(left.Forming, 9 * minute);
  const Kept k = kept("B-USDT-SWAP", "1m");
  ASSERT_EQ(k.Coverage.size(), 1u);
  EXPECT_EQ(k.Coverage[0].Lo, 5 * minute);
  EXPECT_EQ(k.Coverage[0].Hi, 9 * minute);
  EXPECT_FALSE(s->provenPage("B-USDT-SWAP", "1m", 6 * minute, 3));
  EXPECT_TRUE(s->provenPage("B-USDT-SWAP", "1m", 8 * minute, 3));
}

// The decoder marks a page with equal open times irregular; the store keeps none of it.
TEST_P(StoreBackends, APageWithEqualOpenTimesIsNotKept) {
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  CandlePage p;
  p.Candles = {{0, 1, 1, 1, 7, 1}, {0, 1, 1, 1, 8, 1}, {minute, 1, 1, 1, 9, 1}};
  p.Rows = 3;
  // Set by hand, since this page is built here and does not pass through the decoder.
  p.Regular = false;
  s->savePage("DUP-USDT-SWAP", "1m", p, 2 * minute, limit, true);
  // Turning such a page away is not a failed write: the store goes on taking pages.
  EXPECT_TRUE(s->takingWrites());
  // Even the candle at one minute, whose open time is unique, is dropped with the rest of the
  // page.
  EXPECT_TRUE(all(*s, "DUP-USDT-SWAP", "1m").Candles.empty());
  EXPECT_TRUE(kept("DUP-USDT-SWAP", "1m").Coverage.empty());
}

TEST_P(StoreBackends, OfflineNeedsAStoreThatExists) {
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, true);
  ASSERT_FALSE(s);
  const std::string shown = GetParam() == Engine::PostgreSQL ? maskedPostgresURI(where_) : where_;
  if (GetParam() == Engine::PostgreSQL) {
    EXPECT_EQ(s.error().Message, "store " + shown + ": no candle store in this database");
    EXPECT_EQ(s.error().Message.find(testPostgres().Password), std::string::npos);
  } else {
    EXPECT_EQ(s.error().Message, "store " + shown + " does not exist");
  }
}

constexpr int64_t hour = 60 * minute;

std::vector<int64_t> timesOf(const std::vector<FundingRate>& rates) {
  std::vector<int64_t> t;
  for (const FundingRate& r : rates) t.push_back(r.Time);
  return t;
}

// Settlements every 8 hours in [from, to], each rate following from its time.
std::vector<FundingRate> settlements(int64_t from, int64_t to, double shift = 0) {
  std::vector<FundingRate> out;
  for (int64_t t = (from + 8 * hour - 1) / (8 * hour) * (8 * hour); t <= to; t += 8 * hour) {
    out.push_back({t, static_cast<double>(t / hour % 7) * 1e-4 - 3e-4 + shift});
  }
  return out;
}

FundingHistory answered(int64_t from, int64_t to, double shift = 0) {
  return {from, to, settlements(from, to, shift)};
}

// Answers of the exchange kept one after another: the spans are exactly what they proved, merged
// where they overlap or meet, and inside an answer's span its rates replace those kept before.
TEST_P(StoreBackends, FundingSpansHoldExactlyWhatWasAnswered) {
  const int64_t d = 24 * hour;
  struct Case {
    std::string Name;
    std::vector<FundingHistory> Answers;
    std::vector<FundingSpan> Spans;
    std::vector<FundingRate> Rates;
  };
  const Case cases[] = {
      {"one answer", {answered(0, 2 * d)}, {{0, 2 * d}}, settlements(0, 2 * d)},
      {"an empty answer proves nothing", {{5 * d, 5 * d - 1, {}}}, {}, {}},
      {"answers apart stay apart",
       {answered(0, d), answered(3 * d, 4 * d)},
       {{0, d}, {3 * d, 4 * d}},
       [&] {
         std::vector<FundingRate> r = settlements(0, d);
         for (const FundingRate& x : settlements(3 * d, 4 * d)) r.push_back(x);
         return r;
       }()},
      {"answers that meet become one span",
       {answered(d + 1, 2 * d), answered(0, d)},
       {{0, 2 * d}},
       settlements(0, 2 * d)},
      {"an overlapping answer replaces the rates in its span",
       {answered(0, 2 * d), answered(d, 3 * d, 1e-3)},
       {{0, 3 * d}},
       [&] {
         std::vector<FundingRate> r = settlements(0, d - 1);
         for (const FundingRate& x : settlements(d, 3 * d, 1e-3)) r.push_back(x);
         return r;
       }()},
      {"an answer over several spans joins them",
       {answered(0, d), answered(2 * d, 3 * d), answered(4 * d, 5 * d), answered(d / 2, 4 * d)},
       {{0, 5 * d}},
       settlements(0, 5 * d)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string inst = "F" + std::to_string(&c - cases) + "-USDT-SWAP";
    {
      std::unique_ptr<CandleStore> s = open();
      ASSERT_TRUE(s);
      for (const FundingHistory& a : c.Answers) s->saveFunding(inst, a);
      ASSERT_TRUE(s->takingWrites());
    }
    std::unique_ptr<CandleStore> s = open(true);
    ASSERT_TRUE(s);
    Result<FundingKept> kept = s->keptFunding(inst);
    ASSERT_TRUE(kept) << kept.error().Message;
    ASSERT_EQ(kept.value().Spans.size(), c.Spans.size());
    for (size_t i = 0; i < c.Spans.size(); ++i) {
      EXPECT_EQ(kept.value().Spans[i].From, c.Spans[i].From) << i;
      EXPECT_EQ(kept.value().Spans[i].To, c.Spans[i].To) << i;
    }
    ASSERT_EQ(timesOf(kept.value().Rates), timesOf(c.Rates));
    for (size_t i = 0; i < c.Rates.size(); ++i) {
      EXPECT_EQ(kept.value().Rates[i].Rate, c.Rates[i].Rate) << c.Rates[i].Time;
    }
  }
  std::unique_ptr<StoreBackend> b = engine();
  ASSERT_TRUE(b);
  Result<std::vector<std::string>> insts = b->fundingInstruments();
  ASSERT_TRUE(insts) << insts.error().Message;
  EXPECT_EQ(insts.value(), (std::vector<std::string>{"F0-USDT-SWAP", "F2-USDT-SWAP", "F3-USDT-SWAP",
                                                     "F4-USDT-SWAP", "F5-USDT-SWAP"}));
}

TEST_P(StoreBackends, FundingRatesComeBackBitForBit) {
  const std::vector<FundingRate> odd = {
      {0, -0.0}, {hour, 5e-324}, {2 * hour, -1.7976931348623157e308}, {3 * hour, 0.1}};
  {
    std::unique_ptr<CandleStore> s = open();
    ASSERT_TRUE(s);
    s->saveFunding("ODD-USDT-SWAP", {0, 3 * hour, odd});
    // A rate the store could not give back is not kept, and its span is not claimed.
    s->saveFunding("NAN-USDT-SWAP",
                   {0, hour, {{0, 1e-4}, {hour, std::numeric_limits<double>::quiet_NaN()}}});
    ASSERT_TRUE(s->takingWrites());
  }
  std::unique_ptr<CandleStore> s = open(true);
  ASSERT_TRUE(s);
  Result<FundingKept> kept = s->keptFunding("ODD-USDT-SWAP");
  ASSERT_TRUE(kept) << kept.error().Message;
  ASSERT_EQ(kept.value().Rates.size(), odd.size());
  for (size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(kept.value().Rates[i].Rate),
              std::bit_cast<uint64_t>(odd[i].Rate))
        << i;
  }
  Result<FundingKept> none = s->keptFunding("NAN-USDT-SWAP");
  ASSERT_TRUE(none) << none.error().Message;
  EXPECT_TRUE(none.value().Spans.empty());
  EXPECT_TRUE(none.value().Rates.empty());
}

// The exchange's funding as its walk answers it: settlements every 8 hours up to now, as far
// back as its depth reaches; each call is a request.
class FakeFunding final : public FundingSource {
 public:
  Result<FundingHistory> funding(std::string_view, int64_t from) override {
    asked.push_back(from);
    if (fail) return Error{"funding: HTTP 503", ErrorKind::HTTPStatus};
    const int64_t first = std::max(from, now - depth);
    return answered(first, now);
  }
  int64_t now = 0, depth = INT64_MAX / 2;
  bool fail = false;
  std::vector<int64_t> asked;
};

// What the engine sees of a history: its span and every rate, bit for bit.
std::string shown(const FundingHistory& h) {
  std::string out = std::to_string(h.From) + ".." + std::to_string(h.To) + ":";
  for (const FundingRate& r : h.Rates) {
    out += " " + std::to_string(r.Time) + "=" + std::to_string(std::bit_cast<uint64_t>(r.Rate));
  }
  return out;
}

// The store in front of the exchange: cold it asks from the start, warm only from the end of
// its span (one request), and online, warm, offline and after growth the window reads the same.
TEST_P(StoreBackends, StoreFirstFundingAsksOnlyWhatTheStoreLacks) {
  const int64_t d = 24 * hour, from = 10 * d;
  const std::string inst = "BTC-USDT-SWAP";
  FakeFunding exchange;
  exchange.now = 40 * d;
  // What a run over the window [from, 30 d] books: its settlements, bit for bit.
  const auto window = [&](const FundingHistory& h) {
    EXPECT_LE(h.From, from);
    EXPECT_GE(h.To, 30 * d);
    FundingHistory in{from, 30 * d, {}};
    for (const FundingRate& r : h.Rates) {
      if (r.Time >= from && r.Time <= 30 * d) in.Rates.push_back(r);
    }
    return shown(in);
  };
  Result<FundingHistory> direct = exchange.funding(inst, from);
  ASSERT_TRUE(direct);
  const std::string want = window(direct.value());
  {
    std::unique_ptr<CandleStore> s = open();
    ASSERT_TRUE(s);
    StoreFirstFunding source(*s, exchange);
    exchange.asked.clear();
    Result<FundingHistory> cold = source.funding(inst, from);
    ASSERT_TRUE(cold) << cold.error().Message;
    EXPECT_EQ(shown(cold.value()), shown(direct.value()));
    EXPECT_EQ(exchange.asked, (std::vector<int64_t>{from})) << "cold: the whole history";

    exchange.now = 41 * d;  // grown since
    exchange.asked.clear();
    Result<FundingHistory> warm = source.funding(inst, from);
    ASSERT_TRUE(warm) << warm.error().Message;
    EXPECT_EQ(exchange.asked, (std::vector<int64_t>{40 * d})) << "warm: what came after";
    EXPECT_EQ(shown(warm.value()), shown(answered(from, 41 * d)));
    EXPECT_EQ(window(warm.value()), want);

    // An earlier start than the store reaches asks for it all again.
    exchange.asked.clear();
    Result<FundingHistory> earlier = source.funding(inst, 5 * d);
    ASSERT_TRUE(earlier) << earlier.error().Message;
    EXPECT_EQ(exchange.asked, (std::vector<int64_t>{5 * d}));
    EXPECT_EQ(shown(earlier.value()), shown(answered(5 * d, 41 * d)));

    // A failed request is the answer: never a history with a hole.
    exchange.fail = true;
    Result<FundingHistory> failed = source.funding(inst, from);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message, "funding: HTTP 503");
    EXPECT_EQ(failed.error().Kind, ErrorKind::HTTPStatus);
    exchange.fail = false;
  }
  std::unique_ptr<CandleStore> s = open(true);
  ASSERT_TRUE(s);
  StoredFunding offline(*s);
  exchange.asked.clear();
  Result<FundingHistory> replayed = offline.funding(inst, from);
  ASSERT_TRUE(replayed) << replayed.error().Message;
  EXPECT_EQ(shown(replayed.value()), shown(answered(5 * d, 41 * d)));
  EXPECT_EQ(window(replayed.value()), want);
  EXPECT_TRUE(exchange.asked.empty());
  // No funding kept: an empty span, never rates of 0.
  Result<FundingHistory> none = offline.funding("ETH-USDT-SWAP", from);
  ASSERT_TRUE(none) << none.error().Message;
  EXPECT_LT(none.value().To, none.value().From);
  EXPECT_TRUE(none.value().Rates.empty());
}

// A store that fails to keep funding stops taking writes, saying so once; the run still books
// what the exchange answered.
TEST_P(StoreBackends, AFailedFundingWriteCostsTheStoreNotTheRun) {
  const int64_t d = 24 * hour;
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  std::vector<std::string> failures;
  s->onWriteFailure([&](const Error& e) { failures.push_back(e.Message); });
  // The table goes from under the open store.
  if (GetParam() == Engine::PostgreSQL) {
    TestConnection(where_).rows("DROP TABLE funding_spans");
  } else {
    const Finished f =
        runProgram({"/usr/bin/sqlite3", where_, "DROP TABLE funding_spans"}, dir_.path());
    ASSERT_EQ(f.Status, 0) << f.Stderr;
  }
  FakeFunding exchange;
  exchange.now = 20 * d;
  StoreFirstFunding source(*s, exchange);
  for (int i = 0; i < 2; ++i) {
    Result<FundingHistory> got = source.funding("BTC-USDT-SWAP", 10 * d);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(shown(got.value()), shown(answered(10 * d, 20 * d)));
  }
  EXPECT_FALSE(s->takingWrites());
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(exchange.asked, (std::vector<int64_t>{10 * d, 10 * d}));
}

// The exchange answers about three months back; funding kept from earlier runs still vouches
// for the older part of a window, where a run without the store has none.
TEST_P(StoreBackends, KeptFundingOutlivesTheExchangesHistory) {
  const int64_t d = 24 * hour;
  const std::string inst = "BTC-USDT-SWAP";
  FakeFunding exchange;
  exchange.depth = 90 * d;
  exchange.now = 100 * d;
  std::unique_ptr<CandleStore> s = open();
  ASSERT_TRUE(s);
  StoreFirstFunding source(*s, exchange);
  ASSERT_TRUE(source.funding(inst, 20 * d));  // kept: [20 d, 100 d]

  exchange.now = 200 * d;  // the exchange now reaches back to 110 d only
  Result<FundingHistory> without = exchange.funding(inst, 20 * d);
  ASSERT_TRUE(without);
  EXPECT_EQ(without.value().From, 110 * d) << "no store: the start cannot be vouched for";
  exchange.asked.clear();
  Result<FundingHistory> with = source.funding(inst, 20 * d);
  ASSERT_TRUE(with) << with.error().Message;
  EXPECT_EQ(exchange.asked, (std::vector<int64_t>{100 * d}));
  // What the store kept, up to its end; the exchange's part beyond the gap is kept apart.
  EXPECT_EQ(shown(with.value()), shown(answered(20 * d, 100 * d)));
  Result<FundingKept> kept = s->keptFunding(inst);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept.value().Spans.size(), 2u);
  EXPECT_EQ(kept.value().Spans[1].From, 110 * d);
  EXPECT_EQ(kept.value().Spans[1].To, 200 * d);
  // A window inside the newer span is answered from it.
  Result<FundingHistory> recent = source.funding(inst, 150 * d);
  ASSERT_TRUE(recent);
  EXPECT_EQ(shown(recent.value()), shown(answered(110 * d, 200 * d)));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreBackends,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                           // The returned name becomes part of each test's name, so it has to be
                           // unique and made of letters, digits or underscores.
                           return i.param == Engine::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace vantrel
