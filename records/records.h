// records/records.h: the output records, their byte-exact JSON encoding, and the JSON Lines
// writer that hands each record to its file as one line in one write.
#pragma once

#include <cstdint>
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
  double RealizedROI = 0;
  std::string Output;
  // Present only when given: the window as canonical RFC 3339 texts.
  std::string From;
  std::string To;
  bool Interrupted = false;  // stopped by a signal; present only then
};

// The sidecar record of a run: its settings, where it got to, and what it wrote.
struct Manifest {
  std::string RunID;
  std::string RunAt;
  std::string Host;
  std::string State;  // "running", "complete" or "interrupted"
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
  bool Offline = false;
  std::string Store;  // left out when empty; secrets already masked
  int64_t Shard = 0;
  int64_t Shards = 0;
  int64_t Symbols = 0;
  int64_t Combos = 0;
  int64_t Failed = 0;
  int64_t Trades = 0;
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
// The manifest as one compact JSON object, without the line feed.
Result<std::string> encodeManifest(const Manifest& m);

// Writes text to path through a temporary file beside it and a rename, so that path holds the
// old text or the new one, whole. The error names the file.
Result<void> replaceFile(const std::string& path, std::string_view text);

// Owns one file. Each record goes out as one line in one write(2); the first failed or short
// write fails the writer for good, and later calls repeat that error and write nothing. A
// record that cannot be encoded is skipped and leaves the writer working.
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
  // Records encoded elsewhere, written together in one write(2): one system call for a series'
  // lines rather than one a line. Unencodable ones are skipped (the first one's error is
  // returned); a short write keeps the whole lines that reached the file, as a write a line
  // would have.
  Result<void> writeEncoded(std::span<Result<std::string>> encoded);
  // Errors on closing are ignored, as the run ignores them.
  void close();

 private:
  LineWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<void> writeLine(Result<std::string> encoded);
  Result<void> writeAll(const std::string& lines);

  int fd_ = -1;
  std::string path_;      // for the error texts
  bool regular_ = false;  // a regular file, locked while open
  bool failed_ = false;
  Error firstError_;
};

}  // namespace vantrel
