// report/rank.cpp: the figures of the report, computed once: the ranking of (strategy,
// threshold, interval), failures, best and worst series, and the trade statistics. Every sum runs
// in an order fixed by names, never by reading order, so that the same records give the same
// figures however they were split into files.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "report/internal.h"

namespace vantrel {
namespace {

// The position of a name is its Column value: columnName casts the column to an index and
// columnByName casts the index back. A new column therefore goes at the same place here, in the
// enum and in the list of fillShown. One name too few still compiles and leaves an empty name at
// the end.
constexpr std::array<std::string_view, columnCount> columnNames = {
    "strategy",  "threshold",         "interval",          "series",
    "trades",    "win_rate",          "mean_roi",          "median_roi",
    "total_roi", "mean_max_dd",       "positive_share",    "sharpe",
    "sortino",   "max_drawdown_time", "profit_factor",     "expectancy",
    "exposure",  "mean_hold_bars",    "mean_hold_seconds", "psr",
    "dsr"};

// The exit reasons in the engine's order; others follow by name.
constexpr const auto& reasonOrder = exitReasonNames;

// A label that is not in intervalOrder gets the place one past the last known one, so unknown
// intervals sort after all known ones.
std::size_t intervalPlace(std::string_view label) {
  const auto* it = std::find(intervalOrder.begin(), intervalOrder.end(), label);
  return static_cast<std::size_t>(it - intervalOrder.begin());
}

// Unknown labels all share one place, so the text decides between them; without that step two
// different unknown intervals would count as equal.
bool intervalLess(std::string_view a, std::string_view b) {
  const std::size_t pa = intervalPlace(a), pb = intervalPlace(b);
  if (pa != pb) return pa < pb;
  return a < b;
}

// Gives "?" when the number cannot be encoded, so a threshold that has no text form still yields a
// line instead of failing the report.
std::string thresholdText(double th) {
  const Result<std::string> t = encodeNumber(th);
  return t ? t.value() : "?";
}

// "-" for a figure that is not defined.
std::string figureText(double x, int decimals) {
  return std::isnan(x) ? "-" : formatFixed(x, decimals);
}

double toDouble(int64_t n) { return static_cast<double>(n); }

// Ranks of texts by name, so that records sort by name through their ids.
struct Ranks {
  // Indexed by text id, the value being the place in the sorted order: with id 0 as "b" and id 1
  // as "a", Text is {1, 0}. Comparing two ranks then stands for comparing two strings.
  std::vector<uint32_t> Text;
  std::vector<uint32_t> Interval;  // by the interval order, then by name

  // Each sort yields ids in order, and the loop after it inverts that list, from "which id is at
  // place i" to "which place has this id". The ranks hold only for the table as it is now; a text
  // added later has no entry.
  explicit Ranks(const TextTable& t) : Text(t.size()), Interval(t.size()) {
    std::vector<uint32_t> ids(t.size());
    std::iota(ids.begin(), ids.end(), 0u);
    std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return t[a] < t[b]; });
    for (std::size_t i = 0; i < ids.size(); ++i) Text[ids[i]] = static_cast<uint32_t>(i);
    std::sort(ids.begin(), ids.end(),
              [&](uint32_t a, uint32_t b) { return intervalLess(t[a], t[b]); });
    for (std::size_t i = 0; i < ids.size(); ++i) Interval[ids[i]] = static_cast<uint32_t>(i);
  }
};

// Writes the cells in the order of columnNames. Figures that can lack a value go through
// figureText and show "-", the others straight through formatFixed. The texts are a snapshot, so
// this has to run after the time figures are filled in; a figure changed later would not show.
void fillShown(RankRow& r) {
  r.Shown = {r.Strategy,
             thresholdText(r.Threshold),
             r.Interval,
             std::to_string(r.Series),
             std::to_string(r.Trades),
             formatFixed(r.WinRate, 4),
             formatFixed(r.MeanROI, 2),
             formatFixed(r.MedianROI, 2),
             formatFixed(r.TotalROI, 2),
             formatFixed(r.MeanMaxDrawdown, 2),
             formatFixed(r.PositiveShare, 4),
             figureText(r.Sharpe, 2),
             figureText(r.Sortino, 2),
             figureText(r.MaxDrawdownTime, 2),
             figureText(r.ProfitFactor, 2),
             figureText(r.Expectancy, 2),
             formatFixed(r.Exposure, 4),
             figureText(r.MeanHoldBars, 1),
             figureText(r.MeanHoldSeconds, 0),
             figureText(r.PSR, 4),
             figureText(r.DSR, 4)};
}

