// Keeping runs apart: a combination from two runs is refused unless -run, -latest or -by-run
// settles it; shards of one run merge.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report/internal.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view runA = "2026-01-05T10:00:00Z";
// Later as a text, earlier as a time: 09:30 UTC.
constexpr std::string_view runB = "2026-01-05T10:30:00+01:00";

std::string row(std::string_view runAt, std::string_view host, std::string_view inst) {
  Row r;
  r.Key.RunAt = runAt;
  r.Key.Host = host;
  r.Key.InstID = inst;
  r.Key.Interval = "5m";
  r.Key.Strategy = "strategy1_baseline";
  r.Key.Threshold = 0.3;
  return encodeRow(r).value() + "\n";
}

std::string trade(std::string_view runAt, std::string_view host, std::string_view inst) {
  Trade t;
  SeriesKey k;
  k.RunAt = runAt;
  k.Host = host;
  k.InstID = inst;
  k.Interval = "5m";
  k.Strategy = "strategy1_baseline";
  k.Threshold = 0.3;
  t.ExitReason = "tp_full";
  return encodeTrade(k, t).value() + "\n";
}

// Run A has A and B, run B has A and C: A-USDT-SWAP is in both.
Inputs overlapping() {
  Inputs in;
  EXPECT_TRUE(readText(in, "a.jsonl",
                       row(runA, "w", "A-USDT-SWAP") + row(runA, "w", "B-USDT-SWAP") +
                           trade(runA, "w", "A-USDT-SWAP"),
                       false));
  EXPECT_TRUE(readText(in, "b.jsonl",
                       row(runB, "w", "A-USDT-SWAP") + row(runB, "w", "C-USDT-SWAP") +
                           trade(runB, "w", "C-USDT-SWAP") + trade(runB, "w", "A-USDT-SWAP"),
                       false));
  return in;
}

Strings instruments(const Inputs& in, const std::vector<uint32_t>& rows) {
  Strings out;
  for (const uint32_t i : rows) {
    out.push_back(in.Texts[in.Rows[i].InstID] + "@" + in.Texts[in.Runs[in.Rows[i].Run].RunAt]);
  }
  return out;
}

Strings tradeRuns(const Inputs& in, const std::vector<uint32_t>& trades) {
  Strings out;
  for (const uint32_t i : trades) {
    out.push_back(in.Texts[in.Trades[i].InstID] + "@" + in.Texts[in.Runs[in.Trades[i].Run].RunAt]);
  }
  return out;
}

