// records/records.h: the output records, the field table of each, their byte-exact JSON
// encoding, and the JSON Lines writer that hands records to their file in whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"

namespace vantrel {

// One line of the result file: a result row, or a failure row carrying Error.
struct Row {
  SeriesKey Key;  // a failure row's has no strategy and a threshold of 0
  int64_t Candles = 0;
  vantrel::Metrics Metrics;
  std::string Error;
};

// The run summary printed on standard output.
struct Summary {
  std::string RunAt;
  std::string Host;
  std::string CandleMode;
  int64_t HistoryDays = 0;
  int64_t PageLimit = 0;
  int64_t MaxPages = 0;
  int64_t MinCandles = 0;
  int64_t Shard = 0;
  int64_t Shards = 0;
  int64_t Symbols = 0;
  int64_t Combos = 0;
  int64_t Failed = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  double FeeBps = 0;
  double SlippageBps = 0;
  double GrossRealizedROI = 0;
  double CostROI = 0;
  double FundingROI = 0;
  double RealizedROI = 0;
  std::string Output;
  // Present only when given: the window as canonical RFC 3339 texts.
  std::string From;
  std::string To;
  bool Interrupted = false;  // stopped by a signal; present only then
  // Present only for a file that stopped taking lines: the whole lines it holds.
  std::optional<int64_t> OutputStoppedAt;
  std::optional<int64_t> TradesOutputStoppedAt;
};

// The sidecar record of a run: its settings, where it got to, and what it wrote.
struct Manifest {
  std::string RunID;
  std::string RunAt;
  std::string Host;
  std::string State;  // "running", "complete", "interrupted" or "failed"
  std::string Output;
  std::string TradesOutput;  // left out when empty
  std::string CandleMode;
  int64_t HistoryDays = 0;
  int64_t PageLimit = 0;
  int64_t MaxPages = 0;
  int64_t MinCandles = 0;
  std::string From;  // left out when empty, as To
  std::string To;
  double FeeBps = 0;
  double SlippageBps = 0;
  std::vector<std::string> Intervals;
  std::vector<std::string> Strategies;
  std::vector<double> Thresholds;  // left out when empty: the built-in list
  bool Offline = false;
  bool Funding = false;  // trades booked their funding; present only then
  std::string Store;     // left out when empty; secrets already masked
  int64_t Shard = 0;
  int64_t Shards = 0;
  int64_t Symbols = 0;
  int64_t Combos = 0;
  int64_t Failed = 0;
  int64_t Trades = 0;
  std::optional<int64_t> OutputStoppedAt;  // as in Summary
  std::optional<int64_t> TradesOutputStoppedAt;
  // The build that wrote it: its version and commit (core/version.h).
  std::string Version;
  std::string Commit;
};

// The members of each record, one table per record, in the order they are written. The encoder,
// the report's decoder, the fuzz targets and the docs test all read these tables; a new member is
// one line in one of them.
enum class FieldType : uint8_t {
  Text,
  Integer,
  Number,
  Boolean,
  Texts,            // a list of texts
  Numbers,          // a list of finite numbers
  OptionalInteger,  // with Presence::Optional
  Metrics,          // an object with the members of metricsFields
  Side,             // written as its catalogue text
  ExitReason,       // written as its catalogue text
};

// When a member is written.
enum class Presence : uint8_t {
  Always,
  UnlessZero,   // left out when 0 (-0 too) or false; a NaN is not 0
  UnlessEmpty,  // a text or a list left out when empty
  Optional,     // left out when it holds nothing
};

// What a number that JSON cannot hold (NaN, an infinity) does.
enum class NonFinite : uint8_t {
  Fails,      // the record is not written
  NullNamed,  // written as null, its name beside it as <key>_text ("NaN", "+Inf", "-Inf")
};

// One member of record R: its key, where it lives in R and how it is written. The constructor
// that matches the member's type sets Type, so that a table entry names no type.
template <class R>
struct Field {
  std::string_view Key;
  FieldType Type;
  vantrel::Presence Presence;
  vantrel::NonFinite NonFinite = vantrel::NonFinite::Fails;  // numbers only
  union {
    std::string R::*TextOf;
    int64_t R::*IntegerOf;
    double R::*NumberOf;
    bool R::*BooleanOf;
    std::vector<std::string> R::*TextsOf;
    std::vector<double> R::*NumbersOf;
    std::optional<int64_t> R::*OptionalOf;
    vantrel::Metrics R::*MetricsOf;
    vantrel::Side R::*SideOf;
    vantrel::ExitReason R::*ExitReasonOf;
  };