// The figure of a column that may be undefined (NaN); nullptr for the others.
const double* figureOf(const RankRow& r, Column c) {
  // The pointer leads into the row itself, so it is valid only while that row stays in place.
  // Whether it is null depends on the column alone, which lets callers test one row's pointer and
  // rely on the other's.
  switch (c) {
    case Column::Sharpe:
      return &r.Sharpe;
    case Column::Sortino:
      return &r.Sortino;
    case Column::MaxDrawdownTime:
      return &r.MaxDrawdownTime;
    case Column::ProfitFactor:
      return &r.ProfitFactor;
    case Column::Expectancy:
      return &r.Expectancy;
    case Column::Exposure:
      return &r.Exposure;
    case Column::MeanHoldBars:
      return &r.MeanHoldBars;
    case Column::MeanHoldSeconds:
      return &r.MeanHoldSeconds;
    case Column::PSR:
      return &r.PSR;
    case Column::DSR:
      return &r.DSR;
    default:
      return nullptr;
  }
}

// -1, 0 or 1 as a comes before, with or after b in column c's natural order: numbers from the
// highest, names from A, intervals in their order.
int compareColumn(const RankRow& a, const RankRow& b, Column c) {
  // Uses only "less than", so a NaN on either side gives 0, as if equal. That is why sortRanking
  // deals with undefined figures before it calls compareColumn. The cases that rank from the
  // highest pass b first; the threshold passes a first and so runs from the lowest.
  const auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (c) {
    case Column::Strategy:
      return cmp(a.Strategy, b.Strategy);
    case Column::Threshold:
      return cmp(a.Threshold, b.Threshold);
    case Column::Interval:
      return intervalLess(a.Interval, b.Interval) ? -1
                                                  : (intervalLess(b.Interval, a.Interval) ? 1 : 0);
    case Column::Series:
      return cmp(b.Series, a.Series);
    case Column::Trades:
      return cmp(b.Trades, a.Trades);
    case Column::WinRate:
      return cmp(b.WinRate, a.WinRate);
    case Column::MeanROI:
      return cmp(b.MeanROI, a.MeanROI);
    case Column::MedianROI:
      return cmp(b.MedianROI, a.MedianROI);
    case Column::TotalROI:
      return cmp(b.TotalROI, a.TotalROI);
    case Column::MeanMaxDrawdown:
      return cmp(b.MeanMaxDrawdown, a.MeanMaxDrawdown);
    case Column::PositiveShare:
      return cmp(b.PositiveShare, a.PositiveShare);
    default:
      break;
  }
  // A figure in time; the caller puts undefined ones last.
  const double *x = figureOf(a, c), *y = figureOf(b, c);
  // Both pointers are followed without a test. Each column that has no case above has one in
  // figureOf, and a new column must be added to one of the two switches or this reads through
  // null.
  return cmp(*y, *x);
}

}  // namespace

// Spreads the values over bins of equal width, bin k covering Low + k * Step up to the next edge.
// For values from -12 to 48 the range is 60, the raw width 2, the step 2 and Low -12, which makes
// floor(60 / 2) + 1 = 31 bins, with 48 alone in reach of the last one.
Histogram histogramOf(const std::vector<double>& xs) {
  Histogram h;
  if (xs.empty()) return h;
  const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  const double range = *hi - *lo;
  // The range is infinite when a value is, or when the difference of two huge values overflows.
  // The steps below would then turn a non-finite number into an index.
  if (!std::isfinite(range)) {  // one bin when the extremes are beyond arithmetic
    h.Low = *lo;
    h.Counts = {static_cast<int64_t>(xs.size())};
    return h;
  }
  // Stays 1 when all values are equal, where a logarithm of the range would be undefined: values
  // of 3.7 give Low 3 and one bin.
  double step = 1;
  if (range > 0) {
    // About 30 bins of a width of 1, 2, 2.5 or 5 times a power of ten.
    const double raw = range / 30;
    // The power of ten at or below the raw width. A raw width of 0.07 gives 0.01, and the loop
    // then tries 0.01, 0.02, 0.025 and 0.05.
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    // Taken when even 5 * mag is too narrow, as for a raw width of 7, which gets a step of 10. The
    // step is thus not below the raw width, which keeps the count near 30 or under.
    step = 10 * mag;
    for (const double m : {1.0, 2.0, 2.5, 5.0}) {
      if (m * mag >= raw) {
        step = m * mag;
        break;
      }
    }
  }
  h.Step = step;
  // Rounds down to a multiple of the step, also below zero, so that the edges are round numbers
  // and the lowest value falls in the first bin.
  h.Low = std::floor(*lo / step) * step;
  // The extra 1 makes room for the highest value when it lies exactly on an edge. The bounds keep
  // at least one bin and limit the allocation if rounding distorts the division.
  const double bins = std::clamp(std::floor((*hi - h.Low) / step) + 1, 1.0, 200.0);
  h.Counts.assign(static_cast<std::size_t>(bins), 0);
  for (const double x : xs) {
    // Rounding in the division can put a value just outside the bins, and the clamp moves it into
    // the nearest one, so the counts add up to the number of values.
    const double k = std::clamp(std::floor((x - h.Low) / step), 0.0, bins - 1);
    ++h.Counts[static_cast<std::size_t>(k)];
  }
  return h;
}