TEST(SelectRuns, RunsSharingACombinationAreRankedApart) {
  const Inputs in = overlapping();
  const Result<Selection> sel = selectRuns(in, RunChoice{});
  ASSERT_TRUE(sel) << sel.error().Message;
  const std::vector<Group>& groups = sel.value().Groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].OneRun);
  EXPECT_EQ(in.runName(groups[0].Run), "2026-01-05T10:30:00+01:00 on w");
  EXPECT_EQ(instruments(in, groups[1].Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z"}));
}

TEST(SelectRuns, ShardsOfOneRunOrOfManyHostsMergeWhenTheyDoNotOverlap) {
  Inputs in;
  ASSERT_TRUE(readText(in, "0.jsonl", row(runA, "w0", "A-USDT-SWAP"), false));
  ASSERT_TRUE(readText(in, "1.jsonl", row(runA, "w1", "B-USDT-SWAP"), false));
  ASSERT_TRUE(readText(in, "2.jsonl", row(runA, "w1", "C-USDT-SWAP"), false));
  const Result<Selection> sel = selectRuns(in, RunChoice{});
  ASSERT_TRUE(sel) << sel.error().Message;
  EXPECT_EQ(sel.value().Runs.size(), 2u);
  ASSERT_EQ(sel.value().Groups.size(), 1u);
  EXPECT_FALSE(sel.value().Groups[0].OneRun);
  EXPECT_EQ(sel.value().Groups[0].Rows.size(), 3u);
}

TEST(SelectRuns, RunTakesOnlyTheNamedRuns) {
  const Inputs in = overlapping();
  RunChoice choice;
  choice.RunAts = {std::string(runA)};
  const Result<Selection> sel = selectRuns(in, choice);
  ASSERT_TRUE(sel) << sel.error().Message;
  ASSERT_EQ(sel.value().Groups.size(), 1u);
  const Group& g = sel.value().Groups[0];
  EXPECT_EQ(instruments(in, g.Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z"}));
  EXPECT_EQ(tradeRuns(in, g.Trades), (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z"}));
  EXPECT_EQ(sel.value().Runs.size(), 1u);

  choice.RunAts = {std::string(runA), "2026-01-07T00:00:00Z"};
  const Result<Selection> unknown = selectRuns(in, choice);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message,
            "-run 2026-01-07T00:00:00Z: no run has this run_at or run id; the runs read are:\n"
            "  2026-01-05T10:30:00+01:00 on w\n"
            "  2026-01-05T10:00:00Z on w");
}

// By time, not by text: 10:30+01:00 is before 10:00Z. Trades follow their combination's run.
TEST(SelectRuns, LatestTakesEachCombinationFromItsLatestRun) {
  Inputs in = overlapping();
  RunChoice choice;
  choice.Latest = true;
  const Result<Selection> sel = selectRuns(in, choice);
  ASSERT_TRUE(sel) << sel.error().Message;
  const Group& g = sel.value().Groups[0];
  EXPECT_EQ(instruments(in, g.Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z",
                     "C-USDT-SWAP@2026-01-05T10:30:00+01:00"}));
  EXPECT_EQ(tradeRuns(in, g.Trades),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "C-USDT-SWAP@2026-01-05T10:30:00+01:00"}));

  // Another host at the same instant: -latest cannot choose.
  ASSERT_TRUE(readText(in, "c.jsonl", row("2026-01-05T11:00:00+01:00", "v", "A-USDT-SWAP"), false));
  const Result<Selection> tie = selectRuns(in, choice);
  ASSERT_FALSE(tie);
  EXPECT_EQ(tie.error().Message,
            "1 combination appears in runs of the same or an unreadable run time, for example "
            "A-USDT-SWAP 5m strategy1_baseline 0.3; the runs:\n"
            "  2026-01-05T10:00:00Z on w (first read from a.jsonl:1)\n"
            "  2026-01-05T11:00:00+01:00 on v (first read from c.jsonl:1)\n"
            "choose with -run RUN_AT, or leave out -latest to rank them apart");
}

TEST(SelectRuns, ByRunRanksEveryRunApartInTimeOrder) {
  const Inputs in = overlapping();
  RunChoice choice;
  choice.ByRun = true;
  const Result<Selection> sel = selectRuns(in, choice);
  ASSERT_TRUE(sel) << sel.error().Message;
  const std::vector<Group>& groups = sel.value().Groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].OneRun);
  EXPECT_EQ(in.runName(groups[0].Run), "2026-01-05T10:30:00+01:00 on w");
  EXPECT_EQ(instruments(in, groups[0].Rows), (Strings{"A-USDT-SWAP@2026-01-05T10:30:00+01:00",
                                                      "C-USDT-SWAP@2026-01-05T10:30:00+01:00"}));
  EXPECT_EQ(groups[0].Trades.size(), 2u);
  EXPECT_EQ(instruments(in, groups[1].Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z"}));
  EXPECT_EQ(groups[1].Trades.size(), 1u);
}

TEST(ParseRunTime, ReadsRFC3339WithAnyZone) {
  struct Case {
    std::string_view Text;
    bool OK;
    int64_t Seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-01-05T10:00:00Z", true, 1767607200},
      {"2026-01-05T11:00:00+01:00", true, 1767607200},
      {"2026-01-05T04:30:00-05:30", true, 1767607200},
      {"2026-01-05t10:00:00.123z", true, 1767607200},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"1969-12-31T23:59:59Z", true, -1},
      {"2026-01-05 10:00:00Z", false, 0},
      {"2026-01-05T10:00:00", false, 0},
      {"2026-13-05T10:00:00Z", false, 0},
      {"2026-01-05T10:00:00+0100", false, 0},
      {"2026-01-05T10:00:00.Z", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    int64_t s = 0;
    EXPECT_EQ(parseRunTime(c.Text, s), c.OK);
    if (c.OK) {
      EXPECT_EQ(s, c.Seconds);
    }
  }
}

}  // namespace
}  // namespace vantrel
