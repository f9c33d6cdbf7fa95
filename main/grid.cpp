// main/grid.cpp: the strategy grid, and the replay of many series in parallel. Each series is
// replayed whole on one thread and its lines are written by the calling thread in series order,
// so that the files and the summary's sums come out as from one thread.
#include "main/grid.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/catalogue.h"
#include "exchange/description.h"

namespace vantrel {

namespace {

constexpr std::string_view provider = exchangeSpec.Provider;

// The combinations of a series at this interval, in the order of their rows.
template <class F>
void forEachCombination(const RunState& st, const std::string& interval, F&& f) {
  for (const Strategy strategy : st.Strategies) {
    const bool refined = strategyCatalogue[static_cast<size_t>(strategy)].IsRefined;
    for (const double th : st.Thresholds) {
      // The refined strategy runs only at its interval's own threshold.
      if (refined && !allowStrategy1Refined(interval, th)) continue;
      f(strategy, th);
    }
  }
}

SeriesKey keyOf(const RunState& st, const std::string& symbol, const std::string& interval,
                std::string_view strategy, double th) {
  return {st.RunAt, st.Host, std::string(provider), symbol, interval, std::string(strategy), th};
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
  sum.FundingROI += m.FundingROI;
  sum.RealizedROI += m.RealizedROI;
}

// One pair's share of a replayed series, made on a replay thread: the figures of each
// combination for the summary, and its lines encoded and joined.
struct PairOutcome {
  std::vector<Metrics> Figures;  // in the order of the rows
  EncodedLines Rows;
  EncodedLines Trades;  // none without a trade file
};

// A replayed series waiting for its lines to be written.
struct Outcome {
  std::string Symbol;
  std::string Interval;
  std::optional<Error> Failure;
  int64_t Candles = 0;
  std::vector<PairOutcome> Pairs;  // in the order of the pairs
  std::exception_ptr Thrown;       // rethrown on the calling thread in its turn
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
  std::optional<SeriesFunding> funding;
  if (in.Funding) funding = SeriesFunding{in.Funding->Rates, intervalByLabel(out.Interval).Millis};
  replay.load(candles, funding);
  out.Pairs.resize(st.Pairs.size());
  // The pairs inside: a strategy's positions at a threshold are managed once, then booked at
  // each pair's costs.
  forEachCombination(st, out.Interval, [&](Strategy strategy, double th) {
    // One row for every pair: only its figures differ.
    Row row =
        rowOf(keyOf(st, out.Symbol, out.Interval, strategyName(strategy), th), out.Candles, {});
    for (size_t p = 0; p < st.Pairs.size(); ++p) {
      const bool withTrades = st.Pairs[p].Trades != nullptr;
      const SimResult& res = replay.replay(strategy, th, st.Pairs[p].Costs, withTrades);
      PairOutcome& o = out.Pairs[p];
      o.Figures.push_back(res.Metrics);
      row.Metrics = res.Metrics;
      o.Rows.add(encodeRow(row));
      if (!withTrades) continue;
      for (const Trade& t : res.Trades) o.Trades.add(encodeTrade(row.Key, t));
    }
  });
  return out;
}

void writeLines(CostPair& pair, const PairOutcome& o) {
  for (const Metrics& m : o.Figures) addToSummary(*pair.Sum, m);
  // A series' lines go out together, in one write a file (a page at a time into a pipe), since a
  // system call a line made the writing thread the slowest part of an offline run; they were
  // joined on the replay thread, since with several pairs joining and freeing them did the
  // same. A disk that fills up still cuts at most one line, which the writer takes back.
  (void)pair.Results->writeEncoded(o.Rows);
  if (pair.Trades != nullptr) (void)pair.Trades->writeEncoded(o.Trades);
}

void writeOutcome(RunState& st, Outcome& o) {
  if (o.Failure) {
    writeFailure(st, o.Symbol, o.Interval, *o.Failure);
    return;
  }
  for (size_t p = 0; p < st.Pairs.size(); ++p) writeLines(st.Pairs[p], o.Pairs[p]);
}

}  // namespace

Row emptyRow(const RunState& st, const std::string& symbol, const std::string& interval) {
  Row r;
  r.Key = keyOf(st, symbol, interval, "", 0);
  return r;
}

void writeFailure(RunState& st, const std::string& symbol, const std::string& interval,
                  const Error& error) {
  if (error.Kind == ErrorKind::NotStored) ++st.NotStored;
  Row row = emptyRow(st, symbol, interval);
  row.Error = error.Message;
  for (CostPair& pair : st.Pairs) {
    pair.Sum->Failed = saturatingAdd(pair.Sum->Failed, 1);
    (void)pair.Results->write(row);
  }
}

Result<std::vector<Strategy>> strategiesNamed(std::span<const std::string> names) {
  std::vector<Strategy> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::optional<StrategySpec> spec = strategyByName(name);
    if (!spec) return errorf("unknown strategy: %s", name.c_str());
    out.push_back(spec->Id);
  }
  return out;
}

