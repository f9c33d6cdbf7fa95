// report/internal.h: what only report/ and its tests use: reading result, trade and summary
// files, keeping their runs apart, ranking (strategy, threshold, interval) and rendering the
// ranking as a text table and as one self-contained HTML page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/catalogue.h"
#include "core/core.h"
#include "records/records.h"
#include "report/decode.h"
#include "report/report.h"

namespace vantrel {

class CandleStore;

// Every text read from the input, kept once; records refer to texts by id. Id 0 is "".
class TextTable {
 public:
  TextTable();
  uint32_t id(std::string_view s);
  const std::string& operator[](uint32_t id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;  // a deque never moves its elements, so the keys stay valid
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// Where a record was read: Inputs::Files[File], line Line (from 1).
struct Origin {
  uint32_t File = 0;
  uint64_t Line = 0;
};

// A run is one vantrel process. With a manifest read, its run id tells it; without, the run time
// and host name its records carry, and when two files of one (run time, host) hold different
// lines for one combination (runs started in the same second), the file.
struct RunID {
  uint32_t RunAt = 0;
  uint32_t Host = 0;
  int64_t Manifest = -1;        // into Inputs::Manifests
  std::string Label;            // a file name, when other runs share run time and host
  std::vector<uint32_t> Files;  // into Inputs::Files, in reading order
  std::vector<Origin> CutEnds;  // cut last lines taken as the end of this unfinished run
};

// The records of one file with one (run time, host): the unit that runs are made of.
struct Source {
  uint32_t File = 0;
  uint32_t RunAt = 0;
  uint32_t Host = 0;
};

// A result or failure row, with what the report needs of it.
struct RowRecord {
  uint32_t Run = 0;
  uint32_t Source = 0;
  uint32_t InstID = 0;
  uint32_t Interval = 0;
  uint32_t Strategy = 0;
  uint32_t Error = 0;
  double Threshold = 0;
  int64_t Candles = 0;
  vantrel::Metrics Metrics;
  uint64_t LineHash = 0;  // tells an exact copy of a line from a different line
  vantrel::Origin Origin;
};

struct TradeRecord {
  uint32_t Run = 0;
  uint32_t Source = 0;
  uint32_t InstID = 0;
  uint32_t Interval = 0;
  uint32_t Strategy = 0;
  uint32_t ExitReason = 0;
  double Threshold = 0;
  int64_t EntryTime = 0;
  int64_t ExitTime = 0;
  int64_t EntryIndex = 0;
  int64_t HoldBars = 0;
  double RealizedROI = 0;
  uint64_t LineHash = 0;
  vantrel::Origin Origin;
};

struct SummaryRecord {
  uint32_t Run = 0;
  uint32_t Source = 0;
  vantrel::Summary Summary;
  uint64_t TextHash = 0;
  vantrel::Origin Origin;
};

struct ManifestRecord {
  vantrel::Manifest Manifest;
  vantrel::Origin Origin;
};

// Everything read, in reading order.
struct Inputs {
  std::vector<std::string> Files;  // the names used in messages: as given, or directory/name
  TextTable Texts;
  std::vector<Source> Sources;
  std::vector<RunID> Runs;
  std::vector<ManifestRecord> Manifests;
  std::vector<RowRecord> Rows;
  std::vector<TradeRecord> Trades;
  std::vector<SummaryRecord> Summaries;
  // One per line skipped under -skip-bad, "file:line: reason", in reading order.
  std::vector<std::string> Warnings;
  // Last lines without their line feed that do not read as a record, until settleCutLines.
  struct CutLine {
    Origin At;
    std::string Why;
  };
  std::vector<CutLine> CutLines;
  // What the report took as it came and says so, "file:line: what".
  std::vector<std::string> Notes;

  // The source of records of file with this run time and host; until resolveRuns, its run is
  // the one of (runAt, host).
  uint32_t sourceOf(uint32_t file, std::string_view runAt, std::string_view host);
  uint32_t runOf(std::string_view runAt, std::string_view host);
  // "results.jsonl:17"
  std::string where(const vantrel::Origin& o) const;
  // "2026-01-02T03:04:05Z on host", or "... on an unnamed host", then " (label)" if any.
  std::string runName(uint32_t run) const;
  void clearRuns();

 private:
  std::unordered_map<uint64_t, uint32_t> runIndex_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> sourceIndex_;
};

// Reads one input: a file, a directory (its *.jsonl files, run manifests *.run.json and run
// summaries *.json, by name) or "-" (in). A file holding one line with "run_id" is a manifest. Each
// line is a result row or a trade line; a file holding one indented object is a run summary.
// Without skipBad the first bad line or unreadable file is the error ("results.jsonl:17: ...");
// with it, each becomes a warning and reading goes on.
Result<void> readPath(Inputs& into, const std::string& path, std::istream& in, bool skipBad);
// The same for text already in memory, named name in messages.
Result<void> readText(Inputs& into, const std::string& name, std::string_view text, bool skipBad);
// True when output, a file name as a manifest or summary records it, names the file at path:
// by its last part, as written or as records carry it (bytes that are not UTF-8 as U+FFFD).
bool namesFile(std::string_view output, std::string_view path);
// Reads the run manifests beside files read by name (*.run.json in their folders) that name one
// of those files; the others, and those that cannot be read, are left alone.
void readManifestsBeside(Inputs& into, const std::vector<std::string>& paths);
// Tells the runs apart (see RunID) and sets the run of every record and summary.
void resolveRuns(Inputs& in);
// After resolveRuns: a cut last line of a file whose run's manifest still says "running" is
// where that run (killed, or still going) got to, and a note says so; any other is a bad line
// (the error without skipBad, a warning with it).
Result<void> settleCutLines(Inputs& in, bool skipBad);
// A run's settings: from its manifest, else from its summaries; Known is false without either.
struct RecordedSettings {
  bool Known = false;
  double FeeBps = 0, SlippageBps = 0;
  std::string CandleMode, From, To, Store;  // From and To only when the run had a window
  int64_t HistoryDays = 0;
  std::vector<std::string> Intervals, Strategies;  // from a manifest only
  int Offline = -1;                                // 0 or 1; -1 when not known
  // Trades booked their funding: the manifest's "funding" (absent in older ones: off); from
  // summaries alone, a funding_roi_pct in one of them.
  bool Funding = false;
};
RecordedSettings runSettings(const Inputs& in, uint32_t run);

enum class Completeness { Complete, Interrupted, Unknown };
struct RunStatus {
  vantrel::Completeness Completeness = Completeness::Unknown;
  std::string Why;  // what tells it
};
// Complete: its manifest says so, or its summaries are unmarked, and the rows and trade lines
// read are as many as counted. Interrupted: a summary marked interrupted (whatever the
// manifest says), a file that stopped taking lines, a manifest "interrupted", "failed" or still
// "running", more rows than counted, or fewer rows or trade lines than counted in files that
// were read. Unknown: neither manifest nor summary was read.
RunStatus runState(const Inputs& in, uint32_t run, int64_t rowsRead, int64_t tradesRead);

// A second line with the key of an earlier one from the same run (combination, or trade by its
// entry index) is bad: an exact copy is a duplicate, anything else a conflict. Without skipBad
// the first such line is the error; with it the later lines are dropped with a warning.
Result<void> removeDuplicates(Inputs& in, bool skipBad);

// Which runs to take when a combination (instrument, interval, strategy, threshold) appears in
// more than one run.
struct RunChoice {
  std::vector<std::string> RunAts;  // -run: only these runs, by run_at; empty for all
  bool Latest = false;              // -latest: each combination from its latest run
  bool ByRun = false;               // -by-run: every run ranked on its own, even shards
};

// The records that make up one ranking: all selected runs, or one run under -by-run.
struct Group {
  bool OneRun = false;                 // one run ranked apart from others
  uint32_t Run = 0;                    // the first of Members
  std::vector<uint32_t> Members;       // the runs merged in this group, in time order
  std::vector<uint32_t> Rows, Trades;  // indexes into Inputs, in reading order
};

struct Selection {
  std::vector<uint32_t> Runs;     // every run taken, ordered by run time, then host
  std::vector<uint32_t> AllRuns;  // every run read, in the same order
  std::vector<Group> Groups;
};

// Runs that share a combination, or whose settings differ, are ranked apart: each group merges
// runs of one setting without a combination in common. Fails, listing the runs, only when
// -latest cannot tell which of two runs is the latest.
Result<Selection> selectRuns(const Inputs& in, const RunChoice& choice);

// The ranking's columns, in table order.
enum class Column {
  Strategy,
  Threshold,
  Interval,
  Series,
  Trades,
  WinRate,
  MeanROI,
  MedianROI,
  TotalROI,
  MeanMaxDrawdown,
  PositiveShare,
  Sharpe,
  Sortino,
  MaxDrawdownTime,
  ProfitFactor,
  Expectancy,
  Exposure,
  MeanHoldBars,
  MeanHoldSeconds,
  PSR,
  DSR,
};
inline constexpr std::size_t columnCount = 21;
// "strategy", "threshold", "interval", "series", "trades", "win_rate", "mean_roi",
// "median_roi", "total_roi", "mean_max_dd", "positive_share", then the figures in time:
// "sharpe", "sortino", "max_drawdown_time", "profit_factor", "expectancy", "exposure",
// "mean_hold_bars", "mean_hold_seconds", "psr", "dsr".
std::string_view columnName(Column c);
Result<Column> columnByName(std::string_view name);

// Fixed decimals, for the table and the page alike; a negative zero prints without its sign.
std::string formatFixed(double x, int decimals);
// The interval labels in their natural order; others sort after them by name.
inline constexpr std::array<std::string_view, intervalCatalogue.size()> intervalOrder = [] {
  std::array<std::string_view, intervalCatalogue.size()> labels{};
  for (size_t k = 0; k < labels.size(); ++k) labels[k] = intervalCatalogue[k].Label;
  return labels;
}();

struct RankOptions {
  Column SortBy = Column::TotalROI;
  bool Reverse = false;  // numbers rank from the highest, names from A, unless reversed
  int64_t Top = 0;       // rows in the printed table; 0 for all
  std::string Split;     // -split: a date or an RFC 3339 time; empty for none
  int64_t SplitAt = 0;   // its time, ms since the epoch
};

// One (strategy, threshold, interval) over the series of a group.
struct RankRow {
  std::string Strategy;
  double Threshold = 0;
  std::string Interval;
  int64_t Series = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  double WinRate = 0;          // Wins / Trades, 0 without trades
  double MeanROI = 0;          // realized ROI per series
  double MedianROI = 0;        // of the series' realized ROI; the mean of the middle two
  double TotalROI = 0;         // the sum of the series' realized ROI
  double MeanMaxDrawdown = 0;  // per series
  double PositiveShare = 0;    // the share of series with realized ROI above 0
  // The figures in time and of the trades (see report/figures.cpp); NaN where not defined.
  double DaySharpe = 0;        // per day
  double Sharpe = 0;           // per day, annualised
  double Sortino = 0;          // annualised
  double MaxDrawdownTime = 0;  // of the equal-weight book, in percent of one margin
  double ProfitFactor = 0;
  double Expectancy = 0;  // mean realized ROI per trade, percent
  double Exposure = 0;    // share of the series' time in a position
  double MeanHoldBars = 0, MeanHoldSeconds = 0;
  double PSR = 0, DSR = 0;
  std::vector<std::pair<std::string, int64_t>> ExitReasons;  // the engine's order, no zeros
  std::vector<double> Daily;  // the book's return per day of the run's day axis, a fraction
  // Every column as printed, formatted once for the table and the page.
  std::array<std::string, columnCount> Shown;
};

// The figures of a section's runs taken together (one day axis for all its combinations).
struct TimeFigures {
  int64_t FirstDay = 0;      // days since the epoch, UTC
  int64_t Days = 0;          // T
  int64_t Combinations = 0;  // N: those with a per-day Sharpe ratio
  double Benchmark = 0;      // the Sharpe a day that the best of N reaches by luck; NaN if N < 2
  double PBO = 0, MedianLogit = 0, LossShare = 0;  // NaN without enough days or combinations
  std::vector<double> Logits;
  std::vector<double> Book;  // the equal-weight book of every combination, per day
  // With -store: per interval (in their natural order), the equal-weight book of holding every
  // series with a result row at it, per day.
  bool HoldAsked = false;
  struct Hold {
    std::string Interval;
    int64_t Series = 0;  // those found in the store
    std::vector<double> Daily;
  };
  std::vector<Hold> BuyAndHold;
};

// With -split: the ranking by per-day Sharpe before a day, against the one from that day on.
struct SplitRow {
  std::string Strategy, Interval;
  double Threshold = 0;
  int64_t RankBefore = 0, RankAfter = 0;  // 1 the best; 0 when not ranked
  double SharpeBefore = 0, SharpeAfter = 0;
};
struct SplitFigures {
  bool Asked = false;
  std::string At;             // as given
  int64_t Day = 0;            // days since the epoch: the first day after the split
  double Spearman = 0;        // NaN with fewer than two combinations ranked on both sides
  std::vector<SplitRow> Top;  // the first ten before the split
};

struct FailureGroup {
  std::string Error;
  int64_t Count = 0;
  std::vector<std::string> Examples;  // "BTC-USDT-SWAP 5m", at most three
};

// One series (instrument, interval, strategy) of one run at one threshold, or at a range of
// neighbouring thresholds with the same result, for the best and worst lists.
struct SeriesLine {
  std::string InstID, Interval, Strategy, Run;
  std::string Threshold;  // "0.3", or "0.05-0.2" for a range
  int64_t Trades = 0;
  std::string WinRate, RealizedROI, MaxDrawdown;  // as printed
  std::string MaxDrawdownTime;                    // in time, on the run's day axis
  double Value = 0;                               // the realized ROI
};

struct Histogram {
  double Low = 0;   // the first bin's lower edge
  double Step = 0;  // bin width; bin i is [Low + i*Step, Low + (i+1)*Step)
  std::vector<int64_t> Counts;
};

// About 30 bins of a round width over xs; one bin when their extremes are beyond arithmetic.
Histogram histogramOf(const std::vector<double>& xs);

// A line of a chart over time.
struct Curve {
  std::string Strategy;        // its label
  std::vector<int64_t> Times;  // ms since the epoch
  std::vector<double> Values;
  bool Dashed = false;  // a reference line rather than a combination
};

// The distinct trades of a section: a trade that several thresholds of one series took (the same
// run, instrument, interval, strategy, entry and exit time) counts once.
struct TradeStats {
  int64_t Lines = 0;                             // trade lines
  int64_t Count = 0;                             // distinct trades
  std::vector<std::string> Strategies;           // by name
  std::vector<std::string> ExitReasons;          // the engine's order, then others by name
  std::vector<std::vector<int64_t>> ExitCounts;  // [strategy][reason]
  vantrel::Histogram Histogram;                  // of the trades' realized ROI
};

struct Section {
  std::string Title;              // empty when all runs are merged into one section
  std::vector<std::size_t> Runs;  // into Report::Runs
  int64_t ResultRows = 0;
  std::vector<RankRow> Ranking;  // every row, in the chosen order
  int64_t FailedSeries = 0;
  std::vector<FailureGroup> Failures;  // most frequent first
  std::vector<SeriesLine> Best, Worst;
  TradeStats Trades;
  // A sharded run's shard count, when its runs agree on one above 1, and the shards of it that
  // none of them is.
  int64_t Shards = 0;
  std::vector<int64_t> MissingShards;
  TimeFigures Time;
  SplitFigures Split;
};

struct RunHeader {
  std::string Name;  // Inputs::runName
  std::string RunAt, Host, Label, RunID;
  std::vector<std::string> Files;
  RecordedSettings Settings;
  RunStatus State;
  std::string Shards;   // "0/3, 1/3" from the manifest or summaries, or "not recorded"
  std::string Symbols;  // their count, or how many instruments the rows name
  bool Kept = false;    // some of its records, or its summary or manifest, are in the report
  int64_t Rows = 0, RowsRead = 0, Trades = 0, TradesRead = 0, Failed = 0;
};

struct Report {
  std::vector<std::string> Files;
  std::vector<RunHeader> Runs;  // every run read, in time order
  int64_t RunsKept = 0, RowsRead = 0, RowsKept = 0, TradesRead = 0, TradesKept = 0;
  RankOptions Options;
  std::vector<Section> Sections;
};

Report buildReport(const Inputs& in, const Selection& sel, const RankOptions& opts);

// Sets sec's Shards and MissingShards from the manifests and summaries of runs; nothing is
// missing when one of them has neither.
void findMissingShards(const Inputs& in, const std::vector<uint32_t>& runs, Section& sec);
// "incomplete: 1 of 8 shards missing, shard 6".
std::string missingShardsText(const Section& sec);
// The figures in time of a section whose ranking rows are given in name order: fills each row's
// and returns the section's. The day axis is the run's window (s.From to s.To) when it has one,
// else the days from the first entry to the last exit of the group's trades.
TimeFigures timeFigures(const Inputs& in, const Group& g, const RecordedSettings& s,
                        std::vector<RankRow>& rows);
// The drawdown in time of single series, the result rows given, in percent of their margin.
std::vector<double> seriesDrawdowns(const Inputs& in, const Group& g, const TimeFigures& t,
                                    const std::vector<uint32_t>& rowIDs);
// One series' return per day of the axis (firstDay, days) when held unleveraged: the close of
// its last candle opened by each day's end over that of the day before (README: buy and hold).
std::vector<double> holdReturns(std::span<const Candle> candles, int64_t firstDay, int64_t days);
// Fills every section's buy-and-hold books from the store's candles; a series it does not hold
// is left out and counted in missing.
Result<void> addBuyAndHold(const Inputs& in, const Selection& sel, CandleStore& store, Report& rep,
                           int64_t& missing);
// "+1.23", "-0.50": a percentage with its sign.
std::string signedPercent(double x);
// The ranking by Sharpe ratio before the day of atMs against the one from that day on.
SplitFigures splitFigures(const TimeFigures& t, const std::vector<RankRow>& rows,
                          std::string_view at, int64_t atMs);

// "by total_roi, highest first": how the ranking is ordered, in words.
std::string rankingOrderText(const RankOptions& o);
// How many rows of the ranking are printed: all, or the first Top.
std::size_t rankingRowsShown(const Section& s, const RankOptions& o);
// The ranking tables and the failed series, one block per section, for standard output.
std::string renderText(const Report& r);
// The whole page: inline CSS and SVG, no scripts, no references outside the file.
std::string renderHTML(const Report& r);
// The merge as one JSON document for scripts: the runs with their settings, then the ranking.
std::string renderJSON(const Report& r);
// "fee 5 bps, slippage 0 bps, history 30 days" and so on; "settings not recorded" when unknown.
std::string settingsText(const RecordedSettings& s);
// The time a run covered: "from A to B", "last 30 days", "newest page", or "not recorded".
std::string windowText(const RecordedSettings& s);
// "complete", "interrupted" or "completeness unknown".
std::string_view completenessText(Completeness c);
// Texts from the input on their way to a terminal: control characters (but a line feed, when
// keepLineFeeds) as \xHH, so that none of them can move the cursor or change colours.
std::string forTerminal(std::string_view s, bool keepLineFeeds = false);
// "&", "<", ">", '"' and "'" as character references; control characters as U+FFFD.
std::string escapeHTML(std::string_view s);

std::string reportUsage();

}  // namespace vantrel
