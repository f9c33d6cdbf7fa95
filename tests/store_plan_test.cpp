// The store's write-side rules without a database: what keeping a page does to blocks, forming
// candles and coverage, what an irregular span and a prune cut, and what an upgrade or a copy
// writes. The rows live in a map here, read and edited as an engine reads and edits them.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/plan.h"

namespace vantrel {
namespace {

using Times = std::vector<int64_t>;

// A candle whose values follow from its open time and a tag, so that a later answer differs.
Candle candleAt(int64_t t, double tag = 0) {
  const double x = static_cast<double>(t) + tag;
  return {t, x, x + 1, x - 1, x + 0.5, 10 + tag};
}

std::vector<Candle> candles(const Times& ts, double tag = 0) {
  std::vector<Candle> out;
  for (const int64_t t : ts) out.push_back(candleAt(t, tag));
  return out;
}

Times span(int64_t from, int64_t to) {
  Times t;
  for (int64_t i = from; i <= to; ++i) t.push_back(i);
  return t;
}

// One series' rows as an engine keeps them.
struct Rows {
  std::map<int64_t, Block> Blocks;  // by Lo
  std::map<int64_t, Candle> Forming;
  std::map<int64_t, int64_t> Coverage;  // Lo to Hi
  std::optional<int64_t> NewestSeen, HistoryBegins;

  // Blocks of the given open times, each packed as one row.
  static Rows of(const std::vector<Times>& blocks, double tag = 0) {
    Rows r;
    for (const Times& b : blocks) {
      const std::vector<Candle> cs = candles(b, tag);
      r.Blocks[b.front()] = {b.front(), b.back(), static_cast<int64_t>(b.size()), packBlock(cs)};
    }
    return r;
  }

  // What an engine reads for a change of the rows in s.
  SeriesRows read(TimeSpan s) const {
    SeriesRows out;
    for (const auto& [lo, b] : Blocks) {
      if (s.First <= s.Last && b.Hi >= s.First && b.Lo <= s.Last) {
        out.Blocks.push_back({b.Lo, b.Hi, b.Count, b.Bytes});
      }
    }
    for (const auto& [lo, hi] : Coverage) out.Coverage.push_back({lo, hi});
    return out;
  }

  // As an engine applies it: each change in turn.
  void apply(const SeriesEdit& e) {
    for (const RowEdit& c : e) std::visit([&](const auto& x) { applyOne(x); }, c);
  }
  void applyOne(const edit::BlocksGone& g) {
    for (const int64_t lo : g.Los) EXPECT_EQ(Blocks.erase(lo), 1u) << "block " << lo;
  }
  void applyOne(const edit::BlocksNew& n) {
    for (const Block& b : n.Blocks) {
      EXPECT_FALSE(Blocks.contains(b.Lo)) << "block " << b.Lo << " twice";
      Blocks[b.Lo] = b;
    }
  }
  void applyOne(const edit::FormingCleared& f) {
    std::erase_if(Forming,
                  [&](const auto& k) { return k.first >= f.Span.First && k.first <= f.Span.Last; });
  }
  void applyOne(const edit::FormingGone& g) {
    for (const int64_t t : g.Times) Forming.erase(t);
  }
  void applyOne(const edit::FormingNew& n) {
    for (const Candle& c : n.Candles) Forming[c.OpenTime] = c;
  }
  void applyOne(const edit::CoverageGone& g) {
    EXPECT_EQ(Coverage.erase(g.Lo), 1u) << "range " << g.Lo;
  }
  void applyOne(const edit::CoverageNew& n) { Coverage[n.Range.Lo] = n.Range.Hi; }
  void applyOne(const edit::NewestSeen& n) { NewestSeen = n.Time; }
  void applyOne(const edit::HistoryBegins& b) { HistoryBegins = b.Time; }
  void applyOne(const edit::HistoryBeginsDropped&) { HistoryBegins.reset(); }