  constexpr Field(std::string_view k, std::string R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Text), Presence(p), TextOf(m) {}
  constexpr Field(std::string_view k, int64_t R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Integer), Presence(p), IntegerOf(m) {}
  constexpr Field(std::string_view k, double R::*m, vantrel::Presence p,
                  vantrel::NonFinite n = vantrel::NonFinite::Fails)
      : Key(k), Type(FieldType::Number), Presence(p), NonFinite(n), NumberOf(m) {}
  constexpr Field(std::string_view k, bool R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Boolean), Presence(p), BooleanOf(m) {}
  constexpr Field(std::string_view k, std::vector<std::string> R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Texts), Presence(p), TextsOf(m) {}
  constexpr Field(std::string_view k, std::vector<double> R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Numbers), Presence(p), NumbersOf(m) {}
  constexpr Field(std::string_view k, std::optional<int64_t> R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::OptionalInteger), Presence(p), OptionalOf(m) {}
  constexpr Field(std::string_view k, vantrel::Metrics R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Metrics), Presence(p), MetricsOf(m) {}
  constexpr Field(std::string_view k, vantrel::Side R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::Side), Presence(p), SideOf(m) {}
  constexpr Field(std::string_view k, vantrel::ExitReason R::*m, vantrel::Presence p)
      : Key(k), Type(FieldType::ExitReason), Presence(p), ExitReasonOf(m) {}
};

// The members a result row and each of its trade lines begin with.
inline constexpr Field<SeriesKey> seriesKeyFields[] = {
    {"run_at", &SeriesKey::RunAt, Presence::Always},
    {"host", &SeriesKey::Host, Presence::Always},
    {"provider", &SeriesKey::Provider, Presence::Always},
    {"inst_id", &SeriesKey::InstID, Presence::Always},
    {"interval", &SeriesKey::Interval, Presence::Always},
    {"strategy", &SeriesKey::Strategy, Presence::Always},
    {"threshold", &SeriesKey::Threshold, Presence::Always},
};

// A result row after its key.
inline constexpr Field<Row> rowFields[] = {
    {"candles", &Row::Candles, Presence::Always},
    {"metrics", &Row::Metrics, Presence::Always},
    {"error", &Row::Error, Presence::UnlessEmpty},
};

// The members of a result row's "metrics" object.
inline constexpr Field<Metrics> metricsFields[] = {
    {"trades", &Metrics::Trades, Presence::Always},
    {"wins", &Metrics::Wins, Presence::Always},
    {"losses", &Metrics::Losses, Presence::Always},
    {"win_rate", &Metrics::WinRate, Presence::Always},
    {"gross_realized_roi_pct", &Metrics::GrossRealizedROI, Presence::UnlessZero},
    {"cost_roi_pct", &Metrics::CostROI, Presence::UnlessZero},
    {"funding_roi_pct", &Metrics::FundingROI, Presence::UnlessZero},
    {"realized_roi_pct", &Metrics::RealizedROI, Presence::Always},
    {"max_drawdown_pct", &Metrics::MaxDrawdown, Presence::Always},
};

// A trade line after its key.
inline constexpr Field<Trade> tradeFields[] = {
    {"side", &Trade::Side, Presence::Always},
    {"entry_time", &Trade::EntryTime, Presence::Always},
    {"exit_time", &Trade::ExitTime, Presence::Always},
    {"entry_index", &Trade::EntryIndex, Presence::Always},
    {"exit_index", &Trade::ExitIndex, Presence::Always},
    {"hold_bars", &Trade::HoldBars, Presence::Always},
    {"entry_price", &Trade::EntryPrice, Presence::Always},
    {"exit_price", &Trade::ExitPrice, Presence::Always},
    {"entry_rsi", &Trade::EntryRSI, Presence::Always},
    {"entry_hist", &Trade::EntryHist, Presence::Always},
    {"entry_hist_slope", &Trade::EntrySlope, Presence::Always},
    {"confidence", &Trade::Confidence, Presence::Always},
    {"mfe_roi_pct", &Trade::MFE, Presence::Always},
    {"mae_roi_pct", &Trade::MAE, Presence::Always},
    {"gross_realized_roi_pct", &Trade::GrossRealizedROI, Presence::UnlessZero},
    {"cost_roi_pct", &Trade::CostROI, Presence::UnlessZero},
    {"funding_roi_pct", &Trade::FundingROI, Presence::UnlessZero},
    {"realized_roi_pct", &Trade::RealizedROI, Presence::Always},
    {"tp_hits", &Trade::TPHits, Presence::Always},
    {"exit_reason", &Trade::ExitReason, Presence::Always},
};

inline constexpr Field<Summary> summaryFields[] = {
    {"run_at", &Summary::RunAt, Presence::Always},
    {"host", &Summary::Host, Presence::Always},
    {"candle_mode", &Summary::CandleMode, Presence::Always},
    {"history_days", &Summary::HistoryDays, Presence::UnlessZero},
    {"page_limit", &Summary::PageLimit, Presence::Always},
    {"max_pages", &Summary::MaxPages, Presence::UnlessZero},
    {"min_candles", &Summary::MinCandles, Presence::Always},
    {"shard", &Summary::Shard, Presence::Always},
    {"shards", &Summary::Shards, Presence::Always},
    {"symbols", &Summary::Symbols, Presence::Always},
    {"combos", &Summary::Combos, Presence::Always},
    {"failed", &Summary::Failed, Presence::Always},
    {"trades", &Summary::Trades, Presence::Always},
    {"wins", &Summary::Wins, Presence::Always},
    {"losses", &Summary::Losses, Presence::Always},
    {"fee_bps", &Summary::FeeBps, Presence::UnlessZero},
    {"slippage_bps", &Summary::SlippageBps, Presence::UnlessZero},
    {"gross_realized_roi_pct", &Summary::GrossRealizedROI, Presence::UnlessZero},
    {"cost_roi_pct", &Summary::CostROI, Presence::UnlessZero},
    {"funding_roi_pct", &Summary::FundingROI, Presence::UnlessZero},
    {"realized_roi_pct", &Summary::RealizedROI, Presence::Always},
    {"output", &Summary::Output, Presence::Always},
    {"from", &Summary::From, Presence::UnlessEmpty},
    {"to", &Summary::To, Presence::UnlessEmpty},
    {"interrupted", &Summary::Interrupted, Presence::UnlessZero},
    {"output_stopped_at", &Summary::OutputStoppedAt, Presence::Optional},
    {"trades_output_stopped_at", &Summary::TradesOutputStoppedAt, Presence::Optional},
};

inline constexpr Field<Manifest> manifestFields[] = {
    {"run_id", &Manifest::RunID, Presence::Always},
    {"run_at", &Manifest::RunAt, Presence::Always},
    {"host", &Manifest::Host, Presence::Always},
    {"state", &Manifest::State, Presence::Always},
    {"output", &Manifest::Output, Presence::Always},
    {"trades_output", &Manifest::TradesOutput, Presence::UnlessEmpty},
    {"candle_mode", &Manifest::CandleMode, Presence::Always},
    {"history_days", &Manifest::HistoryDays, Presence::Always},
    {"page_limit", &Manifest::PageLimit, Presence::Always},
    {"max_pages", &Manifest::MaxPages, Presence::Always},
    {"min_candles", &Manifest::MinCandles, Presence::Always},
    {"from", &Manifest::From, Presence::UnlessEmpty},
    {"to", &Manifest::To, Presence::UnlessEmpty},
    // Written whatever the settings, so that a run with odd costs still leaves its manifest.
    {"fee_bps", &Manifest::FeeBps, Presence::Always, NonFinite::NullNamed},
    {"slippage_bps", &Manifest::SlippageBps, Presence::Always, NonFinite::NullNamed},
    {"intervals", &Manifest::Intervals, Presence::Always},
    {"strategies", &Manifest::Strategies, Presence::Always},
    {"thresholds", &Manifest::Thresholds, Presence::UnlessEmpty},
    {"offline", &Manifest::Offline, Presence::Always},
    {"funding", &Manifest::Funding, Presence::UnlessZero},
    {"store", &Manifest::Store, Presence::UnlessEmpty},
    {"shard", &Manifest::Shard, Presence::Always},
    {"shards", &Manifest::Shards, Presence::Always},
    {"symbols", &Manifest::Symbols, Presence::Always},
    {"combos", &Manifest::Combos, Presence::Always},
    {"failed", &Manifest::Failed, Presence::Always},
    {"trades", &Manifest::Trades, Presence::Always},
    {"version", &Manifest::Version, Presence::Always},
    {"commit", &Manifest::Commit, Presence::Always},
    // Only a run whose file stopped taking lines has these, as its last members.
    {"output_stopped_at", &Manifest::OutputStoppedAt, Presence::Optional},
    {"trades_output_stopped_at", &Manifest::TradesOutputStoppedAt, Presence::Optional},
};

// Shortest round-trip digits, laid out by magnitude; NaN and infinities are an Error.
Result<std::string> encodeNumber(double x);
// Appends s as a quoted JSON text with the record escapes; invalid UTF-8 bytes become \ufffd.
void appendText(std::string& out, std::string_view s);

// One compact JSON object, without the line feed; any non-finite number fails the record.
Result<std::string> encodeRow(const Row& r);
// A trade line: the key's members, then the trade's.
Result<std::string> encodeTrade(const SeriesKey& key, const Trade& t);
// The summary as indented JSON, ending with the closing brace.
Result<std::string> encodeSummaryIndented(const Summary& s);
// The manifest as one compact JSON object, without the line feed; a fee or slippage that is not
// finite is null with its name beside it ("fee_bps_text": "NaN"), so that the manifest is
// written whatever the settings.
Result<std::string> encodeManifest(const Manifest& m);

// Writes text to path through a temporary file beside it and a rename, so that path holds the
// old text or the new one, whole. The error names the file.
Result<void> replaceFile(const std::string& path, std::string_view text);

// Where the next write of whole lines into a pipe should end: after the line that starts at
// `from`, then after every further line while the write stays within a page (4096 bytes). The
// kernel never splits a write of up to a page into a pipe, so neither a signal nor a kill leaves
// its reader part of a line; only a line longer than a page goes alone.
size_t lineChunkEnd(std::string_view lines, size_t from);

// Records encoded elsewhere (by encodeRow or encodeTrade, on any thread) and joined there, so
// that the writing thread only hands them to the file: each line ends in a line feed, and one
// that could not be encoded is left out, the first one's error kept.
class EncodedLines {
 public:
  void add(Result<std::string> encoded);
  const std::string& text() const { return text_; }
  const Result<void>& skipped() const { return skipped_; }
  int64_t count() const { return count_; }