namespace {

// One trade line per trade: a series' trade at several thresholds is one trade, taken at the
// lowest of them.
std::vector<uint32_t> distinctTrades(const Inputs& in, std::vector<uint32_t> ids) {
  // The threshold is left out on purpose: lines that differ only in it are the same trade. The run
  // is part of the key, so equal trades of two runs both stay.
  const auto key = [&](uint32_t i) {
    const TradeRecord& t = in.Trades[i];
    return std::tuple(t.Run, t.InstID, t.Interval, t.Strategy, t.EntryTime, t.ExitTime);
  };
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    const auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    // Within one trade the lowest threshold comes first, and std::unique keeps the first of equal
    // neighbours. A trade listed at thresholds 0.5 and 0.7 is kept as its 0.5 line; the index
    // settles what is still equal.
    return std::tuple(in.Trades[a].Threshold, a) < std::tuple(in.Trades[b].Threshold, b);
  });
  ids.erase(
      std::unique(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return key(a) == key(b); }),
      ids.end());
  return ids;
}

// Lines counts the trade lines as given, Count the trades left after distinctTrades, and
// everything further is computed from the latter. ExitCounts is a table with one row per entry of
// Strategies and one column per entry of ExitReasons, both in the order they have there.
TradeStats tradeStats(const Inputs& in, const Ranks& ranks, const std::vector<uint32_t>& lines) {
  TradeStats s;
  s.Lines = static_cast<int64_t>(lines.size());
  const std::vector<uint32_t> ids = distinctTrades(in, lines);
  s.Count = static_cast<int64_t>(ids.size());
  if (ids.empty()) return s;
  std::vector<uint32_t> strategies, reasons;
  for (const uint32_t i : ids) {
    strategies.push_back(in.Trades[i].Strategy);
    reasons.push_back(in.Trades[i].ExitReason);
  }
  const auto byName = [&](uint32_t a, uint32_t b) { return ranks.Text[a] < ranks.Text[b]; };
  std::sort(strategies.begin(), strategies.end(), byName);
  strategies.erase(std::unique(strategies.begin(), strategies.end()), strategies.end());
  // Reasons missing from reasonOrder share the place past its end, and the name rank in the second
  // half of the pair orders them among themselves.
  const auto reasonPlace = [&](uint32_t id) {
    const auto* it = std::find(reasonOrder.begin(), reasonOrder.end(), in.Texts[id]);
    return std::pair(static_cast<std::size_t>(it - reasonOrder.begin()), ranks.Text[id]);
  };
  std::sort(reasons.begin(), reasons.end(),
            [&](uint32_t a, uint32_t b) { return reasonPlace(a) < reasonPlace(b); });
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  // These lead from a text id to its row or column in ExitCounts. They are built from the same
  // trades that are counted below, so each lookup there finds an existing entry and adds none.
  std::map<uint32_t, std::size_t> strategyAt, reasonAt;
  for (std::size_t k = 0; k < strategies.size(); ++k) {
    strategyAt[strategies[k]] = k;
    s.Strategies.push_back(in.Texts[strategies[k]]);
  }
  for (std::size_t k = 0; k < reasons.size(); ++k) {
    reasonAt[reasons[k]] = k;
    s.ExitReasons.push_back(in.Texts[reasons[k]]);
  }
  s.ExitCounts.assign(strategies.size(), std::vector<int64_t>(reasons.size(), 0));

  std::vector<double> results;
  results.reserve(ids.size());
  for (const uint32_t i : ids) {
    const TradeRecord& t = in.Trades[i];
    ++s.ExitCounts[strategyAt[t.Strategy]][reasonAt[t.ExitReason]];
    results.push_back(t.RealizedROI);
  }
  s.Histogram = histogramOf(results);
  return s;
}

// Result rows in name order: strategy, threshold, interval, instrument, run. Sorted through
// precomputed keys: a million rows sort in a contiguous array.
void sortByName(const Inputs& in, const Ranks& ranks, std::vector<uint32_t>& results) {
  using Key = std::tuple<uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
  // The row index is the last element of the key. It is what is read back after the sort, and it
  // also decides between rows whose names, threshold, run_at and host are all equal.
  std::vector<Key> keyed;
  keyed.reserve(results.size());
  for (const uint32_t i : results) {
    const RowRecord& r = in.Rows[i];
    const RunID& run = in.Runs[r.Run];
    keyed.emplace_back(ranks.Text[r.Strategy], r.Threshold, ranks.Interval[r.Interval],
                       ranks.Text[r.InstID], ranks.Text[run.RunAt], ranks.Text[run.Host], i);
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t k = 0; k < keyed.size(); ++k) results[k] = std::get<6>(keyed[k]);
}

