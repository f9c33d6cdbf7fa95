// The report's figures on a hand-made fixture: the ranking's columns, its order, failures, the
// best and worst series, the trade statistics and the text table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "report/internal.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// A result row cut down to what the tests vary. An empty Error means the series did not fail.
struct R {
  std::string_view Strategy;
  double Threshold;
  std::string_view Interval, Inst;
  int64_t Trades, Wins;
  double ROI, Drawdown;
  std::string_view Error = "";
};

// Writes one encoded line for each entry, all under the same run_at and host, so lists made by
// separate calls still join into one run.
std::string rows(std::initializer_list<R> rs) {
  std::string out;
  for (const R& x : rs) {
    Row r;
    r.Key.RunAt = "2026-01-05T10:00:00Z";
    r.Key.Host = "h";
    r.Key.InstID = x.Inst;
    r.Key.Interval = x.Interval;
    r.Key.Strategy = x.Strategy;
    r.Key.Threshold = x.Threshold;
    r.Metrics.Trades = x.Trades;
    r.Metrics.Wins = x.Wins;
    // Every trade that is not a win counts as a loss, so no row here has a trade that broke even.
    r.Metrics.Losses = x.Trades - x.Wins;
    r.Metrics.RealizedROI = x.ROI;
    r.Metrics.MaxDrawdown = x.Drawdown;
    r.Error = x.Error;
    out += encodeRow(r).value() + "\n";
  }
  return out;
}

// A trade cut down to what the statistics look at. Reason is free text, so it may be one that the
// engine's own type cannot express.
struct T {
  std::string_view Strategy;
  int64_t ExitTime;
  double ROI;
  std::string_view Reason;
};

// All trades are on one instrument, interval and threshold, so only the strategy can put them in
// different series.
std::string trades(std::initializer_list<T> ts) {
  std::string out;
  int64_t entry = 0;
  for (const T& x : ts) {
    Trade t;
    SeriesKey k;
    k.RunAt = "2026-01-05T10:00:00Z";
    k.Host = "h";
    k.InstID = "A-USDT-SWAP";
    k.Interval = "5m";
    k.Strategy = x.Strategy;
    k.Threshold = 0.3;
    // Counts from 1 over the whole list, so no two trades of one call share an entry index and
    // none is taken for a repeat of another. A second call starts at 1 again.
    t.EntryIndex = ++entry;
    t.ExitTime = x.ExitTime;
    t.RealizedROI = x.ROI;
    // Spelled into the line, since a file may name reasons the engine does not have.
    std::string line = encodeTrade(k, t).value();
    // The exit reason is left at its default, which the encoder must spell "stop_loss" for this to
    // work. If that default changed, rfind would give npos and replace would throw.
    const std::string_view engine = R"("exit_reason":"stop_loss")";
    line.replace(line.rfind(engine), engine.size(),
                 R"("exit_reason":")" + std::string(x.Reason) + '"');
    out += line + "\n";
  }
  return out;
}

// 5m: three series (odd median); 1h: four series (even median); one series without trades;
// three failures under two error texts.
const std::string fixture = rows({
    {"strategy1_baseline", 0.3, "5m", "B-USDT-SWAP", 1, 0, -1, 2},
    {"strategy1_baseline", 0.3, "5m", "A-USDT-SWAP", 2, 1, 3, 1.5},
    {"strategy1_baseline", 0.3, "5m", "C-USDT-SWAP", 3, 3, 5, 0},
    {"strategy1_baseline", 0.3, "1h", "A-USDT-SWAP", 1, 1, 2.5, 0},
    {"strategy1_baseline", 0.3, "1h", "B-USDT-SWAP", 1, 0, -0.5, 0.5},
    {"strategy1_baseline", 0.3, "1h", "C-USDT-SWAP", 1, 1, 1, 0},
    {"strategy1_baseline", 0.3, "1h", "D-USDT-SWAP", 1, 1, 4, 0},
    {"strategy2_baseline", 0.05, "5m", "A-USDT-SWAP", 0, 0, 0, 0},
    {"", 0, "1m", "B-USDT-SWAP", 0, 0, 0, 0, "candles too few: 12"},
    {"", 0, "15m", "C-USDT-SWAP", 0, 0, 0, 0, "HTTP 500"},
    {"", 0, "1m", "A-USDT-SWAP", 0, 0, 0, 0, "candles too few: 12"},
});

