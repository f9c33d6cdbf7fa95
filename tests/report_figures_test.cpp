// The figures in time of a section on hand-made rows and trades: the day axis with a window and
// without, the equal-weight book of a combination's series, the figures of its trades, the
// deflated Sharpe ratio across combinations, -split, and how they reach -json and the ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "report/internal.h"
#include "report/stats.h"

namespace vantrel {
namespace {

constexpr int64_t jan1 = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t hour = 3'600'000, day = 24 * hour;

std::string row(std::string_view strategy, std::string_view interval, std::string_view inst,
                double roi) {
  Row r;
  r.Key.RunAt = "2026-01-05T10:00:00Z";
  r.Key.Host = "h";
  r.Key.InstID = inst;
  r.Key.Interval = interval;
  r.Key.Strategy = strategy;
  r.Key.Threshold = 0.3;
  r.Metrics.RealizedROI = roi;
  return encodeRow(r).value() + "\n";
}

std::string trade(std::string_view strategy, std::string_view interval, std::string_view inst,
                  int64_t entry, int64_t exit, int64_t bars, double roi, ExitReason reason) {
  static int64_t index = 0;
  SeriesKey k;
  k.RunAt = "2026-01-05T10:00:00Z";
  k.Host = "h";
  k.InstID = inst;
  k.Interval = interval;
  k.Strategy = strategy;
  k.Threshold = 0.3;
  Trade t;
  t.EntryIndex = ++index;
  t.EntryTime = entry;
  t.ExitTime = exit;
  t.HoldBars = bars;
  t.RealizedROI = roi;
  t.ExitReason = reason;
  return encodeTrade(k, t).value() + "\n";
}

std::string summary(std::string_view from, std::string_view to) {
  return "{\n  \"run_at\": \"2026-01-05T10:00:00Z\",\n  \"host\": \"h\",\n  \"candle_mode\": "
         "\"history\",\n  \"history_days\": 30,\n  \"from\": \"" +
         std::string(from) + "\",\n  \"to\": \"" + std::string(to) +
         "\",\n  \"combos\": 4,\n  \"output\": \"r.jsonl\"\n}\n";
}

// X (s1 5m) over series A and B: +4 on day 1, -2 on day 2, +6 on day 3, in percent of one
// margin, so the book of two makes 0.02, -0.01, 0.03, then 0. Z (s1 1h) over A: +1 on day 2,
// -1 on day 4: a Sharpe ratio of 0. Y (s2 5m) has rows and no trades. D's trade has no row.
const std::string fixture =
    row("s1", "5m", "A", 10) + row("s1", "5m", "B", -2) + row("s1", "1h", "A", 0) +
    row("s2", "5m", "A", 0) + row("s2", "5m", "B", 0) +
    trade("s1", "5m", "A", jan1, jan1 + 6 * hour, 72, 4, ExitReason::TpFull) +
    trade("s1", "5m", "B", jan1 + 12 * hour, jan1 + day, 144, -2, ExitReason::StopLoss) +
    trade("s1", "5m", "A", jan1 + 2 * day, jan1 + 2 * day + 12 * hour, 144, 6, ExitReason::TpFull) +
    trade("s1", "5m", "D", jan1 + 3 * day, jan1 + 5 * day + hour, 9, 100, ExitReason::TpFull) +
    trade("s1", "1h", "A", jan1 + day, jan1 + day + hour, 1, 1, ExitReason::TimeStop) +
    trade("s1", "1h", "A", jan1 + 3 * day, jan1 + 3 * day + hour, 1, -1, ExitReason::StopLoss);

Report reportOf(const std::string& summaryText, const RankOptions& opts = {}) {
  Inputs in;
  EXPECT_TRUE(readText(in, "r.jsonl", fixture, false));
  if (!summaryText.empty()) {
    EXPECT_TRUE(readText(in, "s.json", summaryText, false));
  }
  resolveRuns(in);
  const Result<Selection> sel = selectRuns(in, RunChoice{});
  EXPECT_TRUE(sel);
  return buildReport(in, sel.value(), opts);
}

const RankRow& rowOf(const Section& s, std::string_view strategy, std::string_view interval) {
  for (const RankRow& r : s.Ranking) {
    if (r.Strategy == strategy && r.Interval == interval) return r;
  }
  ADD_FAILURE() << "no row " << strategy << " " << interval;
  return s.Ranking.front();
}

TEST(TimeFigures, DayAxisFromTheWindowOrFromTheTrades) {
  struct Case {
    std::string Name, Summary;
    int64_t FirstDay, Days;
  };
  const Case cases[] = {
      // to is excluded: the axis ends on the day of to - 1 ms. D's exit falls outside.
      {"window", summary("2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"), jan1 / day, 4},
      {"window ending after midnight", summary("2026-01-01T00:00:00Z", "2026-01-05T00:00:00.001Z"),
       jan1 / day, 5},
      // The first entry to the last exit of every trade line kept, D's on 6 January included.
      {"no window", "", jan1 / day, 6},
      // A window that ends before it starts, or spans more than a century: no axis.
      {"empty window", summary("2026-01-05T00:00:00Z", "2026-01-01T00:00:00Z"), 0, 0},
      {"window of centuries", summary("1900-01-01T00:00:00Z", "2026-01-05T00:00:00Z"), 0, 0},
      // Any form vantrel takes for -from and -to is read back, a finer fraction cut.
      {"window of dates", summary("2026-01-01", "2026-01-05"), jan1 / day, 4},
      {"window with a space, a zone and a fine fraction",
       summary("2026-01-01 02:00:00+02:00", "2026-01-05T00:00:00.0009Z"), jan1 / day, 4},
      {"unreadable window", summary("2026-01-32", "2026-01-05"), jan1 / day, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Report rep = reportOf(c.Summary);
    ASSERT_EQ(rep.Sections.size(), 1u);
    const TimeFigures& t = rep.Sections[0].Time;
    EXPECT_EQ(t.FirstDay, c.FirstDay);
    EXPECT_EQ(t.Days, c.Days);
    const RankRow& x = rowOf(rep.Sections[0], "s1", "5m");
    if (c.Days == 0) {
      EXPECT_TRUE(x.Daily.empty());
      EXPECT_TRUE(std::isnan(x.Sharpe));
      EXPECT_EQ(x.Exposure, 0);
      continue;
    }
    std::vector<double> want(static_cast<std::size_t>(c.Days), 0);
    want[0] = 4.0 / 2 / 100;
    want[1] = -2.0 / 2 / 100;
    want[2] = 6.0 / 2 / 100;
    EXPECT_EQ(x.Daily, want);
    EXPECT_EQ(x.DaySharpe, dailyFigures(want).Sharpe);
    EXPECT_EQ(x.Exposure, 30.0 * hour / (2.0 * static_cast<double>(c.Days) * day));
    EXPECT_TRUE(std::isnan(t.PBO));  // fewer than 32 days
  }
}

TEST(TimeFigures, WorkedByHandOverAWindow) {
  const Report rep = reportOf(summary("2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"));
  const Section& s = rep.Sections[0];
  const RankRow& x = rowOf(s, "s1", "5m");
  // Mean 0.01, squared deviations 0.001 over 3; downside root sqrt(0.0001 / 4) = 0.005; the
  // book rises to 0.02, falls to 0.01, then reaches 0.04.
  const double sr = 0.01 / std::sqrt(0.001 / 3);
  EXPECT_NEAR(x.DaySharpe, sr, 1e-15);
  EXPECT_NEAR(x.Sharpe, sr * std::sqrt(365.0), 1e-13);
  EXPECT_NEAR(x.Sortino, 2 * std::sqrt(365.0), 1e-12);
  EXPECT_NEAR(x.MaxDrawdownTime, 1, 1e-13);
  EXPECT_EQ(x.ProfitFactor, 5);
  EXPECT_EQ(x.Expectancy, 8.0 / 3);
  EXPECT_EQ(x.Exposure, 30.0 / 192);
  EXPECT_EQ(x.MeanHoldBars, 120);
  EXPECT_EQ(x.MeanHoldSeconds, 36000);
  EXPECT_EQ(x.ExitReasons,
            (std::vector<std::pair<std::string, int64_t>>{{"stop_loss", 1}, {"tp_full", 2}}));
  // Skewness 0 and kurtosis 8.5e-8 / 0.00025^2 = 1.36: PSR against 0; DSR against the best of
  // two trials whose per-day Sharpe ratios are sr and 0.
  const double root = std::sqrt(1 + (1.36 - 1) / 4 * sr * sr);
  EXPECT_NEAR(x.PSR, normalCDF(sr * std::sqrt(3.0) / root), 1e-12);
  const double benchmark = expectedMaxSharpe(2, sr * sr / 2);
  EXPECT_NEAR(s.Time.Benchmark, benchmark, 1e-15);
  EXPECT_NEAR(x.DSR, normalCDF((sr - benchmark) * std::sqrt(3.0) / root), 1e-12);
  EXPECT_EQ(s.Time.Combinations, 2);

  const RankRow& z = rowOf(s, "s1", "1h");
  EXPECT_EQ(z.DaySharpe, 0);
  EXPECT_EQ(z.ExitReasons,
            (std::vector<std::pair<std::string, int64_t>>{{"stop_loss", 1}, {"time_stop", 1}}));

  // A combination without trades: no ratio, no holds, no profit factor; exposure 0.
  const RankRow& y = rowOf(s, "s2", "5m");
  for (const double v : {y.DaySharpe, y.Sharpe, y.Sortino, y.ProfitFactor, y.Expectancy,
                         y.MeanHoldBars, y.MeanHoldSeconds, y.PSR, y.DSR}) {
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(y.Exposure, 0);
  EXPECT_EQ(y.MaxDrawdownTime, 0);
  EXPECT_TRUE(y.ExitReasons.empty());

  // The Best and Worst lists give each series' own drawdown in time beside its row metric.
  std::map<std::string, std::string> drawdowns;
  for (const SeriesLine& l : s.Worst) {
    drawdowns[l.Strategy + " " + l.Interval + " " + l.InstID] = l.MaxDrawdownTime;
  }
  EXPECT_EQ(drawdowns["s1 5m B"], "2.00");
  EXPECT_EQ(drawdowns["s1 5m A"], "0.00");
  EXPECT_EQ(drawdowns["s1 1h A"], "1.00");

  // The equal-weight book of all three combinations.
  EXPECT_EQ(s.Time.Book.size(), 4u);
  EXPECT_NEAR(s.Time.Book[1], (-0.01 + 0.01) / 3, 1e-17);
}

TEST(TimeFigures, SortByAFigurePutsUndefinedOnesLast) {
  const std::string window = summary("2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z");
  struct Case {
    Column SortBy;
    bool Reverse;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {Column::Sharpe, false, {"s1 5m", "s1 1h", "s2 5m"}},
      {Column::Sharpe, true, {"s1 1h", "s1 5m", "s2 5m"}},
      {Column::DSR, false, {"s1 5m", "s1 1h", "s2 5m"}},
      {Column::Exposure, true, {"s2 5m", "s1 1h", "s1 5m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(columnName(c.SortBy)));
    RankOptions o;
    o.SortBy = c.SortBy;
    o.Reverse = c.Reverse;
    const Report rep = reportOf(window, o);
    std::vector<std::string> got;
    for (const RankRow& r : rep.Sections[0].Ranking) got.push_back(r.Strategy + " " + r.Interval);
    EXPECT_EQ(got, c.Want);
  }
}

TEST(TimeFigures, SplitRanksBeforeAndAfter) {
  RankOptions o;
  o.Split = "2026-01-03";
  o.SplitAt = parseTimeText(o.Split).value();
  const Report rep = reportOf(summary("2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"), o);
  const SplitFigures& s = rep.Sections[0].Split;
  ASSERT_TRUE(s.Asked);
  // Before: X's 0.02, -0.01 (Sharpe 1/sqrt(0.00045)); Z's 0, 0.01. After: X's 0.03, 0; Z's 0,
  // -0.01. Y has no ratio on either side.
  ASSERT_EQ(s.Top.size(), 2u);
  EXPECT_EQ(s.Top[0].Strategy + s.Top[0].Interval, "s11h");
  EXPECT_EQ(s.Top[0].RankBefore, 1);
  EXPECT_EQ(s.Top[0].RankAfter, 2);
  EXPECT_EQ(s.Top[1].RankAfter, 1);
  EXPECT_NEAR(s.Top[0].SharpeBefore, 0.005 / std::sqrt(0.00005) * std::sqrt(365.0), 1e-12);
  EXPECT_NEAR(s.Top[1].SharpeAfter, 0.015 / std::sqrt(0.00045) * std::sqrt(365.0), 1e-12);
  EXPECT_EQ(s.Spearman, -1);
}

TEST(TimeFigures, InTheJSONDocument) {
  RankOptions o;
  o.Split = "2026-01-03";
  o.SplitAt = parseTimeText(o.Split).value();
  const std::string json =
      renderJSON(reportOf(summary("2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"), o));
  for (const std::string& want : {
           std::string(R"("days":4,"combinations":2,"pbo":null,"pbo_median_logit":null,)"
                       R"("pbo_loss_share":null})"),
           std::string(R"("strategy":"s2","threshold":0.3,"interval":"5m")"),
           std::string(R"("sharpe":null,"sortino":null,"max_drawdown_time":0,)"
                       R"("profit_factor":null,"expectancy":null,"exposure":0,)"
                       R"("mean_hold_bars":null,"mean_hold_seconds":null,"exit_reasons":{},)"
                       R"("psr":null,"dsr":null})"),
           std::string(R"("profit_factor":5,)"),
           std::string(R"("exposure":0.15625,"mean_hold_bars":120,"mean_hold_seconds":36000,)"
                       R"("exit_reasons":{"stop_loss":1,"tp_full":2},"psr":0.)"),
           std::string(R"("split":{"at":"2026-01-03","spearman":-1,"top":[{"strategy":"s1",)"),
       }) {
    EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
  }
}

// One series held over a 4-day axis from 1 January: C_d is the close of the last candle opened by
// the end of day d, the day before the axis the last close before it or the first open.
TEST(TimeFigures, BuyAndHoldReturnsPerDay) {
  const auto candle = [](int64_t at, double open, double close) {
    return Candle{at, open, std::max(open, close), std::min(open, close), close, 1};
  };
  struct Case {
    std::string Name;
    std::vector<Candle> Candles;
    std::vector<double> Want;
  };
  const int64_t last = jan1 + day - 1;  // the last millisecond of 1 January
  const Case cases[] = {
      {"across day boundaries, with a gap day",
       {candle(jan1 - 12 * hour, 90, 100), candle(jan1 + 6 * hour, 100, 110),
        candle(last, 110, 121), candle(jan1 + 2 * day + 5 * hour, 121, 60.5)},
       {121.0 / 100 - 1, 0, 60.5 / 121 - 1, 0}},
      {"the first candle mid-axis, at a day's first millisecond",
       {candle(jan1 + day, 50, 55), candle(jan1 + 2 * day + hour, 55, 44)},
       {0, 55.0 / 50 - 1, 44.0 / 55 - 1, 0}},
      {"a close of 0 and one below: no return on the day after",
       {candle(jan1, 5, 0), candle(jan1 + day, 0, 10), candle(jan1 + 2 * day, 10, -1),
        candle(jan1 + 3 * day, -1, 4)},
       {-1, 0, -1.0 / 10 - 1, 0}},
      {"a first open of 0", {candle(jan1, 0, 3), candle(jan1 + day, 3, 6)}, {0, 1, 0, 0}},
      {"only candles after the axis", {candle(jan1 + 4 * day, 1, 2)}, {0, 0, 0, 0}},
      {"only candles before it",
       {candle(jan1 - day, 1, 2), candle(jan1 - hour, 2, 3)},
       {0, 0, 0, 0}},
      {"none", {}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<double> got = holdReturns(c.Candles, jan1 / day, 4);
    ASSERT_EQ(got.size(), c.Want.size());
    for (std::size_t d = 0; d < got.size(); ++d) EXPECT_DOUBLE_EQ(got[d], c.Want[d]) << d;
  }
  EXPECT_TRUE(holdReturns({}, jan1 / day, 0).empty());
}

}  // namespace
}  // namespace vantrel
