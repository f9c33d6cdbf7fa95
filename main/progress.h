// main/progress.h: opt-in progress on standard error, never on standard output or in the files.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "candles/candles.h"
#include "exchange/exchange.h"
#include "main/run.h"

namespace vantrel {

// Without a terminal, one line per finished symbol: the counts done of all, the share of series
// done, failures, time spent and left, and the series being worked on. On a terminal, one line
// redrawn in place after every series and, within a long series, after its pages (at most ten
// times a second), kept within the terminal's width: the series done and the time left first,
// the parts that do not fit left out from the end. The last line is the whole one, with the
// final counts. Thread-safe.
class Progress {
 public:
  // plan, when given, tells how far back a history walk goes, so that the time left moves
  // within a long series too.
  Progress(const Platform& platform, bool on, size_t symbols, size_t intervals,
           const RateLimiter* limiter, const FetchPlan* plan = nullptr);

  // A series is written; symbolEnds when it was its symbol's last, next names the series worked
  // on from now ("" after the last).
  void seriesDone(bool failed, bool symbolEnds, std::string_view next);
  // A symbol without any series.
  void symbolDone();
  // A page of series s came (fetched, or read from a store), its candles opened from oldest to
  // newest (both 0 for a page without candles).
  void pageDone(const SeriesName& s, int64_t oldest, int64_t newest);
  void finish();

 private:
  std::chrono::steady_clock::time_point clock() const;
  // The whole line: counts, time spent and left, the series worked on.
  std::string wholeLine(std::chrono::steady_clock::duration elapsed, std::string_view next) const;
  // The line as a terminal shows it while the run goes on, within its width; seriesShare is how
  // much of the series at work is done, from 0 to 1.
  std::string fittedLine(std::chrono::steady_clock::duration elapsed, std::string_view next,
                         double seriesShare = 0) const;
  void redraw(std::string_view next);

  const Platform& platform_;
  const bool on_;
  const size_t symbols_, series_;
  const RateLimiter* limiter_;  // null when requests go unlimited
  const FetchPlan* plan_;
  size_t symbolsDone_ = 0, seriesDone_ = 0, failed_ = 0;
  const std::chrono::steady_clock::time_point start_;
  std::mutex m_;
  std::string next_;        // the series worked on, as last said
  std::string pageSeries_;  // the series of the last page, and its pages so far
  size_t pages_ = 0;
  int64_t walkFrom_ = 0, walkTo_ = 0, walkAt_ = 0;  // the walk's cutoff, newest and oldest so far
  std::chrono::steady_clock::time_point drawnAt_{};
  bool lastWhole_ = false;  // the line on the terminal is the whole one
};

// Another source's pages, each told to a Progress.
class ProgressPages final : public PageSource {
 public:
  ProgressPages(PageSource& inner, Progress& progress) : inner_(inner), progress_(progress) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  Result<WalkPage> walkPage(const SeriesName& s, std::optional<int64_t> after,
                            int64_t limit) override;
  bool handOver(std::span<const Candle> kept, std::vector<Candle>& out) override;
  void pause(std::chrono::milliseconds d) override { inner_.pause(d); }

 private:
  PageSource& inner_;
  Progress& progress_;
};

}  // namespace vantrel
