// report/figures.cpp: the figures in time of a section: each combination's equal-weight book of
// its series, one return a day on the run's day axis, then its Sharpe and Sortino ratios,
// drawdown in time, the figures of its trades, the deflated Sharpe ratio against every other
// combination and the probability of backtest overfitting of them all. The definitions are those
// of docs/report.md; report/stats.h holds the arithmetic.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time_text.h"
#include "report/internal.h"
#include "report/stats.h"

namespace vantrel {
namespace {

constexpr int64_t dayMs = 86'400'000;
// The day axis lies within years 1970 to 9999 and spans at most a century; beyond, times are not
// a run's (a damaged line) and no figure in time is given.
constexpr int64_t axisEndMs = 253'402'300'800'000, axisMostDays = 36'600;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Division rounds toward zero, so a time before 1970 needs one day less: -1 ms gives 0 - 1 = -1.
// An exact multiple has no remainder and is left alone: -86,400,000 ms is day -1.
int64_t dayOf(int64_t ms) { return ms / dayMs - (ms % dayMs < 0 ? 1 : 0); }

// What a combination's trades add up to, in reading order.
struct Tally {
  // One entry for each day of the axis. A trade that exits outside the axis is missing here but
  // still counts in the other totals.
  std::vector<double> Sums;  // realized ROI per exit day, percent
  int64_t Trades = 0, HoldMs = 0, HoldBars = 0;
  double Sum = 0, Gains = 0, Losses = 0;
  // Set by the first losing trade; without one the profit factor has no divisor and fillRow gives
  // NaN.
  bool Lost = false;
  std::map<uint32_t, int64_t> Reasons;
};

// sort and binary_search in timeFigures both go by this order, so a member left out of tie would
// make different series look the same.
struct SeriesKey4 {
  uint32_t InstID, Interval, Strategy;
  double Threshold;
  auto tie() const { return std::tie(Strategy, Threshold, Interval, InstID); }
  bool operator<(const SeriesKey4& o) const { return tie() < o.tie(); }
};

// A reason the catalogue lacks gets the place after the last, so it sorts behind the known ones.
std::size_t reasonPlace(std::string_view reason) {
  const auto* it = std::find(exitReasonNames.begin(), exitReasonNames.end(), reason);
  return static_cast<std::size_t>(it - exitReasonNames.begin());
}

void fillRow(const Inputs& in, const Tally& t, int64_t days, RankRow& row) {
  const double n = static_cast<double>(row.Series);
  row.Daily.assign(t.Sums.size(), 0);
  // The day's sum is in percent over all series, and the book holds each series with equal weight.
  // With 4 series and a sum of 6 the return is 6 / 4 / 100 = 0.015. Series without a trade that
  // day count as 0.
  for (std::size_t d = 0; d < t.Sums.size(); ++d) row.Daily[d] = t.Sums[d] / n / 100;
  const DailyFigures f = dailyFigures(row.Daily);
  row.DaySharpe = f.Sharpe;
  row.Sharpe = annualised(f.Sharpe);
  row.Sortino = annualised(f.Sortino);
  row.MaxDrawdownTime = f.MaxDrawdown * 100;
  const double trades = static_cast<double>(t.Trades);
  // Losses is a negative sum, hence fabs: gains of 12 and losses of -4 give 3.
  row.ProfitFactor = t.Lost ? t.Gains / std::fabs(t.Losses) : nan;
  row.Expectancy = t.Trades > 0 ? t.Sum / trades : nan;
  // Time held as a share of the time all series could have been held. With 2 series over 10 days,
  // trades lasting 5 days in total give 5 / 20 = 0.25. Overlapping trades add up.
  row.Exposure = t.Trades > 0 && days > 0
                     ? static_cast<double>(t.HoldMs) /
                           (n * static_cast<double>(days) * static_cast<double>(dayMs))
                     : 0;
  row.MeanHoldBars = t.Trades > 0 ? static_cast<double>(t.HoldBars) / trades : nan;
  row.MeanHoldSeconds = t.Trades > 0 ? static_cast<double>(t.HoldMs) / 1000 / trades : nan;
  std::vector<std::pair<uint32_t, int64_t>> reasons(t.Reasons.begin(), t.Reasons.end());
  // Known reasons come in catalogue order. Unknown ones share one place, so the text decides among
  // them and the order does not depend on text numbers.
  std::sort(reasons.begin(), reasons.end(), [&](const auto& a, const auto& b) {
    return std::tuple(reasonPlace(in.Texts[a.first]), in.Texts[a.first]) <
           std::tuple(reasonPlace(in.Texts[b.first]), in.Texts[b.first]);
  });
  row.ExitReasons.clear();
  for (const auto& r : reasons) row.ExitReasons.emplace_back(in.Texts[r.first], r.second);
}

}  // namespace

// Sets the day axis, adds each trade to its combination's tally, fills the rows, then compares
// them with one another. The rows must already hold their strategy, threshold, interval and series
// count.
TimeFigures timeFigures(const Inputs& in, const Group& g, const RecordedSettings& s,
                        std::vector<RankRow>& rows) {
  TimeFigures out;
  // The series with a result for their combination; only their trades count.
  std::vector<SeriesKey4> series;
  for (const uint32_t i : g.Rows) {
    const RowRecord& r = in.Rows[i];
    if (r.Error == 0) series.push_back({r.InstID, r.Interval, r.Strategy, r.Threshold});
  }
  std::sort(series.begin(), series.end());
  // Rows name strategy and interval by text while trades hold indexes into in.Texts, so the lookup
  // goes by text.
  std::map<std::tuple<std::string_view, double, std::string_view>, std::size_t> rowOf;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    rowOf[{rows[k].Strategy, rows[k].Threshold, rows[k].Interval}] = k;
  }
  // Saves the text lookup for trades of a combination already met. Misses are kept too, as
  // SIZE_MAX.
  std::map<std::tuple<uint32_t, double, uint32_t>, std::size_t> cache;
  const auto combination = [&](const TradeRecord& t) {
    const auto key = std::tuple(t.Strategy, t.Threshold, t.Interval);
    auto it = cache.find(key);
    if (it == cache.end()) {
      const auto found = rowOf.find({in.Texts[t.Strategy], t.Threshold, in.Texts[t.Interval]});
      it = cache.emplace(key, found == rowOf.end() ? SIZE_MAX : found->second).first;
    }
    // The cache key has no instrument, so whether this trade's own series has a result is checked
    // for each trade.
    if (it->second == SIZE_MAX ||
        !std::binary_search(series.begin(), series.end(),
                            SeriesKey4{t.InstID, t.Interval, t.Strategy, t.Threshold})) {
      return SIZE_MAX;
    }
    return it->second;
  };

