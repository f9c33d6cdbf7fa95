// main/signals.cpp: the handler only stores the signal's number; the replay reads it between
// series and pages, so that every line written is whole and the summary counts them all, and
// the exchange client and the pauses read it to cut a request or a wait short.
#include "main/signals.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vantrel {

namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch these");

void onStopSignal(int sig) {
  int none = 0;
  if (caught.compare_exchange_strong(none, sig)) return;
  // Asked twice: the user means now.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted calls go on: a line is written whole; a pause looks at the signal itself.
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM}) {
    // A signal ignored from the start (SIGINT of a shell's background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

int caughtStopSignal() { return caught.load(); }

void sleepUnlessStopped(std::chrono::milliseconds d, const std::function<int()>& stopped) {
  constexpr std::chrono::milliseconds look{50};
  const auto until = std::chrono::steady_clock::now() + d;
  for (auto now = std::chrono::steady_clock::now(); now < until && stopped() == 0;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, look));
  }
}

int stoppedStatus(int signal) { return 128 + signal; }

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string stopNote(int signal, size_t seriesWritten, size_t series, size_t perSymbol) {
  const size_t symbols = perSymbol == 0 ? 0 : series / perSymbol;
  const size_t symbolsDone = perSymbol == 0 ? 0 : seriesWritten / perSymbol;
  return "vantrel: stopped by " + signalName(signal) + " after symbols " +
         std::to_string(symbolsDone) + "/" + std::to_string(symbols) + ", series " +
         std::to_string(seriesWritten) + "/" + std::to_string(series) +
         "; the summary counts the series written";
}

Result<CandlePage> StoppablePages::recentPage(const SeriesName& s, int64_t limit) {
  if (stopped_() != 0) return errorf("stopped");
  return inner_.recentPage(s, limit);
}

Result<SourcedPage> StoppablePages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                                int64_t limit) {
  if (stopped_() != 0) return errorf("stopped");
  return inner_.historyPage(s, after, limit);
}

Result<WalkPage> StoppablePages::walkPage(const SeriesName& s, std::optional<int64_t> after,
                                          int64_t limit) {
  if (stopped_() != 0) return errorf("stopped");
  return inner_.walkPage(s, after, limit);
}

bool StoppablePages::handOver(std::span<const Candle> kept, std::vector<Candle>& out) {
  return inner_.handOver(kept, out);
}

void StoppablePages::pause(std::chrono::milliseconds d) {
  if (stopped_() == 0) inner_.pause(d);
}

}  // namespace vantrel
