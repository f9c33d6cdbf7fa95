// The candle store's proofs: which pages it may serve in place of the exchange, what it keeps
// of an answer, how a forming candle is replaced, and that values come back bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "store/backend.h"
#include "store/blocks.h"
#include "store/store.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using Times = std::vector<int64_t>;

// A page of the given open times (any order), prices derived from each time and tag, so that
// answers of different moments differ.
CandlePage page(Times times, std::optional<int64_t> forming = std::nullopt, double tag = 0) {
  // Sorting makes the page ascending whatever order the caller gives. The tag shifts every value,
  // so a second answer for time 19 with tag 0.25 closes at 19.75 where the first closed at 19.5.
  CandlePage p;
  std::sort(times.begin(), times.end());
  for (const int64_t t : times) {
    const double x = static_cast<double>(t) + tag;
    p.Candles.push_back({t, x, x + 1, x - 1, x + 0.5, 10 + tag});
  }
  p.Rows = times.size();
  p.Forming = forming;
  return p;
}

// Both ends are included: range(10, 19) has ten times. Cursors, by contrast, exclude their own
// time, so a page of range(10, 19) is what cursor 20 asks for.
Times range(int64_t from, int64_t to) {
  Times t;
  for (int64_t i = from; i <= to; ++i) t.push_back(i);
  return t;
}

Times timesOf(const CandlePage& p) {
  Times t;
  for (const Candle& c : p.Candles) t.push_back(c.OpenTime);
  return t;
}

// The arguments of one savePage call. An empty After stands for the newest page, asked for without
// a cursor, and History says whether a page shorter than Limit may prove where the history begins.
struct Save {
  CandlePage Page;
  std::optional<int64_t> After;
  int64_t Limit;
  bool History = true;
};

// Runs on an SQLite file alone. The times in these tests are small integers one apart, so coverage
// can be worked out by hand.
class StorePages : public ::testing::Test {
 protected:
  std::unique_ptr<CandleStore> open() {
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open((dir_ / "s.db").string(), false);
    EXPECT_TRUE(s) << s.error().Message;
    return std::move(s).value();
  }
  TempDir dir_;
};