// One ranking row per (strategy, threshold, interval) of results in name order.
std::vector<RankRow> rankingOf(const Inputs& in, const std::vector<uint32_t>& results) {
  // Takes one block of equal neighbours per pass, from i up to j. It relies on the order
  // sortByName made: in unsorted input a combination would be split over several rows. The same
  // order fixes how the floating-point sums are rounded.
  std::vector<RankRow> ranking;
  std::vector<double> rois;
  for (std::size_t i = 0; i < results.size();) {
    const RowRecord& first = in.Rows[results[i]];
    std::size_t j = i;
    RankRow row;
    row.Strategy = in.Texts[first.Strategy];
    row.Threshold = first.Threshold;
    row.Interval = in.Texts[first.Interval];
    double total = 0, drawdown = 0;
    int64_t positive = 0;
    rois.clear();
    for (; j < results.size(); ++j) {
      const RowRecord& r = in.Rows[results[j]];
      if (r.Strategy != first.Strategy || r.Threshold != first.Threshold ||
          r.Interval != first.Interval) {
        break;
      }
      row.Trades = saturatingAdd(row.Trades, r.Metrics.Trades);
      row.Wins = saturatingAdd(row.Wins, r.Metrics.Wins);
      total += r.Metrics.RealizedROI;
      drawdown += r.Metrics.MaxDrawdown;
      if (r.Metrics.RealizedROI > 0) ++positive;
      rois.push_back(r.Metrics.RealizedROI);
    }
    row.Series = static_cast<int64_t>(j - i);
    const double n = toDouble(row.Series);
    // Pooled over all trades, not averaged over series: 1 win of 1 and 1 win of 9 give 2 / 10 =
    // 0.2, not the mean of 1 and 0.11. Without trades it is 0, not undefined.
    row.WinRate = row.Trades > 0 ? toDouble(row.Wins) / toDouble(row.Trades) : 0;
    row.TotalROI = total;
    row.MeanROI = total / n;
    std::sort(rois.begin(), rois.end());
    const std::size_t mid = rois.size() / 2;
    // With an even count the mean of the two middle values: 1, 2, 4, 9 has mid 2 and gives (2 + 4)
    // / 2 = 3. With an odd count mid is the middle value itself.
    row.MedianROI = rois.size() % 2 == 1 ? rois[mid] : (rois[mid - 1] + rois[mid]) / 2;
    row.MeanMaxDrawdown = drawdown / n;
    row.PositiveShare = toDouble(positive) / n;
    ranking.push_back(std::move(row));
    i = j;
  }
  return ranking;
}

// Ordered by the column asked for; a figure that is not defined comes last either way.
void sortRanking(std::vector<RankRow>& ranking, const RankOptions& opts) {
  // The sort is stable and the ranking arrives in name order, so rows with equal figures stay
  // ordered by name, in reverse as well.
  std::stable_sort(ranking.begin(), ranking.end(), [&](const RankRow& a, const RankRow& b) {
    const double *x = figureOf(a, opts.SortBy), *y = figureOf(b, opts.SortBy);
    // Exactly one of the two is undefined, and the defined one goes first. The direction is not
    // consulted here, which is what keeps undefined figures at the end under Reverse too.
    if (x != nullptr && std::isnan(*x) != std::isnan(*y)) return std::isnan(*y);
    // Both are undefined and count as equal, so neither goes before the other.
    if (x != nullptr && std::isnan(*x)) return false;
    const int c = compareColumn(a, b, opts.SortBy);
    // Reversing tests for c > 0 and does not negate c < 0, since a negation would report equal
    // rows as less than each other, which a sort must not be told.
    return opts.Reverse ? c > 0 : c < 0;
  });
}

// Failed series grouped by error text, the most frequent first; examples in name order.
std::vector<FailureGroup> failureGroups(const Inputs& in, const Ranks& ranks,
                                        std::vector<uint32_t> failures) {
  std::vector<FailureGroup> groups;
  // Sorting by instrument and interval comes before the grouping because each group takes its
  // examples in the order the failures are met.
  std::sort(failures.begin(), failures.end(), [&](uint32_t a, uint32_t b) {
    const RowRecord &x = in.Rows[a], &y = in.Rows[b];
    return std::tuple(ranks.Text[x.InstID], ranks.Interval[x.Interval]) <
           std::tuple(ranks.Text[y.InstID], ranks.Interval[y.Interval]);
  });
  std::map<uint32_t, std::size_t> byError;
  for (const uint32_t i : failures) {
    const RowRecord& r = in.Rows[i];
    // groups.size() is read before the push below, so it is the position the new group will get.
    // For an error already seen nothing is inserted and the iterator leads to its group.
    const auto [it, added] = byError.try_emplace(r.Error, groups.size());
    if (added) groups.push_back(FailureGroup{in.Texts[r.Error], 0, {}});
    FailureGroup& f = groups[it->second];
    ++f.Count;
    std::string example = in.Texts[r.InstID] + " " + in.Texts[r.Interval];
    // One instrument and interval can fail under several strategies or thresholds; each of these
    // counts in Count but gives one example only.
    if (f.Examples.size() < 3 &&
        std::find(f.Examples.begin(), f.Examples.end(), example) == f.Examples.end()) {
      f.Examples.push_back(std::move(example));
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const FailureGroup& a, const FailureGroup& b) {
    // The counts are swapped between the sides and the texts are not, so counts fall while texts
    // rise: with 5, 9 and 5 failures for "b", "c" and "a" the order is c, a, b.
    return std::tie(b.Count, a.Error) < std::tie(a.Count, b.Error);
  });
  return groups;
}