// Takes the same path for every test: read the files under made-up names, resolve the runs, select
// with the default choice, then build. Cut last lines and repeats are not dealt with here, so the
// texts passed in must have neither.
Report reportOf(const std::vector<std::string>& files, const RankOptions& opts = {}) {
  Inputs in;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(readText(in, "f" + std::to_string(i) + ".jsonl", files[i], false));
  }
  resolveRuns(in);
  const Result<Selection> sel = selectRuns(in, RunChoice{});
  EXPECT_TRUE(sel);
  return buildReport(in, sel.value(), opts);
}

// Sums up the order of a ranking as readable strings. Shown holds the cells as printed, in column
// order, and index 1 is the threshold.
Strings keys(const Section& s) {
  Strings out;
  for (const RankRow& r : s.Ranking) {
    out.push_back(r.Strategy + " " + r.Shown[1] + " " + r.Interval);
  }
  return out;
}

TEST(Ranking, FiguresPerStrategyThresholdAndInterval) {
  const Report rep = reportOf({fixture});
  ASSERT_EQ(rep.Sections.size(), 1u);
  const Section& s = rep.Sections[0];
  // The fixture has 11 rows; the three with an error text are left out here and counted as failed
  // series.
  EXPECT_EQ(s.ResultRows, 8);
  ASSERT_EQ(s.Ranking.size(), 3u);

  const RankRow& odd = s.Ranking[0];  // 7 ties with 1h; 5m comes first in interval order
  EXPECT_EQ(odd.Interval, "5m");
  // The series are B with -1, A with 3 and C with 5. They give the total 7, the mean 7/3 and the
  // median 3.
  EXPECT_EQ(odd.Series, 3);
  EXPECT_EQ(odd.Trades, 6);
  EXPECT_EQ(odd.Wins, 4);
  // Four wins in 6 trades. The mean of the three rates 0, 0.5 and 1 would be 0.5.
  EXPECT_EQ(odd.WinRate, 4.0 / 6.0);  // wins over trades, not the mean of the rates
  EXPECT_EQ(odd.TotalROI, 7);
  EXPECT_EQ(odd.MeanROI, 7.0 / 3.0);
  EXPECT_EQ(odd.MedianROI, 3);
  EXPECT_EQ(odd.MeanMaxDrawdown, 3.5 / 3.0);
  // Two of the three series, A and C, ended above zero.
  EXPECT_EQ(odd.PositiveShare, 2.0 / 3.0);
  // Without trade lines there are no figures in time: no days, no drawdown, no exposure.
  EXPECT_EQ(odd.Shown, (std::array<std::string, columnCount>{"strategy1_baseline",
                                                             "0.3",
                                                             "5m",
                                                             "3",
                                                             "6",
                                                             "0.6667",
                                                             "2.33",
                                                             "3.00",
                                                             "7.00",
                                                             "1.17",
                                                             "0.6667",
                                                             "-",
                                                             "-",
                                                             "0.00",
                                                             "-",
                                                             "-",
                                                             "0.0000",
                                                             "-",
                                                             "-",
                                                             "-",
                                                             "-"}));

  // The results in order are -0.5, 1, 2.5 and 4. They add up to 7 as well, and with an even number
  // the median lies halfway between the middle two.
  const RankRow& even = s.Ranking[1];
  EXPECT_EQ(even.Interval, "1h");
  EXPECT_EQ(even.MedianROI, 1.75);  // the mean of 1 and 2.5
  EXPECT_EQ(even.MeanROI, 1.75);
  EXPECT_EQ(even.WinRate, 0.75);
  EXPECT_EQ(even.PositiveShare, 0.75);
  // One series has a drawdown of 0.5 and the other three have none, so the mean is 0.5 / 4.
  EXPECT_EQ(even.MeanMaxDrawdown, 0.125);

  const RankRow& idle = s.Ranking[2];
  EXPECT_EQ(idle.Trades, 0);
  // No trades would mean 0 / 0; the rate must come out as 0 and not as nan, which would also upset
  // the sorting.
  EXPECT_EQ(idle.WinRate, 0);
  EXPECT_EQ(idle.PositiveShare, 0);
  EXPECT_EQ(idle.Shown[1], "0.05");

  EXPECT_EQ(s.FailedSeries, 3);
  // Failures are grouped by their error text, so three failed series make two entries, the one
  // with two series ahead of the one with a single series.
  ASSERT_EQ(s.Failures.size(), 2u);
  EXPECT_EQ(s.Failures[0].Error, "candles too few: 12");
  EXPECT_EQ(s.Failures[0].Count, 2);
  // A comes before B although the fixture lists B first, so the examples do not follow reading
  // order.
  EXPECT_EQ(s.Failures[0].Examples, (Strings{"A-USDT-SWAP 1m", "B-USDT-SWAP 1m"}));
  EXPECT_EQ(s.Failures[1].Error, "HTTP 500");

  // Covers the eight series that did not fail, the one without trades among them.
  ASSERT_EQ(s.Best.size(), 8u);
  // RealizedROI is already printed text in these lists, hence the two decimals.
  EXPECT_EQ(s.Best[0].InstID + " " + s.Best[0].Interval + " " + s.Best[0].RealizedROI,
            "C-USDT-SWAP 5m 5.00");
  EXPECT_EQ(s.Best[1].InstID + " " + s.Best[1].Interval, "D-USDT-SWAP 1h");
  EXPECT_EQ(s.Worst[0].InstID + " " + s.Worst[0].Interval + " " + s.Worst[0].RealizedROI,
            "B-USDT-SWAP 5m -1.00");
  EXPECT_EQ(s.Worst[0].Run, "");  // one run: no run column
}