  int64_t first = INT64_MAX, last = INT64_MIN;
  const Result<int64_t> from = parseTimeText(s.From, TimeReading::Lenient);
  const Result<int64_t> to = parseTimeText(s.To, TimeReading::Lenient);
  if (!s.From.empty() && !s.To.empty() && from && to) {
    first = from.value();
    // To is exclusive. Without the -1, an end at midnight would add a day on which nothing can
    // happen.
    last = to.value() - 1;
  } else {
    // Takes in the group's trades before they are matched to a combination. With no trades first
    // stays above last, and the check below leaves the axis unset.
    for (const uint32_t i : g.Trades) {
      first = std::min(first, in.Trades[i].EntryTime);
      last = std::max(last, in.Trades[i].ExitTime);
    }
  }
  if (first >= 0 && first <= last && last < axisEndMs &&
      dayOf(last) - dayOf(first) < axisMostDays) {
    out.FirstDay = dayOf(first);
    // Both ends count: first day 100 and last day 102 make 3 days.
    out.Days = dayOf(last) - out.FirstDay + 1;
  }

  std::vector<Tally> tallies(rows.size());
  for (Tally& t : tallies) t.Sums.assign(static_cast<std::size_t>(out.Days), 0);
  for (const uint32_t i : g.Trades) {
    const TradeRecord& t = in.Trades[i];
    const std::size_t c = combination(t);
    if (c == SIZE_MAX) continue;
    Tally& y = tallies[c];
    const int64_t d = dayOf(t.ExitTime) - out.FirstDay;
    if (d >= 0 && d < out.Days) y.Sums[static_cast<std::size_t>(d)] += t.RealizedROI;
    ++y.Trades;
    // Times from a damaged line can be far apart, so the sums stop at the limits of the type
    // instead of overflowing.
    y.HoldMs = saturatingAdd(y.HoldMs, saturatingSub(t.ExitTime, t.EntryTime));
    y.HoldBars = saturatingAdd(y.HoldBars, t.HoldBars);
    y.Sum += t.RealizedROI;
    // A trade of exactly 0 counts in Trades and Sum but is neither a gain nor a loss.
    if (t.RealizedROI > 0) y.Gains += t.RealizedROI;
    if (t.RealizedROI < 0) {
      y.Losses += t.RealizedROI;
      y.Lost = true;
    }
    ++y.Reasons[t.ExitReason];
  }

  std::vector<double> sharpes;
  std::vector<std::vector<double>> defined;
  out.Book.assign(static_cast<std::size_t>(out.Days), 0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    fillRow(in, tallies[k], out.Days, rows[k]);
    for (std::size_t d = 0; d < out.Book.size(); ++d) {
      // The mean of all rows' returns, including rows whose Sharpe ratio is undefined and which
      // the comparison below leaves out.
      out.Book[d] += rows[k].Daily[d] / static_cast<double>(rows.size());
    }
    if (!std::isnan(rows[k].DaySharpe)) {
      sharpes.push_back(rows[k].DaySharpe);
      defined.push_back(rows[k].Daily);
    }
  }
  out.Combinations = static_cast<int64_t>(sharpes.size());
  out.Benchmark = expectedMaxSharpe(sharpes);
  // A second pass, because the benchmark needs the Sharpe ratios of all rows first. PSR is
  // measured against 0 and DSR against that benchmark.
  for (RankRow& row : rows) {
    const DailyFigures f = dailyFigures(row.Daily);
    row.PSR = probabilisticSharpe(f.Sharpe, 0, f.Skewness, f.Kurtosis, out.Days);
    row.DSR = probabilisticSharpe(f.Sharpe, out.Benchmark, f.Skewness, f.Kurtosis, out.Days);
  }
  Overfitting o = backtestOverfitting(defined);
  out.PBO = o.PBO;
  out.MedianLogit = o.MedianLogit;
  out.LossShare = o.LossShare;
  out.Logits = std::move(o.Logits);
  return out;
}