  // The open times of each block, by Lo; a block that does not decode or whose row disagrees
  // with its bytes fails the test.
  std::vector<Times> layout() const {
    std::vector<Times> out;
    for (const auto& [lo, b] : Blocks) {
      const std::optional<PackedBlock> p = PackedBlock::parse(
          {reinterpret_cast<const unsigned char*>(b.Bytes.data()), b.Bytes.size()});
      EXPECT_TRUE(p) << "block " << lo;
      if (!p) continue;
      Times& t = out.emplace_back();
      for (size_t i = 0; i < p->size(); ++i) t.push_back(p->openTime(i));
      EXPECT_EQ(b.Count, static_cast<int64_t>(t.size()));
      EXPECT_EQ(b.Lo, t.front());
      EXPECT_EQ(b.Hi, t.back());
    }
    return out;
  }
  // Every final candle, ascending.
  std::vector<Candle> finals() const {
    std::vector<Candle> out;
    for (const auto& [lo, b] : Blocks) {
      const std::optional<PackedBlock> p = PackedBlock::parse(
          {reinterpret_cast<const unsigned char*>(b.Bytes.data()), b.Bytes.size()});
      if (p) p->append(0, p->size(), out);
    }
    return out;
  }
  Times formingTimes() const {
    Times out;
    for (const auto& [t, c] : Forming) out.push_back(t);
    return out;
  }
  std::vector<std::pair<int64_t, int64_t>> ranges() const {
    return {Coverage.begin(), Coverage.end()};
  }
};

struct Page {
  Page(Times candles, std::optional<int64_t> forming = {}, std::optional<int64_t> after = {},
       bool provesBeginning = false)
      : Candles(std::move(candles)),
        Forming(forming),
        After(after),
        ProvesBeginning(provesBeginning) {}
  Times Candles;
  std::optional<int64_t> Forming;
  std::optional<int64_t> After;
  bool ProvesBeginning;
  double Tag = 1;  // the page's values differ from what the store held
};

// Keeps the page in rows as the store does: read, plan, apply.
void keep(Rows& rows, const Page& p) {
  const std::vector<Candle> cs = candles(p.Candles, p.Tag);
  const KeptPage kept{cs, p.Forming, p.After, p.ProvesBeginning};
  Result<SeriesEdit> e = keepPage(kept, rows.read(pageRows(kept)));
  ASSERT_TRUE(e) << e.error().Message;
  rows.apply(e.value());
}

TEST(StorePlan, APageReplacesWhatItsSpanHeldAndLeavesTheRestInPlace) {
  struct Case {
    std::string Name;
    std::vector<Times> Before;
    Page Kept;
    std::vector<Times> WantBlocks;
    Times WantTagged;  // the open times holding the page's values
  };
  const Case cases[] = {
      {"an empty series", {}, {span(0, 9), {}, 10}, {span(0, 9)}, span(0, 9)},
      {"over the tail of a block",
       {span(0, 19)},
       {span(10, 29), {}, 30},
       {span(0, 9), span(10, 29)},
       span(10, 29)},
      {"inside a block",
       {span(0, 29)},
       {span(10, 19), {}, 20},
       {span(0, 9), span(10, 19), span(20, 29)},
       span(10, 19)},
      {"across two blocks",
       {span(0, 9), span(10, 19)},
       {span(5, 14), {}, 15},
       {span(0, 4), span(5, 14), span(15, 19)},
       span(5, 14)},
      {"beside a block, which stays as it was",
       {span(0, 9)},
       {span(10, 19), {}, 20},
       {span(0, 9), span(10, 19)},
       span(10, 19)},
      // The cursor is past the page's last candle: the span up to it loses what it held.
      {"a span longer than its candles",
       {span(0, 29)},
       {span(10, 14), {}, 20},
       {span(0, 9), span(10, 14), span(20, 29)},
       span(10, 14)},
      {"a newest page proves up to its newest candle",
       {span(0, 29)},
       {span(20, 24)},
       {span(0, 19), span(20, 24), span(25, 29)},
       span(20, 24)},
      // A final candle where the exchange now shows a forming one goes from its block.
      {"a forming candle where a final one was",
       {span(20, 30)},
       {span(25, 30), 30},
       {span(20, 24), span(25, 29)},
       span(25, 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rows rows = Rows::of(c.Before);
    keep(rows, c.Kept);
    EXPECT_EQ(rows.layout(), c.WantBlocks);
    Times tagged, untagged;
    for (const Candle& k : rows.finals()) {
      (k.Open == candleAt(k.OpenTime, 1).Open ? tagged : untagged).push_back(k.OpenTime);
      EXPECT_EQ(k.Volume, k.Open == candleAt(k.OpenTime, 1).Open ? 11 : 10);
    }
    EXPECT_EQ(tagged, c.WantTagged);
  }
}

TEST(StorePlan, APageJoinsTheRangesItOverlapsOrTouches) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    std::string Name;
    Ranges Before;
    Page Kept;
    Ranges Want;
  };
  const Case cases[] = {
      {"none before", {}, {span(10, 19), {}, 20}, {{10, 20}}},
      {"apart", {{0, 5}, {30, 40}}, {span(10, 19), {}, 20}, {{0, 5}, {10, 20}, {30, 40}}},
      {"touching on both sides", {{0, 10}, {20, 30}}, {span(10, 19), {}, 20}, {{0, 30}}},
      {"overlapping several",
       {{0, 12}, {14, 16}, {18, 25}, {40, 50}},
       {span(10, 19), {}, 20},
       {{0, 25}, {40, 50}}},
      {"inside one", {{0, 100}}, {span(10, 19), {}, 20}, {{0, 100}}},
      {"a newest page, up to its newest final candle", {{0, 10}}, {span(10, 14)}, {{0, 15}}},
      {"a newest page, up to its forming candle", {{0, 10}}, {span(10, 14), 14}, {{0, 14}}},
      {"a forming candle alone proves nothing", {{0, 10}}, {{14}, 14}, {{0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rows rows;
    for (const auto& [lo, hi] : c.Before) rows.Coverage[lo] = hi;
    keep(rows, c.Kept);
    EXPECT_EQ(rows.ranges(), c.Want);
  }
}

TEST(StorePlan, FormingCandlesArePartedAndClosedByNewerPages) {
  struct Case {
    std::string Name;
    Times FormingBefore;
    Page Kept;
    Times WantForming;
    Times WantFinals;
  };
  const Case cases[] = {
      {"a newest page keeps its forming candle apart", {}, {span(0, 5), 5}, {5}, span(0, 4)},
      {"a newer forming candle closes the older one", {5}, {span(3, 7), 7}, {7}, span(3, 6)},
      {"a newest page without one closes every older one", {5, 6}, {span(3, 7)}, {}, span(3, 7)},
      {"the same forming candle is replaced", {5}, {span(3, 5), 5}, {5}, span(3, 4)},
      // A history page speaks for its past only: the forming candle at its cursor stays.
      {"a history page leaves the one at its cursor",
       {2, 10},
       {span(3, 9), {}, 10},
       {10},
       span(3, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rows rows;
    for (const int64_t t : c.FormingBefore) rows.Forming[t] = candleAt(t);
    keep(rows, c.Kept);
    EXPECT_EQ(rows.formingTimes(), c.WantForming);
    Times finals;
    for (const Candle& k : rows.finals()) finals.push_back(k.OpenTime);
    EXPECT_EQ(finals, c.WantFinals);
    for (const auto& [t, k] : rows.Forming) {
      if (!c.Kept.Forming || t != *c.Kept.Forming) continue;
      EXPECT_EQ(k.Open, candleAt(t, c.Kept.Tag).Open) << "the page's own values";
    }
  }
}

TEST(StorePlan, TheNewestPageIsTheSeriesNowAndAShortHistoryPageItsBeginning) {
  Rows rows;
  keep(rows, {span(10, 19), {}, 20});
  EXPECT_FALSE(rows.NewestSeen) << "a history page is no answer for now";
  EXPECT_FALSE(rows.HistoryBegins);
  keep(rows, {span(20, 25), 25});
  EXPECT_EQ(rows.NewestSeen, 25) << "the forming candle is the newest seen";
  keep(rows, {span(7, 9), {}, 10, true});
  EXPECT_EQ(rows.HistoryBegins, 7);
}

TEST(StorePlan, ADamagedBlockStopsTheChangeItIsPartOf) {
  Rows rows = Rows::of({span(0, 9), span(10, 19)});
  rows.Blocks[10].Bytes = "damaged";
  const std::vector<Candle> inside = candles(span(12, 14));
  const KeptPage over{inside, {}, 15};
  Result<SeriesEdit> e = keepPage(over, rows.read(pageRows(over)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message, "a block of candles is damaged");
  // A page elsewhere reads no damaged block and goes on.
  const std::vector<Candle> before = candles(span(2, 4));
  const KeptPage apart{before, {}, 5};
  EXPECT_TRUE(keepPage(apart, rows.read(pageRows(apart))));
}

TEST(StorePlan, UncoveringCutsTheRangesTheSpanMeets) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    std::string Name;
    TimeRange Gone;
    Ranges Want;
  };
  const Ranges before = {{0, 10}, {20, 30}, {40, 50}};
  const Case cases[] = {
      {"inside one", {22, 25}, {{0, 10}, {20, 22}, {25, 30}, {40, 50}}},
      {"across two", {5, 25}, {{0, 5}, {25, 30}, {40, 50}}},
      {"a whole range", {20, 30}, {{0, 10}, {40, 50}}},
      {"touching only", {10, 20}, before},
      {"everything after a time", {45, INT64_MAX}, {{0, 10}, {20, 30}, {40, 45}}},
      {"everything", {INT64_MIN, INT64_MAX}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rows rows;
    for (const auto& [lo, hi] : before) rows.Coverage[lo] = hi;
    std::vector<TimeRange> coverage;
    for (const auto& [lo, hi] : before) coverage.push_back({lo, hi});
    rows.apply(uncover(coverage, c.Gone));
    EXPECT_EQ(rows.ranges(), c.Want);
  }
}

TEST(StorePlan, ForgettingThePastCutsCandlesFormingCandlesAndCoverage) {
  struct Case {
    int64_t Before;
    std::vector<Times> WantBlocks;
    std::vector<std::pair<int64_t, int64_t>> WantRanges;
    Times WantForming;
    int64_t WantLost;
  };
  const Case cases[] = {
      {INT64_MIN, {span(0, 9), span(10, 19)}, {{0, 12}, {15, 30}}, {5, 25}, 0},
      {0, {span(0, 9), span(10, 19)}, {{0, 12}, {15, 30}}, {5, 25}, 0},
      {4, {span(4, 9), span(10, 19)}, {{4, 12}, {15, 30}}, {5, 25}, 4},
      {13, {span(13, 19)}, {{15, 30}}, {25}, 13},
      {17, {span(17, 19)}, {{17, 30}}, {25}, 17},
      {40, {}, {}, {}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Before);
    Rows rows = Rows::of({span(0, 9), span(10, 19)});
    rows.Coverage = {{0, 12}, {15, 30}};
    rows.Forming = {{5, candleAt(5)}, {25, candleAt(25)}};
    const SeriesRows read =
        rows.read(c.Before == INT64_MIN ? TimeSpan{0, -1} : TimeSpan{INT64_MIN, c.Before - 1});
    Result<SeriesEdit> e = forgetBefore(read, c.Before);
    ASSERT_TRUE(e) << e.error().Message;
    EXPECT_EQ(finalsLost(e.value()), c.WantLost);
    rows.apply(e.value());
    EXPECT_EQ(rows.layout(), c.WantBlocks);
    EXPECT_EQ(rows.ranges(), c.WantRanges);
    EXPECT_EQ(rows.formingTimes(), c.WantForming);
  }
}

// Upgrading an older store and copying a series both write a series from its candles alone.
TEST(StorePlan, AWholeSeriesIsPackedIntoEvenBlocksBesideItsFormingCandles) {
  struct Case {
    std::string Name;
    Times Finals, Forming;
    std::vector<size_t> WantSizes;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"forming candles only", {}, {7, 8}, {}},
      {"one block", span(0, 299), {300}, {300}},
      {"the largest block", span(0, 1023), {}, {1024}},
      {"two even blocks rather than a full one and a rest", span(0, 1099), {}, {550, 550}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<StoredCandle> all;
    for (const int64_t t : c.Finals) all.push_back({candleAt(t), false});
    for (const int64_t t : c.Forming) all.push_back({candleAt(t, 1), true});
    std::stable_sort(all.begin(), all.end(), [](const StoredCandle& a, const StoredCandle& b) {
      return a.C.OpenTime < b.C.OpenTime;
    });
    Rows rows;
    rows.apply(wholeSeries(all));
    std::vector<size_t> sizes;
    Times finals;
    for (const Times& b : rows.layout()) {
      sizes.push_back(b.size());
      finals.insert(finals.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.WantSizes);
    EXPECT_EQ(finals, c.Finals);
    EXPECT_EQ(rows.formingTimes(), c.Forming);
    EXPECT_TRUE(rows.Coverage.empty());
  }
}

}  // namespace
}  // namespace vantrel