// A run of neighbouring thresholds of one series with the same result: positions [First, Last]
// in the series order.
struct Span {
  // Positions in the list made by seriesOrder, not row indices: a row is reached through
  // order[First].
  std::size_t First = 0, Last = 0;
  double Value = 0;  // the realized ROI
};

// Compares exactly, without tolerance, so results that differ only in the last bit stay on
// separate lines.
bool sameResult(const Metrics& a, const Metrics& b) {
  return a.Trades == b.Trades && a.Wins == b.Wins && a.RealizedROI == b.RealizedROI &&
         a.MaxDrawdown == b.MaxDrawdown;
}

// Says nothing about the threshold: rows of one series at different thresholds are meant to match.
bool sameSeries(const RowRecord& a, const RowRecord& b) {
  return a.Run == b.Run && a.InstID == b.InstID && a.Interval == b.Interval &&
         a.Strategy == b.Strategy;
}

// Results ordered by series (strategy, interval, instrument, run), then threshold.
std::vector<uint32_t> seriesOrder(const Inputs& in, const Ranks& ranks,
                                  std::vector<uint32_t> results) {
  // The run index stands before the threshold so that two runs with the same run_at and host do
  // not interleave. spansOf compares neighbours only and needs each series in one piece, with its
  // thresholds rising.
  const auto key = [&](uint32_t i) {
    const RowRecord& r = in.Rows[i];
    const RunID& run = in.Runs[r.Run];
    return std::tuple(ranks.Text[r.Strategy], ranks.Interval[r.Interval], ranks.Text[r.InstID],
                      ranks.Text[run.RunAt], ranks.Text[run.Host], r.Run, r.Threshold);
  };
  std::sort(results.begin(), results.end(),
            [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  return results;
}

// Extends the last span while the series and the result stay the same. Results of 5, 5, 7, 5 at
// four rising thresholds give three spans, positions 0 to 1, 2 and 3: equal results that are not
// adjacent are not joined.
std::vector<Span> spansOf(const Inputs& in, const std::vector<uint32_t>& order) {
  std::vector<Span> spans;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const RowRecord& r = in.Rows[order[k]];
    if (!spans.empty()) {
      const RowRecord& prev = in.Rows[order[spans.back().Last]];
      if (sameSeries(prev, r) && sameResult(prev.Metrics, r.Metrics)) {
        spans.back().Last = k;
        continue;
      }
    }
    spans.push_back(Span{k, k, r.Metrics.RealizedROI});
  }
  return spans;
}

// The first ten spans in the given order, each series once.
std::vector<const Span*> listed(const Inputs& in, const std::vector<uint32_t>& order,
                                const std::vector<Span>& spans, bool best) {
  // Holds pointers into spans, as does the returned list, so the caller must keep that vector
  // alive and unchanged while it uses them.
  std::vector<const Span*> sorted;
  sorted.reserve(spans.size());
  for (const Span& sp : spans) sorted.push_back(&sp);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Span* a, const Span* b) {
    return best ? a->Value > b->Value : a->Value < b->Value;
  });
  std::vector<const Span*> out;
  for (const Span* sp : sorted) {
    if (out.size() == 10) break;
    const RowRecord& r = in.Rows[order[sp->First]];
    // A series can have several spans. As the list is already sorted, the first one met is its
    // best, or for the worst list its worst, and later ones are passed over.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Span* o) {
      return sameSeries(in.Rows[order[o->First]], r);
    });
    if (!seen) out.push_back(sp);
  }
  return out;
}