std::vector<double> seriesDrawdowns(const Inputs& in, const Group& g, const TimeFigures& t,
                                    const std::vector<uint32_t>& rowIDs) {
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, double>, std::size_t> at;
  for (std::size_t k = 0; k < rowIDs.size(); ++k) {
    const RowRecord& r = in.Rows[rowIDs[k]];
    // try_emplace keeps the first index, so trades of a repeated row are added up once, under that
    // index.
    at.try_emplace({r.Run, r.InstID, r.Interval, r.Strategy, r.Threshold}, k);
  }
  std::vector<std::vector<double>> sums(rowIDs.size(),
                                        std::vector<double>(static_cast<std::size_t>(t.Days), 0));
  for (const uint32_t i : g.Trades) {
    const TradeRecord& tr = in.Trades[i];
    const auto it = at.find({tr.Run, tr.InstID, tr.Interval, tr.Strategy, tr.Threshold});
    const int64_t d = dayOf(tr.ExitTime) - t.FirstDay;
    if (it != at.end() && d >= 0 && d < t.Days) {
      sums[it->second][static_cast<std::size_t>(d)] += tr.RealizedROI;
    }
  }
  std::vector<double> out;
  for (std::size_t k = 0; k < rowIDs.size(); ++k) {
    // The same row twice (a series in both lists) shares the first one's sums.
    const RowRecord& r = in.Rows[rowIDs[k]];
    const std::size_t first = at.at({r.Run, r.InstID, r.Interval, r.Strategy, r.Threshold});
    std::vector<double> daily = sums[first];
    // Works on a copy, since a repeated row reads the same sums again. There is no division by a
    // series count here, as each row is a single series.
    for (double& x : daily) x /= 100;
    out.push_back(dailyFigures(daily).MaxDrawdown * 100);
  }
  return out;
}

SplitFigures splitFigures(const TimeFigures& t, const std::vector<RankRow>& rows,
                          std::string_view at, int64_t atMs) {
  SplitFigures out;
  out.Asked = true;
  out.At = std::string(at);
  out.Day = dayOf(atMs);
  // Number of days before the split, which itself opens the second part: first day 100, 30 days
  // and a split on day 110 give 10, so days 100 to 109 come before. A split outside the axis
  // leaves one side empty.
  const int64_t cut = std::clamp<int64_t>(out.Day - t.FirstDay, 0, t.Days);
  struct Halves {
    std::size_t Row;
    double Before, After;
  };
  std::vector<Halves> sides;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::vector<double>& d = rows[k].Daily;
    const auto mid = d.begin() + cut;
    sides.push_back({k, dailyFigures(std::span(d.begin(), mid)).Sharpe,
                     dailyFigures(std::span(mid, d.end())).Sharpe});
  }
  // Ranks from the best; a combination without a ratio on a side is not ranked on it.
  const auto rankBy = [&](double Halves::*side) {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < sides.size(); ++k) {
      if (!std::isnan(sides[k].*side)) order.push_back(k);
    }
    // Stable, so equal ratios keep the order of the rows and the ranks come out the same each
    // time.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sides[a].*side > sides[b].*side; });
    // Ranks start at 1; 0 marks a combination without a ratio on this side.
    std::vector<int64_t> rank(sides.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<int64_t>(i + 1);
    return std::pair(order, rank);
  };
  const auto before = rankBy(&Halves::Before);
  const auto after = rankBy(&Halves::After);
  std::vector<double> a, b;
  for (const Halves& s : sides) {
    // The rank correlation needs pairs, so a combination counts only when it has a ratio on both
    // sides.
    if (!std::isnan(s.Before) && !std::isnan(s.After)) {
      a.push_back(s.Before);
      b.push_back(s.After);
    }
  }
  out.Spearman = spearman(a, b);
  // The ten best before the split, or fewer. Their rank after it may be 0 when that side has no
  // ratio.
  for (std::size_t i = 0; i < before.first.size() && i < 10; ++i) {
    const std::size_t k = before.first[i];
    const RankRow& r = rows[sides[k].Row];
    out.Top.push_back({r.Strategy, r.Interval, r.Threshold, before.second[k], after.second[k],
                       annualised(sides[k].Before), annualised(sides[k].After)});
  }
  return out;
}

}  // namespace vantrel
