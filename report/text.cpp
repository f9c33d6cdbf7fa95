// report/text.cpp: the report on standard output: per section, the ranking as a fixed-width
// table and the failed series grouped by error text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/internal.h"
#include "report/stats.h"

namespace vantrel {

// Text must pass through here before it enters a Table, not after: column widths are measured on
// the cells as given, and escaping may change their length.
std::string forTerminal(std::string_view s, bool keepLineFeeds) {
  return escapeBytes(s, {.KeepLineFeeds = keepLineFeeds});
}

namespace {

// Characters, not bytes, for the column widths.
std::size_t width(std::string_view s) {
  // Skips UTF-8 continuation bytes, whose top two bits are 10, so a two-byte letter such as é
  // counts as one. A character that a terminal draws two cells wide still counts as one.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Right needs an entry for each column of Head, and no row may have more cells than Head, because
// render indexes the widths and Right by the cell's position. A shorter row is fine.
struct Table {
  std::vector<std::string> Head;
  std::vector<bool> Right;  // numbers are aligned to the right
  std::vector<std::vector<std::string>> Rows;

  // Goes over the cells twice, since no line can be padded before the widest cell of each column
  // is known.
  std::string render() const {
    std::vector<std::size_t> w(Head.size(), 0);
    for (std::size_t c = 0; c < Head.size(); ++c) w[c] = width(Head[c]);
    for (const auto& row : Rows) {
      for (std::size_t c = 0; c < row.size(); ++c) w[c] = std::max(w[c], width(row[c]));
    }
    std::string out;
    const auto emit = [&](const std::vector<std::string>& cells) {
      std::string line;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        // Cannot wrap below 0: w[c] is the maximum over the heading and all rows, this cell
        // included.
        const std::string pad(w[c] - width(cells[c]), ' ');
        if (c > 0) line += "  ";
        // A last column aligned to the left gets no padding, so lines do not end in blanks.
        line += Right[c] ? pad + cells[c] : cells[c] + (c + 1 < cells.size() ? pad : "");
      }
      out += line + "\n";
    };
    emit(Head);
    for (const auto& row : Rows) emit(row);
    return out;
  }
};

}  // namespace

// Only words the order and sorts nothing, so it has to be kept in step with the sort. Names and
// settings start from the low end unless reversed; the other columns start with the highest
// figure.
std::string rankingOrderText(const RankOptions& o) {
  std::string s = "by " + std::string(columnName(o.SortBy)) + ", ";
  switch (o.SortBy) {
    case Column::Strategy:
      return s + (o.Reverse ? "Z to A" : "A to Z");
    case Column::Threshold:
      return s + (o.Reverse ? "highest first" : "lowest first");
    case Column::Interval:
      return s + (o.Reverse ? "longest first" : "shortest first");
    default:
      return s + (o.Reverse ? "lowest first" : "highest first");
  }
}

std::size_t rankingRowsShown(const Section& s, const RankOptions& o) {
  const auto n = s.Ranking.size();
  // A Top of 0 or less means no limit. The sign is tested before the cast, which would turn a
  // negative value into a huge one. Top = 10 with 4 rows shows 4.
  return o.Top > 0 && static_cast<uint64_t>(o.Top) < n ? static_cast<std::size_t>(o.Top) : n;
}

namespace {

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// What was read and what was kept, then one line per run: its state and its settings.
std::string headerText(const Report& r) {
  // The totals read come first and those kept after them, so that a reader can see how much was
  // dropped.
  std::string out = "read " + plural(static_cast<int64_t>(r.Runs.size()), "run", "runs") +
                    " from " + plural(static_cast<int64_t>(r.Files.size()), "file", "files") +
                    " (" + plural(r.RowsRead, "row", "rows") + ", " +
                    plural(r.TradesRead, "trade line", "trade lines") + "); kept " +
                    plural(r.RunsKept, "run", "runs") + " (" + plural(r.RowsKept, "row", "rows") +
                    ", " + plural(r.TradesKept, "trade line", "trade lines") + ")\n";
  for (const RunHeader& h : r.Runs) {
    out += "  " + forTerminal(h.Name) + ": " + std::string(completenessText(h.State.Completeness));
    // The reason is given only for a run that is not complete.
    if (h.State.Completeness != Completeness::Complete)
      out += " (" + forTerminal(h.State.Why) + ")";
    out += "; " + forTerminal(settingsText(h.Settings));
    if (!h.Kept) out += "; not in the report (its records were dropped)";
    out += "\n";
  }
  return out;
}

// The ranking's columns on a terminal: what fits 120 characters; -json has them all.
constexpr Column textColumns[] = {Column::Strategy, Column::Threshold, Column::Interval,
                                  Column::Series,   Column::Trades,    Column::TotalROI,
                                  Column::Sharpe,   Column::Sortino,   Column::ProfitFactor,
                                  Column::PSR,      Column::DSR};

// For running text, where an undefined figure is spelled out; figureOr serves table cells with a
// dash and a fixed two decimals.
std::string figure(double x, int decimals) {
  return std::isnan(x) ? "not defined" : formatFixed(x, decimals);
}

std::string figureOr(double x) { return std::isnan(x) ? "-" : formatFixed(x, 2); }

std::string formatNumber(double x) {
  const Result<std::string> t = encodeNumber(x);
  // A number that cannot be encoded becomes a question mark, so that one bad cell does not cost
  // the whole report.
  return t ? t.value() : "?";
}

// Starts with a line feed because the table before it ends with just one; together they make the
// blank line between.
std::string timeText(const TimeFigures& t) {
  std::string out = "\n" + plural(t.Days, "day", "days") + "; " +
                    plural(t.Combinations, "combination", "combinations") + " with a Sharpe ratio";
  // The benchmark is held per day and becomes a yearly ratio only here. Without one the sentence
  // ends after the count.
  if (!std::isnan(t.Benchmark)) {
    out += ", the best of which reaches " + formatFixed(annualised(t.Benchmark), 2) +
           " a year by luck alone";
  }
  out += "\nprobability of backtest overfitting: " + figure(t.PBO, 4);
  // Without a probability, the reason takes the place of the median logit and the loss share.
  if (std::isnan(t.PBO)) {
    out += " (it needs 32 days and 2 combinations)";
  } else {
    out += ", median logit " + figure(t.MedianLogit, 4) + ", loss share out of sample " +
           figure(t.LossShare, 4);
  }
  for (const TimeFigures::Hold& h : t.BuyAndHold) {
    // Daily returns are fractions and are added, not compounded: 0.01 and 0.02 print as a total of
    // 3 percent.
    double sum = 0;
    for (const double r : h.Daily) sum += r;
    out += "\nbuy and hold " + forTerminal(h.Interval) + ": total " + signedPercent(sum * 100) +
           " % over " + plural(h.Series, "series", "series");
  }
  return out + "\n";
}

std::string splitText(const SplitFigures& s) {
  std::string out = "\nsplit at " + forTerminal(s.At) +
                    ": the first ten by Sharpe ratio before it, and from it on\nSpearman's rank " +
                    "correlation of the two rankings: " + figure(s.Spearman, 4) + "\n";
  // Filled by position as Head, Right and Rows: a column added here needs its alignment flag and a
  // cell in each row below.
  Table t{{"rank", "strategy", "threshold", "interval", "sharpe", "rank_after", "sharpe_after"},
          {true, false, true, false, true, true, true},
          {}};
  for (const SplitRow& r : s.Top) {
    // Ranks count from 1, so a RankAfter of 0 means there is none and prints as a dash.
    t.Rows.push_back({std::to_string(r.RankBefore), forTerminal(r.Strategy),
                      formatNumber(r.Threshold), forTerminal(r.Interval), figureOr(r.SharpeBefore),
                      r.RankAfter > 0 ? std::to_string(r.RankAfter) : "-",
                      figureOr(r.SharpeAfter)});
  }
  return out + t.render();
}

}  // namespace

std::string renderText(const Report& r) {
  if (r.Sections.empty() || r.Runs.empty()) return "no records read\n";
  std::string out = headerText(r);
  for (std::size_t k = 0; k < r.Sections.size(); ++k) {
    const Section& sec = r.Sections[k];
    out += "\n";
    if (!sec.Title.empty()) {
      // The title of a section over several runs stands as it is; otherwise it is marked as a
      // run's.
      out += (sec.Runs.size() > 1 ? "" : "run ") + forTerminal(sec.Title) + "\n";
      // Runs holds indices into the report's runs. The first run's settings are printed for the
      // whole section.
      if (!sec.Runs.empty()) out += forTerminal(settingsText(r.Runs[sec.Runs[0]].Settings)) + "\n";
    }
    if (!sec.MissingShards.empty()) out += missingShardsText(sec) + "\n";
    // Without a ranking there is no table, time or split part either, but the failed series below
    // are still listed, as they may be all there is to show.
    if (sec.Ranking.empty()) {
      out += "no result rows\n";
    } else {
      const std::size_t shown = rankingRowsShown(sec, r.Options);
      out += std::to_string(sec.ResultRows) + " result rows in " +
             std::to_string(sec.Ranking.size()) +
             " combinations of strategy, threshold and interval, ranked " +
             rankingOrderText(r.Options);
      if (shown < sec.Ranking.size()) out += "; the first " + std::to_string(shown);
      out += "\n";
      Table t;
      t.Head.push_back("rank");
      t.Right.push_back(true);
      // Heading and alignment are added in the same loop, and the cells below follow the same
      // column list, so the three cannot drift apart.
      for (const Column c : textColumns) {
        t.Head.emplace_back(columnName(c));
        t.Right.push_back(c != Column::Strategy && c != Column::Interval);
      }
      for (std::size_t i = 0; i < shown; ++i) {
        std::vector<std::string> cells{std::to_string(i + 1)};
        for (const Column c : textColumns) {
          // Shown is indexed by the column's enum value, not by its place in textColumns, which
          // holds only a selection.
          cells.push_back(forTerminal(sec.Ranking[i].Shown[static_cast<std::size_t>(c)]));
        }
        t.Rows.push_back(std::move(cells));
      }
      out += t.render();
      out += timeText(sec.Time);
      if (sec.Split.Asked) out += splitText(sec.Split);
    }
    out += "\nfailed series: " + std::to_string(sec.FailedSeries) + "\n";
    if (!sec.Failures.empty()) {
      Table t{{"count", "error", "examples"}, {true, false, false}, {}};
      for (const FailureGroup& f : sec.Failures) {
        std::string examples;
        for (const std::string& e : f.Examples) {
          examples += (examples.empty() ? "" : ", ") + forTerminal(e);
        }
        // The dots tell that the group has more failures than examples: a count of 5 with 3
        // examples gets them, a count of 3 does not.
        if (static_cast<std::size_t>(f.Count) > f.Examples.size()) examples += ", ...";
        t.Rows.push_back({std::to_string(f.Count), forTerminal(f.Error), examples});
      }
      out += t.render();
    }
  }
  return out;
}

}  // namespace vantrel