TEST(Ranking, OrderFollowsTheChosenColumn) {
  struct Case {
    Column SortBy;
    bool Reverse;
    Strings Want;
  };
  // The 5m and 1h rows of strategy1 tie at a total of 7, and 5m stays ahead even when reversed:
  // reversing turns the chosen column round but not the order among ties. Numbers such as
  // total_roi start with the highest, while strategy, threshold and interval start with the
  // lowest.
  const Case cases[] = {
      {Column::TotalROI,
       false,
       {"strategy1_baseline 0.3 5m", "strategy1_baseline 0.3 1h", "strategy2_baseline 0.05 5m"}},
      {Column::TotalROI,
       true,
       {"strategy2_baseline 0.05 5m", "strategy1_baseline 0.3 5m", "strategy1_baseline 0.3 1h"}},
      {Column::WinRate,
       false,
       {"strategy1_baseline 0.3 1h", "strategy1_baseline 0.3 5m", "strategy2_baseline 0.05 5m"}},
      {Column::Interval,
       false,
       {"strategy1_baseline 0.3 5m", "strategy2_baseline 0.05 5m", "strategy1_baseline 0.3 1h"}},
      {Column::Threshold,
       false,
       {"strategy2_baseline 0.05 5m", "strategy1_baseline 0.3 5m", "strategy1_baseline 0.3 1h"}},
      {Column::Strategy,
       true,
       {"strategy2_baseline 0.05 5m", "strategy1_baseline 0.3 5m", "strategy1_baseline 0.3 1h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(columnName(c.SortBy)) + (c.Reverse ? " reversed" : ""));
    // The third member limits how many rows are listed, and 0 lists them all.
    const Report rep = reportOf({fixture}, RankOptions{c.SortBy, c.Reverse, 0, {}, 0});
    EXPECT_EQ(keys(rep.Sections[0]), c.Want);
  }
  EXPECT_EQ(columnByName("median_roi").value(), Column::MedianROI);
  // The message spells out every column name in column order, so adding or renaming a column
  // changes this text.
  EXPECT_EQ(columnByName("roi").error().Message,
            "unknown column roi (one of strategy, threshold, interval, series, trades, win_rate, "
            "mean_roi, median_roi, total_roi, mean_max_dd, positive_share, sharpe, sortino, "
            "max_drawdown_time, profit_factor, expectancy, exposure, mean_hold_bars, "
            "mean_hold_seconds, psr, dsr)");
}

// Shards split the rows differently; the sums do not depend on it (0.1 + 0.2 + 0.3 does).
TEST(Ranking, SumsDoNotDependOnHowRowsWereSplitIntoFiles) {
  const std::string a = rows({{"s", 0.3, "5m", "A-USDT-SWAP", 1, 1, 0.2, 0}});
  const std::string b = rows({{"s", 0.3, "5m", "B-USDT-SWAP", 1, 1, 0.3, 0}});
  const std::string c = rows({{"s", 0.3, "5m", "C-USDT-SWAP", 1, 1, 0.1, 0}});
  // Adding in instrument order gives 0.2 + 0.3 = 0.5 and then 0.6, while starting with 0.1 + 0.2
  // ends at 0.6000000000000001. EXPECT_EQ compares doubles exactly, so the sum must run in an
  // order that does not come from the files.
  const double want = 0.2 + 0.3 + 0.1;
  // The same three rows as three files in two orders, as two files and as one. The second list
  // would give the other sum if rows were added as they are read.
  for (const std::vector<std::string>& files : {std::vector{a, b, c}, std::vector{c, a, b},
                                                std::vector{b + c, a}, std::vector{c + b + a}}) {
    const Report rep = reportOf(files);
    EXPECT_EQ(rep.Sections[0].Ranking[0].TotalROI, want);
  }
}

TEST(Ranking, TradeStatistics) {
  // The exit times are deliberately out of order, and the two strategies are mixed.
  const Report rep = reportOf({trades({{"strategy1_baseline", 300000, 2, "tp_full"},
                                       {"strategy1_baseline", 100000, -1, "stop_loss"},
                                       {"strategy2_baseline", 150000, -10, "stop_loss"},
                                       {"strategy1_baseline", 200000, 0.5, "time_stop"},
                                       {"strategy2_baseline", 250000, 0.5, "manual"}})});
  const TradeStats& t = rep.Sections[0].Trades;
  EXPECT_EQ(t.Count, 5);
  EXPECT_EQ(t.Strategies, (Strings{"strategy1_baseline", "strategy2_baseline"}));
  // The reasons the engine knows come first and a foreign one last; by name alone "manual" would
  // lead.
  EXPECT_EQ(t.ExitReasons, (Strings{"stop_loss", "time_stop", "tp_full", "manual"}));
  // One line a strategy and one column a reason, in the orders checked above. A reason that a
  // strategy never had is counted as 0.
  EXPECT_EQ(t.ExitCounts, (std::vector<std::vector<int64_t>>{{1, 1, 1, 0}, {1, 0, 0, 1}}));
  // From -10 to 2 in steps of 0.5.
  EXPECT_EQ(t.Histogram.Low, -10);
  EXPECT_EQ(t.Histogram.Step, 0.5);
  // From -10 to 2 there are 24 steps of 0.5, and one more bin holds the highest value itself.
  ASSERT_EQ(t.Histogram.Counts.size(), 25u);
  EXPECT_EQ(t.Histogram.Counts[0], 1);
  // A value on an edge goes into the bin that starts there: -1 lies 9 above the low end, and 9 /
  // 0.5 is 18. In the same way both trades of 0.5 fall into bin 21.
  EXPECT_EQ(t.Histogram.Counts[18], 1);
  EXPECT_EQ(t.Histogram.Counts[21], 2);
  EXPECT_EQ(t.Histogram.Counts[24], 1);
}

// A trade that several thresholds of one series took is one trade in the distributions.
TEST(Ranking, TradeStatisticsCountATradeOnce) {
  std::string lines = trades({{"strategy1_baseline", 300000, 2, "tp_full"},
                              {"strategy1_baseline", 400000, -1, "stop_loss"}});
  std::string again = lines;
  // The search text is 15 characters long, as is its replacement. The loop ends because the new
  // text no longer matches, so a search from the same position moves on to the next line.
  for (std::size_t at = 0; (at = again.find("\"threshold\":0.3", at)) != std::string::npos;) {
    again.replace(at, 15, "\"threshold\":0.4");
  }
  const Report rep = reportOf({lines + again});
  const TradeStats& t = rep.Sections[0].Trades;
  // Lines counts what was read and Count the distinct trades: two trades, each written at two
  // thresholds.
  EXPECT_EQ(t.Lines, 4);
  EXPECT_EQ(t.Count, 2);
  EXPECT_EQ(t.ExitCounts, (std::vector<std::vector<int64_t>>{{1, 1}}));
  // Adds up the bins, since the histogram too must take each trade once.
  int64_t histogram = 0;
  for (const int64_t c : t.Histogram.Counts) histogram += c;
  EXPECT_EQ(histogram, 2);
}

TEST(Ranking, TextTable) {
  // The limit of 2 drops the row of strategy2 from the table, while the heading still speaks of 3
  // combinations.
  const Report rep = reportOf({fixture}, RankOptions{Column::TotalROI, false, 2, {}, 0});
  // Compares the whole output, so column widths, alignment and blank lines count as well. Figures
  // that need trade lines print as a dash, and the overfitting probability states what it needs
  // instead of showing a number.
  EXPECT_EQ(renderText(rep),
            "read 1 run from 1 file (11 rows, 0 trade lines); kept 1 run (11 rows, 0 trade "
            "lines)\n"
            "  2026-01-05T10:00:00Z on h: completeness unknown (no summary or manifest read); "
            "settings not recorded (no manifest or summary read)\n"
            "\n"
            "8 result rows in 3 combinations of strategy, threshold and interval, ranked by "
            "total_roi, highest first; the first 2\n"
            "rank  strategy            threshold  interval  series  trades  total_roi  sharpe  "
            "sortino  profit_factor  psr  dsr\n"
            "   1  strategy1_baseline        0.3  5m             3       6       7.00       -  "
            "      -              -    -    -\n"
            "   2  strategy1_baseline        0.3  1h             4       4       7.00       -  "
            "      -              -    -    -\n"
            "\n"
            "0 days; 0 combinations with a Sharpe ratio\n"
            "probability of backtest overfitting: not defined (it needs 32 days and 2 "
            "combinations)\n"
            "\n"
            "failed series: 3\n"
            "count  error                examples\n"
            "    2  candles too few: 12  A-USDT-SWAP 1m, B-USDT-SWAP 1m\n"
            "    1  HTTP 500             C-USDT-SWAP 15m\n");
}

// A series is listed once, its neighbouring thresholds with the same result as one line.
TEST(Ranking, BestAndWorstListDistinctSeries) {
  const std::string s1 = "strategy1_baseline";
  std::string in;
  for (const double th : {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5}) {
    // A has 7 at 0.25 and 5 at the thresholds on either side; B has 3 throughout.
    const double roi = th == 0.25 ? 7 : 5;
    in += rows({{s1, th, "5m", "A-USDT-SWAP", 2, 1, roi, 1}});
    in += rows({{s1, th, "5m", "B-USDT-SWAP", 1, 1, 3, 0}});
  }
  const Report rep = reportOf({in});
  // Leaves only instrument, threshold and result of each line, so the checks below do not depend
  // on its other members.
  const auto lines = [](const std::vector<SeriesLine>& ls) {
    Strings out;
    for (const SeriesLine& l : ls)
      out.push_back(l.InstID + " " + l.Threshold + " " + l.RealizedROI);
    return out;
  };
  // A appears once, with its best threshold. B has one result at all eight thresholds, so its line
  // spans 0.05 to 0.5.
  EXPECT_EQ(lines(rep.Sections[0].Best),
            (Strings{"A-USDT-SWAP 0.25 7.00", "B-USDT-SWAP 0.05\u20130.5 3.00"}));
  // A's lowest result, 5, holds below and above 0.25. Only neighbours are joined, so the line
  // covers 0.05 to 0.2 and leaves out 0.3 to 0.5.
  EXPECT_EQ(lines(rep.Sections[0].Worst),
            (Strings{"B-USDT-SWAP 0.05\u20130.5 3.00", "A-USDT-SWAP 0.05\u20130.2 5.00"}));
}

// Rounds the number as it prints (its shortest digits), halves away from zero.
TEST(FormatFixed, RoundsThePrintedDigitsHalfAwayFromZero) {
  struct Case {
    double In;
    int Decimals;
    std::string_view Want;
  };
  // The double nearest to 2.675 lies slightly below it, but it prints as 2.675 and so becomes
  // 2.68. 0.12499999999999999 prints as less than half and goes down. A negative number that
  // rounds to zero loses its sign, as -0.001 does, while -0.006 keeps it as -0.01.
  const Case cases[] = {
      {2.0 / 3.0, 4, "0.6667"}, {7.0 / 3.0, 2, "2.33"},  {0.125, 2, "0.13"},
      {-0.125, 2, "-0.13"},     {2.675, 2, "2.68"},      {0.12499999999999999, 2, "0.12"},
      {9.995, 2, "10.00"},      {-99.996, 2, "-100.00"}, {0.0004, 3, "0.000"},
      {5e-324, 2, "0.00"},      {0.5, 0, "1"},           {-0.001, 2, "0.00"},
      {-0.0, 2, "0.00"},        {-0.006, 2, "-0.01"},    {1e21, 2, "1000000000000000000000.00"},
      {std::nan(""), 2, "nan"}, {-HUGE_VAL, 2, "-inf"},  {12, 0, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(formatFixed(c.In, c.Decimals), c.Want);
  }
  // The largest double has 309 digits before the point. Its shortest form gives 17 of them, and
  // the other 292 are filled with zeros instead of the digits of its exact value.
  EXPECT_EQ(formatFixed(1.7976931348623157e308, 2),
            "17976931348623157" + std::string(292, '0') + ".00");
}

}  // namespace
}  // namespace vantrel