// The ten best and ten worst series; thresholds of one series next to each other with the same
// result make one line. Equal results keep the series order, so that the lists do not depend on
// reading order.
void bestAndWorst(const Inputs& in, const Ranks& ranks, const Group& g,
                  const std::vector<uint32_t>& results, Section& sec) {
  // front() is called only inside the test, which does not run for an empty list, so a section
  // without results is fine here.
  const bool manyRuns = std::any_of(results.begin(), results.end(), [&](uint32_t i) {
    return in.Rows[i].Run != in.Rows[results.front()].Run;
  });
  const std::vector<uint32_t> order = seriesOrder(in, ranks, results);
  const std::vector<Span> spans = spansOf(in, order);
  const auto line = [&](const Span& sp) {
    const RowRecord& r = in.Rows[order[sp.First]];
    const double last = in.Rows[order[sp.Last]].Threshold;
    SeriesLine s;
    s.InstID = in.Texts[r.InstID];
    s.Interval = in.Texts[r.Interval];
    s.Strategy = in.Texts[r.Strategy];
    s.Threshold = thresholdText(r.Threshold);
    // A span of several thresholds is shown as a range, such as 0.1 to 0.3 joined by a dash. The
    // figures come from its first row; sameResult made sure that the others have the same ones.
    if (sp.Last != sp.First) s.Threshold += "\u2013" + thresholdText(last);
    if (manyRuns) s.Run = in.runName(r.Run);
    s.Trades = r.Metrics.Trades;
    s.WinRate = formatFixed(r.Metrics.WinRate, 4);
    s.RealizedROI = formatFixed(r.Metrics.RealizedROI, 2);
    s.MaxDrawdown = formatFixed(r.Metrics.MaxDrawdown, 2);
    s.Value = r.Metrics.RealizedROI;
    return s;
  };
  // Holds the row of each best line, then of each worst line, in the order they are pushed. The
  // loop at the end relies on this: with 10 best lines, position 12 belongs to Worst[2].
  std::vector<uint32_t> firsts;
  for (const Span* sp : listed(in, order, spans, true)) {
    sec.Best.push_back(line(*sp));
    firsts.push_back(order[sp->First]);
  }
  for (const Span* sp : listed(in, order, spans, false)) {
    sec.Worst.push_back(line(*sp));
    firsts.push_back(order[sp->First]);
  }
  // Reads sec.Time, so the time figures of the section must be filled in before bestAndWorst is
  // called.
  const std::vector<double> drawdowns = seriesDrawdowns(in, g, sec.Time, firsts);
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    SeriesLine& l = k < sec.Best.size() ? sec.Best[k] : sec.Worst[k - sec.Best.size()];
    l.MaxDrawdownTime = formatFixed(drawdowns[k], 2);
  }
}

// "run A" for a run ranked apart, "3 runs: A, B, C" for a group, "" when all are one section.
std::string sectionTitle(const Inputs& in, const Selection& sel, const Group& g) {
  // This also covers the single group without members that a selection of no runs has.
  if (sel.Groups.size() < 2 && !g.OneRun) return "";
  if (g.Members.size() == 1) return in.runName(g.Members.front());
  std::string t = std::to_string(g.Members.size()) + " runs: ";
  for (std::size_t k = 0; k < g.Members.size(); ++k) {
    t += (k > 0 ? ", " : "") + in.runName(g.Members[k]);
  }
  return t;
}

// The order of steps matters. The results are sorted by name before rankingOf, which needs equal
// combinations side by side; the time figures come before the drawdowns, the split and the shown
// texts that use them. sortRanking comes after these, so timeFigures and splitFigures both see the
// ranking in name order.
Section buildSection(const Inputs& in, const Ranks& ranks, const Selection& sel, const Group& g,
                     const RankOptions& opts) {
  Section sec;
  sec.Title = sectionTitle(in, sel, g);
  std::vector<uint32_t> results, failures;
  // Text id 0 in Error marks a row without an error. Failed rows go only into the counts and
  // failure groups and take no part in the ranking.
  for (const uint32_t i : g.Rows) (in.Rows[i].Error == 0 ? results : failures).push_back(i);
  sec.ResultRows = static_cast<int64_t>(results.size());
  sec.FailedSeries = static_cast<int64_t>(failures.size());
  sortByName(in, ranks, results);
  sec.Ranking = rankingOf(in, results);
  // The group's Run is its first member in time order, and its settings stand for the whole group.
  sec.Time = timeFigures(in, g, runSettings(in, g.Run), sec.Ranking);
  bestAndWorst(in, ranks, g, results, sec);
  if (!opts.Split.empty()) {
    sec.Split = splitFigures(sec.Time, sec.Ranking, opts.Split, opts.SplitAt);
  }
  for (RankRow& row : sec.Ranking) fillShown(row);
  sortRanking(sec.Ranking, opts);
  sec.Failures = failureGroups(in, ranks, std::move(failures));
  sec.Trades = tradeStats(in, ranks, g.Trades);
  return sec;
}

