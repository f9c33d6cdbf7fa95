// main/grid.h: the strategy grid of one series, and the replay of many series on several
// threads with their lines written in exactly the order and bytes of one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backtest/backtest.h"
#include "candles/candles.h"
#include "core/catalogue.h"
#include "core/core.h"
#include "records/records.h"

namespace vantrel {

// One (fee, slippage) pair of the run and where its lines and figures go: a run of one pair
// writes exactly what a sweep writes for it.
struct CostPair {
  CostConfig Costs;
  LineWriter* Results = nullptr;
  LineWriter* Trades = nullptr;  // absent without -trades-out
  Summary* Sum = nullptr;
};

// What the loop and the grid share for the whole run; the entry point owns all of it.
struct RunState {
  std::vector<std::string> Intervals;
  std::vector<Strategy> Strategies;
  // In the order of the rows; the refined strategy runs only at its interval's own threshold.
  std::vector<double> Thresholds{confidenceThresholds.begin(), confidenceThresholds.end()};
  std::vector<CostPair> Pairs;  // every pair has a trade writer, or none has
  std::string RunAt;
  std::string Host;
  SeriesReplay Replay;    // the one-thread grid's storage, kept from series to series
  int64_t NotStored = 0;  // failures for candles the store does not hold
};

// The row of a series before the grid fills it: identity only.
Row emptyRow(const RunState& st, const std::string& symbol, const std::string& interval);

// A series that could not be had: one failure row and a count in the summary, for every pair.
void writeFailure(RunState& st, const std::string& symbol, const std::string& interval,
                  const Error& error);

// The strategies of these names, in their order; the first name outside the catalogue is the
// error ("unknown strategy: x").
Result<std::vector<Strategy>> strategiesNamed(std::span<const std::string> names);

// Series k of a replay: its symbol, its interval label, and its candles or the error that
// makes it a failure row.
struct SeriesInput {
  std::string Symbol;
  std::string Interval;
  Result<std::vector<Candle>> Candles = Error{};
  // With -funding, the history of the symbol, which covers what the candles need; null without.
  std::shared_ptr<const FundingHistory> Funding = nullptr;
};
// Called on worker threads, several at once, once for each k.
using SeriesSource = std::function<SeriesInput(size_t k)>;
// Called on the calling thread after the lines of series k are written, in order of k.
using SeriesDone = std::function<void(size_t k, bool failed)>;

// Outcomes (a series' encoded lines of every pair, its candles gone) that may wait for their
// turn, a thread.
inline constexpr size_t outcomesPerThread = 8;

// Asked before each series is written, on the calling thread; true: write no more.
using StopCheck = std::function<bool()>;

// Replays series 0 to count - 1 on `jobs` threads (the calling thread alone for 1, fetching
// each series in its turn), each series loaded once for every pair. For each series and pair,
// either its failure row or, for every selected strategy at every threshold the refined rule
// lets through, a row and its trade lines; the figures are added into the pair's summary. Lines
// and sums come out exactly as from one thread. At most `jobs` series are loaded or replayed at
// once, and at most outcomesPerThread x `jobs` wait for their turn; when the limits refuse
// threads, those started do the work, or the calling thread alone. Once stopped says so, no
// further series is written: those written are whole, with their lines. Write errors are
// ignored.
void replayInOrder(RunState& st, size_t count, const SeriesSource& source, int jobs,
                   const SeriesDone& done = {}, const StopCheck& stopped = {});

// How many threads of `wanted` could run at once (each with an arena of its own), tried before
// any file is emptied. When the process's limits (ulimit -u, ulimit -v) refuse some, half of
// those that started are used, leaving room for what a replay needs; never fewer than 1.
struct ThreadsWithin {
  int Started = 0;
  int Usable = 1;
};
ThreadsWithin threadsWithin(int wanted);

// The number of replay threads for -jobs: `requested` when positive, else one per core, at
// most 256. cores is what the platform reports, 0 when it does not know.
int replayJobs(int64_t requested, unsigned cores);

}  // namespace vantrel
