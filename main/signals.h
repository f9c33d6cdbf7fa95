// main/signals.h: SIGINT and SIGTERM as a request to stop after the series being written, and
// the page source that gives up on its next page once one came.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "candles/candles.h"

namespace vantrel {

// Catches SIGINT and SIGTERM, unless the process started with them ignored: the first of them
// is only noted; a second one ends the process as the signal would have without the handler.
void catchStopSignals();
// The signal caught, 0 while none came. Async-signal-safe to set, and any thread may read it.
int caughtStopSignal();

// Sleeps for d, or less once stopped says a stop was asked: it is looked at every few tens of
// milliseconds, whichever thread the signal landed on.
void sleepUnlessStopped(std::chrono::milliseconds d, const std::function<int()>& stopped);

// The exit status and name of a run stopped by signal: 130 and "SIGINT", 143 and "SIGTERM".
int stoppedStatus(int signal);
std::string signalName(int signal);

// What a run stopped by signal says on standard error: how far it got, in whole symbols and in
// series written of all of them.
std::string stopNote(int signal, size_t seriesWritten, size_t series, size_t perSymbol);

// Another source's pages until a stop is asked for; from then on an error, so that a series
// walked for long ends at its next page. The series then goes unwritten.
class StoppablePages final : public PageSource {
 public:
  StoppablePages(PageSource& inner, std::function<int()> stopped)
      : inner_(inner), stopped_(std::move(stopped)) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  Result<WalkPage> walkPage(const SeriesName& s, std::optional<int64_t> after,
                            int64_t limit) override;
  bool handOver(std::span<const Candle> kept, std::vector<Candle>& out) override;
  void pause(std::chrono::milliseconds d) override;

 private:
  PageSource& inner_;
  std::function<int()> stopped_;
};

}  // namespace vantrel