// The shards, as "0/3, 1/3", and the symbol count from a run's manifest or summaries; without
// either, how many instruments its rows name.
void shardsAndSymbols(const Inputs& in, uint32_t run, RunHeader& h) {
  // A negative index means that the run has no manifest. A manifest wins over summaries, and rows
  // are counted only when there is neither.
  const int64_t m = in.Runs[run].Manifest;
  if (m >= 0) {
    const Manifest& man = in.Manifests[static_cast<std::size_t>(m)].Manifest;
    h.Shards = std::to_string(man.Shard) + "/" + std::to_string(man.Shards);
    h.Symbols = std::to_string(man.Symbols);
    return;
  }
  std::vector<const Summary*> sums;
  for (const SummaryRecord& s : in.Summaries) {
    if (s.Run == run) sums.push_back(&s.Summary);
  }
  // Puts the shards in number order, so the text does not depend on which summary was read first.
  std::sort(sums.begin(), sums.end(), [](const Summary* a, const Summary* b) {
    return std::tie(a->Shard, a->Shards) < std::tie(b->Shard, b->Shards);
  });
  int64_t symbols = 0;
  for (const Summary* s : sums) {
    h.Shards +=
        (h.Shards.empty() ? "" : ", ") + std::to_string(s->Shard) + "/" + std::to_string(s->Shards);
    symbols = saturatingAdd(symbols, s->Symbols);
  }
  if (!sums.empty()) {
    h.Symbols = std::to_string(symbols);
    return;
  }
  // A set, since an instrument has a row for each strategy, threshold and interval it was run with
  // but is one symbol.
  std::set<uint32_t> insts;
  for (const RowRecord& r : in.Rows) {
    if (r.Run == run) insts.insert(r.InstID);
  }
  h.Shards = "not recorded";
  h.Symbols = std::to_string(insts.size()) + " in its rows";
}

// Fills in what is known of the run itself. TradesRead, Kept and the counts of kept rows, failures
// and trades are left for buildReport to add.
RunHeader headerOf(const Inputs& in, uint32_t run, int64_t rowsRead, int64_t tradesRead) {
  RunHeader h;
  const RunID& r = in.Runs[run];
  h.Name = in.runName(run);
  h.RunAt = in.Texts[r.RunAt];
  h.Host = in.Texts[r.Host];
  h.Label = r.Label;
  if (r.Manifest >= 0) h.RunID = in.Manifests[static_cast<std::size_t>(r.Manifest)].Manifest.RunID;
  for (const uint32_t f : r.Files) h.Files.push_back(in.Files[f]);
  h.Settings = runSettings(in, run);
  h.RowsRead = rowsRead;
  h.State = runState(in, run, rowsRead, tradesRead);
  shardsAndSymbols(in, run, h);
  return h;
}

}  // namespace

std::string_view columnName(Column c) { return columnNames[static_cast<std::size_t>(c)]; }

// Matches the exact spelling, upper and lower case included; the error lists the accepted names.
Result<Column> columnByName(std::string_view name) {
  for (std::size_t i = 0; i < columnNames.size(); ++i) {
    if (columnNames[i] == name) return static_cast<Column>(i);
  }
  std::string all;
  for (const std::string_view n : columnNames) {
    all += all.empty() ? "" : ", ";
    all += n;
  }
  // A string_view need not end in a zero byte, so its length is passed along with the pointer.
  return errorf("unknown column %.*s (one of %s)", static_cast<int>(name.size()), name.data(),
                all.c_str());
}

// Rounds on the decimal digits instead of the binary value: it writes x in scientific form, takes
// the digits apart, pads them, rounds at the wanted place and puts the point back. decimals must
// not be negative. Infinities and NaN leave early, as they have no digits to work on.
std::string formatFixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest digits that read back as x, as "d.ddde+XX": what x looks like in print, so
  // 2.675 rounds up as it reads, whatever the binary value just below it.
  char sci[40];
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  if (r.ec != std::errc{}) return "?";
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is stepped over while a minus is
  // left for it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // Lay the digits out around the point: intLen of them before it, at least decimals + 1 after.
  long intLen = exp + 1;
  // The number is below 1 and needs zeros in front. For 0.05 the digits are "5" and exp is -2, so
  // intLen is -1; two zeros make "005", read as 0 before the point and 05 after it.
  if (intLen <= 0) {
    digits.insert(0, static_cast<std::size_t>(1 - intLen), '0');
    intLen = 1;
  }
  const auto keep = static_cast<std::size_t>(intLen) + static_cast<std::size_t>(decimals);
  // Pads so that digits[keep], the first digit to be dropped, exists. It alone decides the
  // rounding.
  if (digits.size() < keep + 1) digits.resize(keep + 1, '0');
  const bool up = digits[keep] >= '5';  // halves away from zero
  digits.resize(keep);
  if (up) {
    std::size_t i = keep;
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // Every kept digit was a 9 and is now 0, so the carry needs a new place in front: 9.996 at two
    // decimals goes from "999" to "000" to "1000", and intLen 2 makes it 10.00. Without the step
    // in intLen it would read 1.000.
    if (i == 0) {
      digits.insert(digits.begin(), '1');
      ++intLen;
    } else {
      ++digits[i - 1];
    }
  }
  std::string out = digits.substr(0, static_cast<std::size_t>(intLen));
  // The bound leaves at least one digit, so a whole part of zero stays "0" and does not vanish.
  out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  if (decimals > 0) out += "." + digits.substr(static_cast<std::size_t>(intLen));
  // Tests the rounded digits, so -0.001 at two decimals gives 0.00 and not -0.00.
  if (negative && digits.find_first_not_of('0') != std::string::npos) out.insert(0, "-");
  return out;
}