 private:
  std::string text_;
  int64_t count_ = 0;
  Result<void> skipped_;
};

// Owns one file. A record goes out as one line; a batch as one write into a regular file and as
// writes of whole lines into anything else (lineChunkEnd). A write cut short (a signal, a
// pipe's reader) goes on with the rest. The first write the file refuses fails the writer for
// good: the part of a line that reached a regular file is taken back, and later calls repeat
// that error and write nothing. A record that cannot be encoded is skipped and leaves the
// writer working.
class LineWriter {
 public:
  // Opens or makes path, read-write, mode 0666 before the umask, and empties it. A regular file
  // is locked (fcntl) until the writer closes, and emptied only once the lock is held: a second
  // writer of one file fails, naming the path and the holder's pid, and leaves it as it was.
  // Errors name the path.
  static Result<LineWriter> create(const std::string& path);
  // The first half of create: open and lock, the contents kept, so that every file of a run can
  // be claimed before any is emptied.
  static Result<LineWriter> claim(const std::string& path);
  // The second half: empties a claimed regular file.
  Result<void> truncate();
  LineWriter(LineWriter&& other) noexcept;
  LineWriter& operator=(LineWriter&& other) noexcept;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  Result<void> write(const Row& r);
  Result<void> write(const SeriesKey& key, const Trade& t);
  // A record encoded elsewhere (by encodeRow or encodeTrade, on any thread); its error, if any,
  // skips it as write would.
  Result<void> writeEncoded(Result<std::string> encoded);
  // Records encoded elsewhere, written together: a few system calls for a series' lines rather
  // than one a line. Unencodable ones are skipped (the first one's error is returned); a refused
  // write keeps the whole lines that reached the file, as a write a line would have.
  Result<void> writeEncoded(std::span<Result<std::string>> encoded);
  Result<void> writeEncoded(const EncodedLines& lines);
  // Errors on closing are ignored, as the run ignores them.
  void close();

  // Called once, with the error, when the file refuses a write and the writer fails.
  void onFailure(std::function<void(const Error&)> f) { onFailure_ = std::move(f); }
  bool failed() const { return failed_; }
  // The whole lines written since the file was emptied: all the file holds.
  int64_t lines() const { return lines_; }
  const std::string& path() const { return path_; }

 private:
  LineWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<void> writeLine(Result<std::string> encoded);
  // count: the lines in lines, when known.
  Result<void> writeAll(std::string_view lines, int64_t count = -1);
  Result<void> fail(Error e, std::string_view reached);

  int fd_ = -1;
  std::string path_;      // for the error texts
  bool regular_ = false;  // a regular file, locked while open
  bool failed_ = false;
  Error firstError_;
  uint64_t offset_ = 0;  // where the next byte goes in a regular file
  int64_t lines_ = 0;
  std::function<void(const Error&)> onFailure_;
};

}  // namespace vantrel