ThreadsWithin threadsWithin(int wanted) {
  std::mutex m;
  std::condition_variable released;
  bool go = false;
  std::vector<std::thread> started;
  std::vector<std::unique_ptr<char[]>> blocks(static_cast<size_t>(std::max(wanted, 0)));
  for (size_t i = 0; i < blocks.size(); ++i) {
    try {
      started.emplace_back([&, i] {
        // A replay thread's first allocation takes it an arena, address space the limit counts.
        blocks[i] = std::make_unique<char[]>(4096);
        std::unique_lock lock(m);
        released.wait(lock, [&] { return go; });
      });
    } catch (const std::exception&) {
      break;
    }
  }
  {
    const std::lock_guard lock(m);
    go = true;
  }
  released.notify_all();
  for (std::thread& t : started) t.join();
  const int n = static_cast<int>(started.size());
  return {n, n >= wanted ? wanted : std::max(1, n / 2)};
}

int replayJobs(int64_t requested, unsigned cores) {
  constexpr int64_t most = 256;
  const int64_t n = requested > 0 ? requested : static_cast<int64_t>(cores);
  return static_cast<int>(std::clamp<int64_t>(n, 1, most));
}

namespace {

// Series k waits in slot k % window. A worker takes series k only once series k - window has
// been handed to the writer, so a slot is never wanted twice and at most `window` outcomes wait
// besides the one being written. The window spans several series a thread: a series of
// one-minute candles costs as much as the rest of its symbol, and with a window of one a thread
// the others would wait for it.
class OutcomeSlots {
 public:
  OutcomeSlots(size_t threads, size_t count)
      : window_(threads * outcomesPerThread), count_(count), slots_(window_) {}

  // The next series for a worker, or nothing once every series is taken or stop() was called.
  std::optional<size_t> take() {
    std::unique_lock lock(m_);
    workFree_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < taken_ + window_; });
    if (stop_ || next_ >= count_) return std::nullopt;
    return next_++;
  }

  void put(size_t k, Outcome o) {
    bool awaited = false;
    {
      const std::lock_guard lock(m_);
      slots_[k % window_] = std::move(o);
      awaited = k == taken_;
    }
    // Only the series the writer waits for wakes it: a wake-up costs both cores time.
    if (awaited) outcomeReady_.notify_one();
  }

  // The outcome of series k once it is there; its slot is free again.
  Outcome await(size_t k) {
    Outcome o;
    {
      std::unique_lock lock(m_);
      std::optional<Outcome>& slot = slots_[k % window_];
      outcomeReady_.wait(lock, [&] { return slot.has_value(); });
      o = std::move(*slot);
      slot.reset();
      taken_ = k + 1;
    }
    // One slot is free, for one worker: waking them all made a herd on every series.
    workFree_.notify_one();
    return o;
  }

  void stop() {
    {
      const std::lock_guard lock(m_);
      stop_ = true;
    }
    workFree_.notify_all();
  }

 private:
  const size_t window_, count_;
  std::mutex m_;
  std::condition_variable workFree_, outcomeReady_;
  size_t next_ = 0;
  size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::optional<Outcome>> slots_;
};

// False when not one thread could be started, before any series was taken.
bool replayOnThreads(RunState& st, size_t count, const SeriesSource& source, size_t threads,
                     const SeriesDone& done, const std::function<bool()>& stopping) {
  OutcomeSlots slots(threads, count);
  const auto worker = [&] {
    SeriesReplay replay;
    while (const std::optional<size_t> k = slots.take()) {
      Outcome o;
      try {
        o = replaySeries(st, replay, source(*k));
      } catch (...) {
        o.Thrown = std::current_exception();
      }
      slots.put(*k, std::move(o));
    }
  };

  std::vector<std::thread> pool;
  // Whatever ends the writing, the workers are stopped and joined first.
  struct Joiner {
    OutcomeSlots& slots;
    std::vector<std::thread>& pool;
    ~Joiner() {
      slots.stop();
      for (std::thread& t : pool) t.join();
    }
  } joiner{slots, pool};
  for (size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::exception&) {
      break;  // refused by the limits: the threads started share the work
    }
  }
  if (pool.empty()) return false;

  for (size_t k = 0; k < count && !stopping(); ++k) {
    Outcome o = slots.await(k);
    if (o.Thrown) std::rethrow_exception(o.Thrown);
    if (stopping()) return true;
    writeOutcome(st, o);
    if (done) done(k, o.Failure.has_value());
  }
  return true;
}

}  // namespace

void replayInOrder(RunState& st, size_t count, const SeriesSource& source, int jobs,
                   const SeriesDone& done, const StopCheck& stopped) {
  const std::function<bool()> stopping = [&stopped] { return stopped && stopped(); };
  const size_t threads = std::min(static_cast<size_t>(std::max(jobs, 1)), count);
  if (threads > 1 && replayOnThreads(st, count, source, threads, done, stopping)) return;
  for (size_t k = 0; k < count && !stopping(); ++k) {
    Outcome o = replaySeries(st, st.Replay, source(k));
    if (stopping()) return;
    writeOutcome(st, o);
    if (done) done(k, o.Failure.has_value());
  }
}

}  // namespace vantrel