TEST_F(StorePages, ServesOnlyWhatItCanProve) {
  const CandlePage irregular = [] {
    CandlePage p = page({11, 12, 12, 13});
    p.Regular = false;
    return p;
  }();
  struct Case {
    std::string Name;
    std::vector<Save> Saves;
    int64_t After, Limit;
    std::optional<Times> Want;  // nothing: the exchange must be asked
  };
  const Case cases[] = {
      {"a page inside the newest page's span",
       {{page(range(10, 19)), {}, 10}},
       15,
       5,
       range(10, 14)},
      {"a page reaching below it", {{page(range(10, 19)), {}, 10}}, 15, 6, {}},
      {"up to the newest final candle", {{page(range(10, 19)), {}, 10}}, 20, 10, range(10, 19)},
      {"past a forming candle", {{page(range(10, 19), 19), {}, 10}}, 20, 3, {}},
      {"below a forming candle", {{page(range(10, 19), 19), {}, 10}}, 19, 3, range(16, 18)},
      {"pages joined by their cursor",
       {{page(range(10, 19)), {}, 10}, {page(range(0, 9)), 10, 10}},
       14,
       10,
       range(4, 13)},
      {"a gap in the exchange's history is no gap in coverage",
       {{page({20, 21, 25, 26}), 27, 4}},
       27,
       4,
       Times{20, 21, 25, 26}},
      {"a short page proves where the history begins",
       {{page(range(10, 19)), {}, 10}, {page({7, 8, 9}), 10, 10}},
       12,
       10,
       range(7, 11)},
      {"before the beginning nothing exists",
       {{page(range(10, 19)), {}, 10}, {page({7, 8, 9}), 10, 10}},
       7,
       10,
       Times{}},
      {"an empty answer proves nothing is older",
       {{page(range(10, 19)), {}, 10}, {page({}), 10, 10}},
       10,
       10,
       Times{}},
      // No answer shows the cursor in the exchange's past: candles may open before it yet.
      {"an empty answer alone proves nothing", {{page({}), 10, 10}}, 10, 10, {}},
      {"a short recent page proves no beginning", {{page({7, 8, 9}), {}, 10, false}}, 9, 10, {}},
      {"an irregular page is not kept", {{irregular, 14, 4}}, 14, 2, {}},
      {"an answer newer than its cursor is not kept", {{page(range(10, 19)), 15, 10}}, 15, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(dir_ / "s.db");
    std::unique_ptr<CandleStore> store = open();
    for (const Save& s : c.Saves) store->savePage("X", "1m", s.Page, s.After, s.Limit, s.History);
    EXPECT_TRUE(store->takingWrites());
    const std::optional<CandlePage> got = store->provenPage("X", "1m", c.After, c.Limit);
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (got) {
      EXPECT_EQ(timesOf(*got), *c.Want);
      EXPECT_EQ(got->Rows, c.Want->size());
      EXPECT_FALSE(got->Forming);
    }
    // Another series knows nothing.
    EXPECT_FALSE(store->provenPage("X", "5m", c.After, c.Limit));
  }
}

TEST_F(StorePages, ALaterAnswerReplacesAFormingCandle) {
  std::unique_ptr<CandleStore> store = open();
  // Times 10 to 19 are saved with 19 still forming, so the final part, and with it the proof, ends
  // before 19.
  store->savePage("X", "1m", page(range(10, 19), 19), std::nullopt, 10, true);
  Result<CandlePage> newest = store->storedPage("X", "1m", std::nullopt, 3);
  ASSERT_TRUE(newest);
  EXPECT_EQ(timesOf(newest.value()), range(17, 19));
  EXPECT_EQ(newest.value().Forming, 19);

  // Later 22 is forming: the forming 19 has closed since, with values not seen yet, and goes.
  store->savePage("X", "1m", page({20, 21, 22}, 22, 0.25), std::nullopt, 3, true);
  newest = store->storedPage("X", "1m", std::nullopt, 5);
  ASSERT_TRUE(newest);
  // 19 is missing because its old row held unfinished values; 17 and 18 were final and stay. The
  // series has a hole here until 19 is fetched again.
  EXPECT_EQ(timesOf(newest.value()), (Times{17, 18, 20, 21, 22}));
  EXPECT_EQ(newest.value().Forming, 22);
  EXPECT_FALSE(store->provenPage("X", "1m", 21, 3));  // 19 is not proven yet
  // The answer for cursor 20 brings the final 19. It has one row for a limit of one, so it is a
  // full page and claims no beginning.
  store->savePage("X", "1m", page({19}, std::nullopt, 0.25), 20, 1, true);
  // Needs 18 to 21, which come from three separate answers. It is proven only if the ranges around
  // 19 have joined.
  const std::optional<CandlePage> proven = store->provenPage("X", "1m", 22, 4);
  ASSERT_TRUE(proven);
  EXPECT_EQ(timesOf(*proven), range(18, 21));
  // Index 1 is time 19, and 19 + 0.25 + 0.5 = 19.75. The first, forming answer would give 19.5, so
  // this shows that the later values were kept.
  EXPECT_EQ(proven->Candles[1].Close, 19.75);
}

TEST_F(StorePages, ValuesComeBackBitForBit) {
  const double values[] = {-0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           1e308,
                           0.1,
                           3.0};
  CandlePage p;
  // Starts next to the lowest int64_t, while the last candle sits at the highest, so storing and
  // ordering must cope with times whose difference overflows.
  int64_t t = std::numeric_limits<int64_t>::min() + 1;
  // Each value goes into all five fields, so a column that treated one of them differently would
  // show. Times rise by one for each candle.
  for (const double v : values) p.Candles.push_back({t++, v, v, v, v, v});
  p.Candles.push_back({std::numeric_limits<int64_t>::max(), 1, 2, 3, 4, 5});
  p.Rows = p.Candles.size();
  std::unique_ptr<CandleStore> store = open();
  store->savePage("X", "1m", p, std::nullopt, 300, false);
  Result<CandlePage> got = store->storedPage("X", "1m", std::nullopt, 300);
  ASSERT_TRUE(got);
  ASSERT_EQ(got.value().Candles.size(), p.Candles.size());
  // Compared as integers, because NaN never equals itself and -0.0 equals 0.0 as doubles. The open
  // time is checked separately.
  const auto bits = [](const Candle& c) {
    return std::vector<uint64_t>{std::bit_cast<uint64_t>(c.Open), std::bit_cast<uint64_t>(c.High),
                                 std::bit_cast<uint64_t>(c.Low), std::bit_cast<uint64_t>(c.Close),
                                 std::bit_cast<uint64_t>(c.Volume)};
  };
  for (size_t i = 0; i < p.Candles.size(); ++i) {
    EXPECT_EQ(got.value().Candles[i].OpenTime, p.Candles[i].OpenTime);
    EXPECT_EQ(bits(got.value().Candles[i]), bits(p.Candles[i])) << i;
  }
}

// A page goes in as several inserts of different sizes: every candle must land once, on its own
// row, with the forming mark on the newest only.
TEST_F(StorePages, PagesOfEverySizeComeBackWhole) {
  std::unique_ptr<CandleStore> store = open();
  // The sizes include 255, 256 and 257, to catch a candle lost or doubled where one group of rows
  // ends and the next begins.
  for (const int64_t n : {1, 2, 7, 255, 256, 257, 300, 511}) {
    SCOPED_TRACE(n);
    // A separate series for each size, so a larger page does not cover up rows lost from a smaller
    // one.
    const std::string inst = "S" + std::to_string(n);
    // n candles from 1000 to 999 + n, the last one forming. With n = 1, the page is nothing but
    // the forming candle.
    const CandlePage p = page(range(1000, 999 + n), 999 + n);
    store->savePage(inst, "1m", p, std::nullopt, n, false);
    // Asks for 1000, more than the largest page of 511, so any extra row would be returned and
    // noticed.
    Result<CandlePage> got = store->storedPage(inst, "1m", std::nullopt, 1000);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(timesOf(got.value()), timesOf(p));
    EXPECT_EQ(got.value().Forming, std::optional<int64_t>(999 + n));
    for (size_t i = 0; i < p.Candles.size(); ++i) {
      EXPECT_EQ(got.value().Candles[i].Close, p.Candles[i].Close) << i;
      EXPECT_EQ(got.value().Candles[i].Volume, p.Candles[i].Volume) << i;
    }
  }
  ASSERT_TRUE(store->takingWrites());
}

// Blocks come back as packed, whether their open times are evenly spaced or not, and a damaged
// one is refused rather than read past its end.
TEST(StoreBlocks, PackedCandlesComeBackAndDamagedBlocksAreRefused) {
  // The fields are chosen to expose loss: a negative zero, the smallest positive double, a
  // quotient that is usually not exact and a very large number. The remainder keeps x small even
  // for extreme times.
  const auto candlesAt = [](std::vector<int64_t> times) {
    std::vector<Candle> cs;
    for (const int64_t t : times) {
      const double x = static_cast<double>(t % 1000);
      cs.push_back({t, x, -0.0, std::numeric_limits<double>::denorm_min(), x / 3, 1e300});
    }
    return cs;
  };
  // None, one, even steps, uneven steps, then two sets with even but huge steps. In the last, each
  // step is 5e18 and fits in an int64_t, but first to last is 1e19, which does not. A block that
  // worked out times through such a total would come back wrong.
  const std::vector<std::vector<Candle>> cases = {
      candlesAt({}),
      candlesAt({42}),
      candlesAt({0, 60'000, 120'000, 180'000}),
      candlesAt({0, 60'000, 180'000}),
      candlesAt({std::numeric_limits<int64_t>::min() + 1, 0, std::numeric_limits<int64_t>::max()}),
      candlesAt(
          {-4'000'000'000'000'000'000, 1'000'000'000'000'000'000, 6'000'000'000'000'000'000})};
  for (const std::vector<Candle>& cs : cases) {
    SCOPED_TRACE(cs.size());
    const std::string packed = packBlock(cs);
    // The span borrows the string's bytes. The temporary strings made by substr below live until
    // the end of the whole expression, so parse can read them.
    const auto bytes = [](const std::string& b) {
      return std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    const std::optional<PackedBlock> b = PackedBlock::parse(bytes(packed));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), cs.size());
    std::vector<Candle> back;
    b->append(0, b->size(), back);
    for (size_t i = 0; i < cs.size(); ++i) {
      EXPECT_EQ(back[i].OpenTime, cs[i].OpenTime);
      EXPECT_EQ(std::bit_cast<uint64_t>(back[i].High), std::bit_cast<uint64_t>(-0.0));
      EXPECT_EQ(back[i].Low, cs[i].Low);
      EXPECT_EQ(back[i].Close, cs[i].Close);
      // upperBound counts the candles that open at or before the given time. As the times are
      // distinct and ascending, the time of candle i gives i + 1.
      EXPECT_EQ(b->upperBound(cs[i].OpenTime), i + 1);
    }
    // A block cut to nothing, to 23 bytes or by its last byte alone must be refused. This also
    // runs for the block of no candles, which still has bytes of its own.
    for (const size_t cut : {size_t{0}, size_t{23}, packed.size() - 1}) {
      EXPECT_FALSE(PackedBlock::parse(bytes(packed.substr(0, cut)))) << cut;
    }
    // One byte too many is refused as well, so a block's length has to match its content exactly.
    std::string longer = packed + '\0';
    EXPECT_FALSE(PackedBlock::parse(bytes(longer)));
    // Flips a single bit in each of the first three bytes in turn, always from a fresh copy, so
    // each refusal is due to that one byte.
    for (const size_t at : {size_t{0}, size_t{1}, size_t{2}}) {
      std::string bad = packed;
      bad[at] = static_cast<char>(bad[at] ^ 0x40);
      EXPECT_FALSE(PackedBlock::parse(bytes(bad))) << at;
    }
  }
}

// tests/data/store-v1/candles.db: a store of the first schema version (see tests/data/README.md).
TEST(StoreUpgrade, VersionOneKeepsEveryCandleTheCoverageAndTheListing) {
  TempDir dir;
  const std::filesystem::path path = dir / "candles.db";
  std::filesystem::copy_file(std::filesystem::path(VANTREL_TEST_DATA) / "store-v1/candles.db",
                             path);
  Result<std::unique_ptr<StoreBackend>> b = openSQLiteStore(path, true);
  ASSERT_TRUE(b) << b.error().Message;
  StoreBackend& db = *b.value();
  std::vector<SeriesInfo> series;
  std::vector<StoredCandle> eth, odd;
  std::vector<TimeRange> covered;
  Result<void> r = db.read([&]() -> Result<void> {
    Result<std::vector<SeriesInfo>> all = db.allSeries();
    if (!all) return all.error();
    series = all.value();
    for (const SeriesInfo& s : series) {
      if (s.InstID == "ETH-USDT-SWAP" && s.Bar == "1m") {
        Result<std::vector<TimeRange>> c = db.coverage(s.ID);
        if (!c) return c.error();
        covered = c.value();
        if (Result<void> got = db.newestCandles(s.ID, INT64_MAX, 10'000, false, eth); !got) {
          return got;
        }
      }
      if (s.InstID == "ODD-USDT-SWAP") {
        if (Result<void> got = db.newestCandles(s.ID, INT64_MAX, 10, false, odd); !got) return got;
      }
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message;
  // Through version 2 to 3: the funding tables are there, empty.
  const Finished version =
      runProgram({"/usr/bin/sqlite3", path, "PRAGMA user_version"}, dir.path());
  EXPECT_EQ(version.Stdout, "3\n") << version.Stderr;
  Result<std::vector<std::string>> funding = db.fundingInstruments();
  ASSERT_TRUE(funding) << funding.error().Message;
  EXPECT_TRUE(funding.value().empty());
  ASSERT_EQ(series.size(), 15u);
  for (const SeriesInfo& s : series) {
    EXPECT_EQ(s.Origin, "") << s.InstID << " " << s.Bar;
    if (s.InstID != "ODD-USDT-SWAP") {
      EXPECT_EQ(s.HistoryBegins, 1'747'008'000'000);
    }
  }
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_EQ(covered[0].Lo, 1'747'008'000'000);
  EXPECT_EQ(covered[0].Hi, 1'747'094'400'000);
  // A day of minutes and the forming one after it, newest first.
  ASSERT_EQ(eth.size(), 1441u);
  EXPECT_TRUE(eth.front().Forming);
  EXPECT_EQ(eth.front().C.OpenTime, 1'747'094'400'000);
  for (size_t i = 1; i < eth.size(); ++i) {
    EXPECT_FALSE(eth[i].Forming);
    EXPECT_EQ(eth[i].C.OpenTime, 1'747'094'400'000 - static_cast<int64_t>(i) * 60'000);
  }
  // Odd values come back as the first version read them, NULL as NaN.
  const double inf = std::numeric_limits<double>::infinity(),
               nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<Candle, bool>> want = {
      {{60'000, nan, -0.0, 1e-300, 2, 0}, true},
      {{0, 0.1, 1.7976931348623157e308, -2.2250738585072014e-308, 3, 12.5}, false},
      {{-60'000, -0.0, inf, -inf, 5e-324, nan}, false}};
  ASSERT_EQ(odd.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Candle &g = odd[i].C, &w = want[i].first;
    EXPECT_EQ(odd[i].Forming, want[i].second) << i;
    EXPECT_EQ(g.OpenTime, w.OpenTime);
    for (auto [x, y] : {std::pair{g.Open, w.Open},
                        {g.High, w.High},
                        {g.Low, w.Low},
                        {g.Close, w.Close},
                        {g.Volume, w.Volume}}) {
      EXPECT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y)) << i;
    }
  }
}

}  // namespace
}  // namespace vantrel
