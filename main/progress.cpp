// main/progress.cpp: the progress line, its counts taken after the series and symbol it
// reports, so that the last line reads all of them done.
#include "main/progress.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel {

namespace {

using namespace std::chrono_literals;

// A long series' pages redraw the line at most this often.
constexpr auto pageRedraw = 100ms;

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

void write(std::ostream* out, std::string_view text) {
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

}  // namespace

Progress::Progress(const Platform& platform, bool on, size_t symbols, size_t intervals,
                   const RateLimiter* limiter)
    : platform_(platform),
      on_(on && platform.Stderr != nullptr),
      symbols_(symbols),
      series_(symbols * intervals),
      limiter_(limiter),
      start_(clock()) {}

void Progress::seriesDone(bool failed, bool symbolEnds, std::string_view next) {
  const std::lock_guard<std::mutex> lock(m_);
  ++seriesDone_;
  if (failed) ++failed_;
  if (symbolEnds) ++symbolsDone_;
  next_ = next;
  pageSeries_.clear();
  pages_ = 0;
  if (!on_) return;
  if (platform_.StderrIsTerminal) {
    redraw(next);
  } else if (symbolEnds) {
    write(platform_.Stderr, wholeLine(clock() - start_, next) + "\n");
  }
}

void Progress::symbolDone() {
  const std::lock_guard<std::mutex> lock(m_);
  ++symbolsDone_;
  if (on_ && !platform_.StderrIsTerminal) {
    write(platform_.Stderr, wholeLine(clock() - start_, "") + "\n");
  }
}

void Progress::pageDone(const SeriesName& s) {
  if (!on_ || !platform_.StderrIsTerminal) return;
  const std::lock_guard<std::mutex> lock(m_);
  std::string name = std::string(s.InstID) + " " + std::string(s.Label);
  if (name == pageSeries_) {
    ++pages_;
  } else {
    pageSeries_ = std::move(name);
    pages_ = 1;
  }
  // A series of one page moves the line when it is done.
  if (pages_ < 2) return;
  const auto now = clock();
  if (now - drawnAt_ < pageRedraw) return;
  drawnAt_ = now;
  const std::string line =
      fittedLine(now - start_, pageSeries_ + " page " + std::to_string(pages_));
  write(platform_.Stderr, "\r\x1b[K" + line);
  lastWhole_ = false;
}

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
  std::string line = "vantrel: symbols " + std::to_string(symbolsDone_) + "/" +
                     std::to_string(symbols_) + ", series " + std::to_string(seriesDone_) + "/" +
                     std::to_string(series_);
  if (series_ > 0) line += " (" + std::to_string(seriesDone_ * 100 / series_) + "%)";
  line += ", failed " + std::to_string(failed_) + ", elapsed " + secondsText(elapsed);
  if (limiter_ != nullptr) {
    line += ", waited for the rate limit " + secondsText(limiter_->waited());
  }
  if (seriesDone_ > 0 && seriesDone_ < series_) {
    line += ", left ~" + secondsText(elapsed / seriesDone_ * (series_ - seriesDone_));
  }
  if (!next.empty()) line += ", now ";
  line += next;
  return line;
}

std::string Progress::fittedLine(std::chrono::steady_clock::duration elapsed,
                                 std::string_view next) const {
  std::vector<std::string> parts;
  std::string first =
      "vantrel: series " + std::to_string(seriesDone_) + "/" + std::to_string(series_);
  if (series_ > 0) first += " (" + std::to_string(seriesDone_ * 100 / series_) + "%)";
  if (seriesDone_ > 0 && seriesDone_ < series_) {
    parts.push_back("left ~" + secondsText(elapsed / seriesDone_ * (series_ - seriesDone_)));
  }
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
    if (line.size() + 2 + p.size() <= width) line += ", " + p;
  }
  return line;
}

void Progress::redraw(std::string_view next) {
  const auto now = clock();
  drawnAt_ = now;
  lastWhole_ = seriesDone_ == series_;
  write(platform_.Stderr,
        "\r\x1b[K" + (lastWhole_ ? wholeLine(now - start_, next) : fittedLine(now - start_, next)));
}

Result<CandlePage> ProgressPages::recentPage(const SeriesName& s, int64_t limit) {
  Result<CandlePage> got = inner_.recentPage(s, limit);
  progress_.pageDone(s);
  return got;
}

Result<SourcedPage> ProgressPages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                               int64_t limit) {
  Result<SourcedPage> got = inner_.historyPage(s, after, limit);
  progress_.pageDone(s);
  return got;
}

}  // namespace vantrel
