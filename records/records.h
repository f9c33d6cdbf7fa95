// records/records.h: the output records, their byte-exact JSON encoding, and the JSON Lines
// writer that hands records to their file in whole lines.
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
  std::string Store;  // left out when empty; secrets already masked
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
