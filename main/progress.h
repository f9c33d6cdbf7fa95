// main/progress.h: opt-in progress on standard error, never on standard output or in the files.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "exchange/exchange.h"
#include "main/run.h"

namespace vantrel {

// One line redrawn in place on a terminal after every series, otherwise one line per finished
// symbol: the counts done of all, the share of series done, failures, time spent and left, and
// the series being worked on.
class Progress {
 public:
  Progress(const Platform& platform, bool on, size_t symbols, size_t intervals,
           const RateLimiter* limiter);

  // A series is written; symbolEnds when it was its symbol's last, next names the series worked
  // on from now ("" after the last).
  void seriesDone(bool failed, bool symbolEnds, std::string_view next);
  // A symbol without any series.
  void symbolDone();
  void finish();

 private:
  std::chrono::steady_clock::time_point clock() const;
  void show(std::string_view before, std::string_view after, std::string_view next);

  const Platform& platform_;
  const bool on_;
  const size_t symbols_, series_;
  const RateLimiter* limiter_;  // null when requests go unlimited
  size_t symbolsDone_ = 0, seriesDone_ = 0, failed_ = 0;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace vantrel
