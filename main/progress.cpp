// main/progress.cpp: the progress line, its counts taken after the series and symbol it
// reports, so that the last line reads all of them done.
#include "main/progress.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace vantrel {

namespace {

// Keeps the run's counts of finished series and symbols and writes them to the platform's standard
// error when switched on. The counters move before the switch is tested, so they stay right with
// output off. On a terminal seriesDone redraws one line, which finish must end after the last
// series; elsewhere a finished symbol adds a whole line. Both ways meet in show, which builds the
// text for write to send and flush.
std::string clockText(std::chrono::seconds d) {
  const auto s = d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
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
  ++seriesDone_;
  if (failed) ++failed_;
  if (symbolEnds) ++symbolsDone_;
  if (!on_) return;
  if (platform_.StderrIsTerminal) {
    // The carriage return and erase code clear the old line first, so a shorter text leaves no
    // tail of a longer one.
    show("\r\x1b[K", "", next);
  } else if (symbolEnds) {
    show("", "\n", next);
  }
}

void Progress::symbolDone() {
  ++symbolsDone_;
  if (on_ && !platform_.StderrIsTerminal) show("", "\n", "");
}

void Progress::finish() {
  if (on_ && platform_.StderrIsTerminal && series_ > 0) write(platform_.Stderr, "\n");
}

std::chrono::steady_clock::time_point Progress::clock() const {
  // The constructor calls this to set start_, so platform_ must stay declared before start_.
  return platform_.now ? platform_.now() : std::chrono::steady_clock::now();
}

// The time left is the pace so far, pauses and retries included, times the series left.
void Progress::show(std::string_view before, std::string_view after, std::string_view next) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto elapsed = clock() - start_;
  std::string line(before);
  line += "vantrel: symbols " + std::to_string(symbolsDone_) + "/" + std::to_string(symbols_) +
          ", series " + std::to_string(seriesDone_) + "/" + std::to_string(series_);
  // Integer division rounds down: 199 of 200 reads 99%, and 100% needs all of them.
  if (series_ > 0) line += " (" + std::to_string(seriesDone_ * 100 / series_) + "%)";
  line += ", failed " + std::to_string(failed_) + ", elapsed " +
          clockText(duration_cast<seconds>(elapsed));
  if (limiter_ != nullptr) {
    line += ", waited for the rate limit " + clockText(duration_cast<seconds>(limiter_->waited()));
  }
  if (seriesDone_ > 0 && seriesDone_ < series_) {
    // With 10 of 40 series done in 60 s, this is 6 s times 30, shown as 0:03:00.
    const auto left = elapsed / seriesDone_ * (series_ - seriesDone_);
    line += ", left ~" + clockText(duration_cast<seconds>(left));
  }
  if (!next.empty()) line += ", now ";
  line += next;
  line += after;
  write(platform_.Stderr, line);
}

}  // namespace vantrel
