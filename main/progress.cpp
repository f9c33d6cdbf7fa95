// main/progress.cpp: the progress line, its counts taken after the series and symbol it
// reports, so that the last line reads all of them done.
#include "main/progress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

namespace {

using namespace std::chrono_literals;

// A long series' pages redraw the line at most this often.
constexpr auto pageRedraw = 100ms;

// Hours are neither padded nor wrapped into days: 3725 seconds read 1:02:05, and 90000 read
// 25:00:00.
std::string clockText(std::chrono::seconds d) {
  const auto s = d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

std::string secondsText(std::chrono::steady_clock::duration d) {
  return clockText(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// The flush matters on a terminal, where a redrawn line has no newline that would push it out.
void write(std::ostream* out, std::string_view text) {
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

}  // namespace

// start_ is set through clock(), which reads platform_, so platform_ must stay declared before it.
// Without an error stream the counts still run, but nothing is drawn.
Progress::Progress(const Platform& platform, bool on, size_t symbols, size_t intervals,
                   const RateLimiter* limiter, const FetchPlan* plan)
    : platform_(platform),
      on_(on && platform.Stderr != nullptr),
      symbols_(symbols),
      series_(symbols * intervals),
      limiter_(limiter),
      plan_(plan),
      start_(clock()) {}

void Progress::seriesDone(bool failed, bool symbolEnds, std::string_view next) {
  const std::lock_guard<std::mutex> lock(m_);
  ++seriesDone_;
  if (failed) ++failed_;
  if (symbolEnds) ++symbolsDone_;
  next_ = next;
  // The walk is over, so the next page starts again at page 1 with a new cutoff.
  pageSeries_.clear();
  pages_ = 0;
  if (!on_) return;
  if (platform_.StderrIsTerminal) {
    // Drawn whatever the time since the last draw; the pageRedraw limit holds back pages only.
    redraw(next);
  } else if (symbolEnds) {
    write(platform_.Stderr, wholeLine(clock() - start_, next) + "\n");
  }
}

// On a terminal only the count moves here; the next redraw shows it.
void Progress::symbolDone() {
  const std::lock_guard<std::mutex> lock(m_);
  ++symbolsDone_;
  if (on_ && !platform_.StderrIsTerminal) {
    write(platform_.Stderr, wholeLine(clock() - start_, "") + "\n");
  }
}

void Progress::pageDone(const SeriesName& s, int64_t oldest, int64_t newest) {
  if (!on_ || !platform_.StderrIsTerminal) return;
  const std::lock_guard<std::mutex> lock(m_);
  std::string name = std::string(s.InstID) + " " + std::string(s.Label);
  if (name == pageSeries_) {
    ++pages_;
  } else {
    pageSeries_ = std::move(name);
    pages_ = 1;
    // The walk's cutoff, as walkHistory takes it: fixed by the window, or the look-back from
    // the first page's newest candle.
    walkTo_ = newest;
    walkAt_ = newest;
    walkFrom_ = plan_ != nullptr ? windowCutoff(*plan_) : 0;
    // With HistoryDays 30 and a newest candle on day 100, the cutoff is day 70. The saturating
    // arithmetic keeps a huge look-back from overflowing.
    if (walkFrom_ <= 0 && plan_ != nullptr && plan_->HistoryDays > 0 && newest > 0) {
      walkFrom_ = saturatingSub(newest, saturatingMul(plan_->HistoryDays, dayMillis));
    }
  }
  // walkAt_ only moves back in time; the 0 of a page without candles leaves it where it was.
  if (oldest > 0 && oldest < walkAt_) walkAt_ = oldest;
  // A series of one page moves the line when it is done.
  if (pages_ < 2) return;
  const auto now = clock();
  // A page that comes too soon is still counted, and the next one drawn shows it. redraw sets
  // drawnAt_ too, so a line just drawn for a finished series also stays for that long.
  if (now - drawnAt_ < pageRedraw) return;
  drawnAt_ = now;
  double share = 0;
  // From day 100 back to a cutoff of day 70, having reached day 85 gives 15/30 = 0.5. A page may
  // reach beyond the cutoff, hence the clamp. An unknown cutoff leaves 0, and fittedLine then
  // estimates from whole series alone.
  if (walkFrom_ > 0 && walkTo_ > walkFrom_) {
    share = std::clamp(
        static_cast<double>(walkTo_ - walkAt_) / static_cast<double>(walkTo_ - walkFrom_), 0.0,
        1.0);
  }
  const std::string line =
      fittedLine(now - start_, pageSeries_ + " page " + std::to_string(pages_), share);
  // The carriage return goes to the start of the row and the escape sequence erases it, so that a
  // shorter line leaves no tail of a longer one.
  write(platform_.Stderr, "\r\x1b[K" + line);
  lastWhole_ = false;
}

// On a terminal this ends the redrawn row, so that later messages start on their own. Elsewhere
// each line already ended with a newline.
void Progress::finish() {
  const std::lock_guard<std::mutex> lock(m_);
  if (!on_ || !platform_.StderrIsTerminal || series_ == 0) return;
  // A run stopped early ends on a line that may have left counts out.
  if (!lastWhole_) write(platform_.Stderr, "\r\x1b[K" + wholeLine(clock() - start_, ""));
  write(platform_.Stderr, "\n");
}

std::chrono::steady_clock::time_point Progress::clock() const {
  return platform_.now ? platform_.now() : std::chrono::steady_clock::now();
}

// The time left is the pace so far, pauses and retries included, times the series left.
std::string Progress::wholeLine(std::chrono::steady_clock::duration elapsed,
                                std::string_view next) const {
  // The percentage is rounded down, 2 of 3 reading 66%, so 100% appears only when every series is
  // done.
  std::string line = "vantrel: symbols " + std::to_string(symbolsDone_) + "/" +
                     std::to_string(symbols_) + ", series " + std::to_string(seriesDone_) + "/" +
                     std::to_string(series_);
  if (series_ > 0) line += " (" + std::to_string(seriesDone_ * 100 / series_) + "%)";
  line += ", failed " + std::to_string(failed_) + ", elapsed " + secondsText(elapsed);
  if (limiter_ != nullptr) {
    line += ", waited for the rate limit " + secondsText(limiter_->waited());
  }
  // The first test prevents a division by zero, the second an unsigned difference that wraps. Ten
  // minutes for 4 of 10 series is 2:30 each, so 15 minutes are left for the other 6.
  if (seriesDone_ > 0 && seriesDone_ < series_) {
    line += ", left ~" + secondsText(elapsed / seriesDone_ * (series_ - seriesDone_));
  }
  if (!next.empty()) line += ", now ";
  line += next;
  return line;
}

// Like wholeLine, this reads the counts without locking; the caller holds m_.
std::string Progress::fittedLine(std::chrono::steady_clock::duration elapsed, std::string_view next,
                                 double seriesShare) const {
  std::vector<std::string> parts;
  std::string first =
      "vantrel: series " + std::to_string(seriesDone_) + "/" + std::to_string(series_);
  if (series_ > 0) first += " (" + std::to_string(seriesDone_ * 100 / series_) + "%)";
  // Within a series, its share done counts too.
  const double done = static_cast<double>(seriesDone_) + seriesShare;
  if (seriesShare > 0) {
    // With 4 of 10 series done, half of the fifth and 9 minutes spent, 9 * 5.5 / 4.5 gives 11
    // minutes left. A share above 0 also keeps the divisor above 0 before the first series is
    // done.
    const double seconds = std::chrono::duration<double>(elapsed).count() *
                           std::max(static_cast<double>(series_) - done, 0.0) / done;
    parts.push_back("left ~" + clockText(std::chrono::seconds(static_cast<int64_t>(seconds))));
  } else if (seriesDone_ > 0 && seriesDone_ < series_) {
    parts.push_back("left ~" + secondsText(elapsed / seriesDone_ * (series_ - seriesDone_)));
  }
  // The order of the parts is their priority, since earlier ones claim the width first.
  if (!next.empty()) parts.push_back("now " + std::string(next));
  parts.push_back("failed " + std::to_string(failed_));
  parts.push_back("elapsed " + secondsText(elapsed));
  parts.push_back("symbols " + std::to_string(symbolsDone_) + "/" + std::to_string(symbols_));
  if (limiter_ != nullptr) parts.push_back("rate-limit waits " + secondsText(limiter_->waited()));
  // One column short of the width, so that the cursor never wraps to the next row.
  const size_t width =
      static_cast<size_t>(platform_.StderrColumns > 0 ? platform_.StderrColumns : 80) - 1;
  std::string line = first.substr(0, width);
  for (const std::string& p : parts) {
    // The 2 is for the comma and space. A part that does not fit is skipped, not the end of the
    // loop: at width 79 with 40 taken, a part of 38 is left out, but a following one of 10 still
    // goes in.
    if (line.size() + 2 + p.size() <= width) line += ", " + p;
  }
  return line;
}

void Progress::redraw(std::string_view next) {
  const auto now = clock();
  drawnAt_ = now;
  // The line after the last series is whole even if wider than the terminal, and finish then has
  // only the newline to add.
  lastWhole_ = seriesDone_ == series_;
  write(platform_.Stderr,
        "\r\x1b[K" + (lastWhole_ ? wholeLine(now - start_, next) : fittedLine(now - start_, next)));
}

namespace {

// Takes the page as ordered from oldest to newest, so its ends give the range without a scan.
void tell(Progress& progress, const SeriesName& s, std::span<const Candle> page) {
  if (!page.empty()) {
    progress.pageDone(s, page.front().OpenTime, page.back().OpenTime);
  } else {
    progress.pageDone(s, 0, 0);
  }
}

// One overload for each page type that told passes on.
std::span<const Candle> candlesOf(const SourcedPage& p) { return p.Page.Candles; }
std::span<const Candle> candlesOf(const WalkPage& p) { return p.candles(); }

// A failed fetch is told as a page without candles, so it counts as a page but does not move the
// walk. The result itself goes back unchanged, error included.
template <class Page>
Result<Page> told(Progress& progress, const SeriesName& s, Result<Page> got) {
  tell(progress, s, got ? candlesOf(got.value()) : std::span<const Candle>{});
  return got;
}

}  // namespace

Result<CandlePage> ProgressPages::recentPage(const SeriesName& s, int64_t limit) {
  Result<CandlePage> got = inner_.recentPage(s, limit);
  tell(progress_, s,
       got ? std::span<const Candle>(got.value().Candles) : std::span<const Candle>{});
  return got;
}

Result<SourcedPage> ProgressPages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                               int64_t limit) {
  return told(progress_, s, inner_.historyPage(s, after, limit));
}

// Calls the inner source's own walkPage, not historyPage, so that wrapping a source does not
// change how it serves a walk.
Result<WalkPage> ProgressPages::walkPage(const SeriesName& s, std::optional<int64_t> after,
                                         int64_t limit) {
  return told(progress_, s, inner_.walkPage(s, after, limit));
}

// Nothing is told here, as handing over candles is not the arrival of a page.
bool ProgressPages::handOver(std::span<const Candle> kept, std::vector<Candle>& out) {
  return inner_.handOver(kept, out);
}

}  // namespace vantrel