// Builds the run headers first, then the sections, then the totals from the headers. The selection
// must have been made from the same inputs, since its run, row and trade numbers are used as
// indices into them.
Report buildReport(const Inputs& in, const Selection& sel, const RankOptions& opts) {
  Report rep;
  rep.Files = in.Files;
  rep.Options = opts;
  const Ranks ranks(in.Texts);
  // Counted ahead of the headers because headerOf needs both numbers to tell the run's state.
  std::vector<int64_t> rowsRead(in.Runs.size(), 0), tradesRead(in.Runs.size(), 0);
  for (const RowRecord& row : in.Rows) ++rowsRead[row.Run];
  for (const TradeRecord& t : in.Trades) ++tradesRead[t.Run];
  // Leads from a run's index in the inputs to its place in rep.Runs, which follows the order of
  // AllRuns. AllRuns has to name every run that has records, or the lookups below would use
  // SIZE_MAX as an index.
  std::vector<std::size_t> at(in.Runs.size(), SIZE_MAX);
  for (const uint32_t r : sel.AllRuns) {
    at[r] = rep.Runs.size();
    rep.Runs.push_back(headerOf(in, r, rowsRead[r], tradesRead[r]));
  }
  for (const uint32_t r : sel.Runs) rep.Runs[at[r]].Kept = true;
  for (const TradeRecord& t : in.Trades) ++rep.Runs[at[t.Run]].TradesRead;
  for (const Group& g : sel.Groups) {
    Section sec = buildSection(in, ranks, sel, g, opts);
    // A run ranked on its own is not taken for a whole sharded run.
    if (!g.OneRun) findMissingShards(in, g.Members, sec);
    // Stores places in rep.Runs, not the run indices of the inputs.
    for (const uint32_t r : g.Members) sec.Runs.push_back(at[r]);
    rep.Sections.push_back(std::move(sec));
    for (const uint32_t i : g.Rows) {
      RunHeader& h = rep.Runs[at[in.Rows[i].Run]];
      ++h.Rows;
      // A failed row counts in both Rows and Failed, so the successful ones are the difference.
      if (in.Rows[i].Error != 0) ++h.Failed;
    }
    for (const uint32_t i : g.Trades) ++rep.Runs[at[in.Trades[i].Run]].Trades;
  }
  for (const RunHeader& h : rep.Runs) {
    rep.RunsKept += h.Kept ? 1 : 0;
    rep.RowsRead += h.RowsRead;
    rep.RowsKept += h.Rows;
    rep.TradesRead += h.TradesRead;
    rep.TradesKept += h.Trades;
  }
  return rep;
}

std::string_view completenessText(Completeness c) {
  switch (c) {
    case Completeness::Complete:
      return "complete";
    case Completeness::Interrupted:
      return "interrupted";
    case Completeness::Unknown:
      break;
  }
  return "completeness unknown";
}

// The cases go from the most to the least specific. With only an end the start is told by the
// number of days, as in "30 days to" that end; the candle mode matters only when neither end is
// set.
std::string windowText(const RecordedSettings& s) {
  if (!s.Known) return "not recorded";
  if (!s.From.empty() && !s.To.empty()) return "from " + s.From + " to " + s.To;
  if (!s.From.empty()) return "from " + s.From + " to the newest candle";
  if (!s.To.empty()) return std::to_string(s.HistoryDays) + " days to " + s.To;
  if (s.CandleMode == "history") return "last " + std::to_string(s.HistoryDays) + " days";
  return "newest page";
}

std::string settingsText(const RecordedSettings& s) {
  // Comes first because the other fields say nothing about the run when its settings are not
  // known; printing them would pass defaults off as recorded values.
  if (!s.Known) return "settings not recorded (no manifest or summary read)";
  std::string t = "fee " + thresholdText(s.FeeBps) + " bps, slippage " +
                  thresholdText(s.SlippageBps) + " bps, " + s.CandleMode + " candles, " +
                  windowText(s);
  if (s.Funding) t += ", funding";
  if (s.Offline == 1) t += ", offline";
  if (!s.Store.empty()) t += ", store " + s.Store;
  return t;
}

}  // namespace vantrel
