// main/grid.cpp: the strategy grid, and the replay of many series in parallel. Each series is
// replayed whole on one thread and its lines are written by the calling thread in series order,
// so that the files and the summary's sums come out as from one thread.
#include "main/grid.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/catalogue.h"

namespace vantrel {

namespace {

constexpr std::string_view provider = "okx_public";

// The combinations of a series at this interval, in the order of their rows.
template <class F>
void forEachCombination(const RunState& st, const std::string& interval, F&& f) {
  for (const std::string& strategy : st.Strategies) {
    const std::optional<StrategySpec> spec = strategyByName(strategy);
    for (const double th : confidenceThresholds) {
      // The refined strategy runs only at its interval's own threshold.
      if (spec && spec->IsRefined && !allowStrategy1Refined(interval, th)) continue;
      f(strategy, th);
    }
  }
}

SeriesKey keyOf(const RunState& st, const std::string& symbol, const std::string& interval,
                const std::string& strategy, double th) {
  return {st.RunAt, st.Host, std::string(provider), symbol, interval, strategy, th};
}

Row rowOf(SeriesKey key, int64_t candles, const Metrics& m) {
  Row row;
  row.Key = std::move(key);
  row.Candles = candles;
  row.Metrics = m;
  return row;
}

void addToSummary(Summary& sum, const Metrics& m) {
  sum.Combos = saturatingAdd(sum.Combos, 1);
  sum.Trades = saturatingAdd(sum.Trades, m.Trades);
  sum.Wins = saturatingAdd(sum.Wins, m.Wins);
  sum.Losses = saturatingAdd(sum.Losses, m.Losses);
  sum.GrossRealizedROI += m.GrossRealizedROI;
  sum.CostROI += m.CostROI;
  sum.RealizedROI += m.RealizedROI;
}

// One combination's lines, encoded on a replay thread, and its figures for the summary.
struct Combination {
  Metrics Figures;
  Result<std::string> RowLine = Error{};
  std::vector<Result<std::string>> TradeLines;  // none without a trade file
};

// A replayed series waiting for its lines to be written.
struct Outcome {
  std::string Symbol;
  std::string Interval;
  std::optional<Error> Failure;
  int64_t Candles = 0;
  std::vector<Combination> Combinations;
  std::exception_ptr Thrown;  // rethrown on the calling thread in its turn
};

// Reads only the run's settings in st, never its writers or summary. The lines are encoded here,
// so that the writing thread only hands them to the files.
Outcome replaySeries(const RunState& st, SeriesReplay& replay, SeriesInput in) {
  Outcome out;
  out.Symbol = std::move(in.Symbol);
  out.Interval = std::move(in.Interval);
  if (!in.Candles) {
    out.Failure = in.Candles.error();
    return out;
  }
  const std::vector<Candle>& candles = in.Candles.value();
  out.Candles = static_cast<int64_t>(candles.size());
  replay.load(candles);
  forEachCombination(st, out.Interval, [&](const std::string& strategy, double th) {
    const SimResult res = replay.replay(strategy, th, st.Costs);
    Combination& c = out.Combinations.emplace_back();
    c.Figures = res.Metrics;
    Row row = rowOf(keyOf(st, out.Symbol, out.Interval, strategy, th), out.Candles, res.Metrics);
    c.RowLine = encodeRow(row);
    if (st.Trades == nullptr) return;
    c.TradeLines.reserve(res.Trades.size());
    for (const Trade& t : res.Trades) c.TradeLines.push_back(encodeTrade(row.Key, t));
  });
  return out;
}

void writeOutcome(RunState& st, Outcome& o) {
  if (o.Failure) {
    writeFailure(st, o.Symbol, o.Interval, *o.Failure);
    return;
  }
  // A series' lines go out in one write per file: a write a line would make the writing
  // thread the one that holds the replay threads back.
  std::vector<Result<std::string>> rows, trades;
  rows.reserve(o.Combinations.size());
  for (Combination& c : o.Combinations) {
    rows.push_back(std::move(c.RowLine));
    if (st.Trades != nullptr) {
      for (Result<std::string>& line : c.TradeLines) trades.push_back(std::move(line));
    }
    addToSummary(*st.Sum, c.Figures);
  }
  (void)st.Results->writeEncoded(rows);
  if (st.Trades != nullptr) (void)st.Trades->writeEncoded(trades);
}

}  // namespace

Row emptyRow(const RunState& st, const std::string& symbol, const std::string& interval) {
  Row r;
  r.Key = keyOf(st, symbol, interval, "", 0);
  return r;
}

void writeFailure(RunState& st, const std::string& symbol, const std::string& interval,
                  const Error& error) {
  st.Sum->Failed = saturatingAdd(st.Sum->Failed, 1);
  Row row = emptyRow(st, symbol, interval);
  row.Error = error.Message;
  (void)st.Results->write(row);
}

void runGrid(RunState& st, const std::string& symbol, const std::string& interval,
             std::span<const Candle> candles) {
  st.Replay.load(candles);
  const auto n = static_cast<int64_t>(candles.size());
  forEachCombination(st, interval, [&](const std::string& strategy, double th) {
    const SimResult res = st.Replay.replay(strategy, th, st.Costs);
    const Row row = rowOf(keyOf(st, symbol, interval, strategy, th), n, res.Metrics);
    (void)st.Results->write(row);
    if (st.Trades != nullptr) {
      for (const Trade& t : res.Trades) (void)st.Trades->write(row.Key, t);
    }
    addToSummary(*st.Sum, res.Metrics);
  });
}

int replayJobs(int64_t requested, unsigned cores) {
  constexpr int64_t most = 256;
  const int64_t n = requested > 0 ? requested : static_cast<int64_t>(cores);
  return static_cast<int>(std::clamp<int64_t>(n, 1, most));
}

void replayInOrder(RunState& st, size_t count, const SeriesSource& source, int jobs,
                   const SeriesDone& done) {
  const size_t threads = std::min(static_cast<size_t>(std::max(jobs, 1)), count);
  if (threads <= 1) {
    for (size_t k = 0; k < count; ++k) {
      Outcome o = replaySeries(st, st.Replay, source(k));
      writeOutcome(st, o);
      if (done) done(k, o.Failure.has_value());
    }
    return;
  }

  // Series k waits in slot k % window. A worker takes series k only once series k - window has
  // been handed to the writer, so a slot is never wanted twice and at most `window` outcomes
  // wait besides the one being written. The window spans several series a thread: a series of
  // one-minute candles costs as much as the rest of its symbol, and with a window of one a
  // thread the others would wait for it.
  const size_t window = threads * outcomesPerThread;
  struct Shared {
    std::mutex m;
    std::condition_variable workFree, outcomeReady;
    size_t next = 0;
    size_t taken = 0;
    bool stop = false;
    std::vector<std::optional<Outcome>> slots;
  } sh;
  sh.slots.resize(window);
  const auto worker = [&] {
    SeriesReplay replay;
    for (;;) {
      size_t k = 0;
      {
        std::unique_lock lock(sh.m);
        sh.workFree.wait(
            lock, [&] { return sh.stop || sh.next >= count || sh.next < sh.taken + window; });
        if (sh.stop || sh.next >= count) return;
        k = sh.next++;
      }
      Outcome o;
      try {
        o = replaySeries(st, replay, source(k));
      } catch (...) {
        o.Thrown = std::current_exception();
      }
      {
        const std::lock_guard lock(sh.m);
        sh.slots[k % window] = std::move(o);
      }
      sh.outcomeReady.notify_one();
    }
  };

  std::vector<std::thread> pool;
  // Whatever ends the writing, the workers are stopped and joined first.
  struct Joiner {
    Shared& sh;
    std::vector<std::thread>& pool;
    ~Joiner() {
      {
        const std::lock_guard lock(sh.m);
        sh.stop = true;
      }
      sh.workFree.notify_all();
      for (std::thread& t : pool) t.join();
    }
  } joiner{sh, pool};
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);

  for (size_t k = 0; k < count; ++k) {
    Outcome o;
    {
      std::unique_lock lock(sh.m);
      std::optional<Outcome>& slot = sh.slots[k % window];
      sh.outcomeReady.wait(lock, [&] { return slot.has_value(); });
      o = std::move(*slot);
      slot.reset();
      sh.taken = k + 1;
    }
    sh.workFree.notify_all();
    if (o.Thrown) std::rethrow_exception(o.Thrown);
    writeOutcome(st, o);
    if (done) done(k, o.Failure.has_value());
  }
}

}  // namespace vantrel
