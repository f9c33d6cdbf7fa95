// The strategy grid of one series, in nanoseconds per candle: the indicator series alone, the
// replays alone over a loaded series, and the whole grid (load and every replay), in this
// process and as the first grid of a fresh process, with funding, next to the grid as one simulate
// call per combination, a sweep of cost pairs over one load against as many grids, and the floor:
// one pass over the candles reading the close and writing six doubles. Minor page faults per 1,000
// candles show whether storage is reused. Over a deterministic random walk of 1-minute candles.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"
#include "bench/walk.h"
#include "indicators/indicators.h"
#include "main/grid.h"
#include "records/records.h"

namespace vantrel {
namespace {

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// ns_per_candle in CPU time; faults_per_1k_candles over the timed loop.
void perCandle(benchmark::State& state, size_t n, long faults) {
  state.counters["ns_per_candle"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["faults_per_1k_candles"] =
      static_cast<double>(faults) * 1000.0 /
      (static_cast<double>(state.iterations()) * static_cast<double>(n));
}

constexpr std::array<double, 8> thresholds = {0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.40, 0.50};
constexpr std::array<Strategy, 3> strategies = {Strategy::LongBaseline, Strategy::LongRefined,
                                                Strategy::ShortBaseline};
const CostConfig costs{5, 2};

// A sweep of ten (fee, slippage) pairs: fees 0, 2, 5, 10, 20 with slippages 0 and 2.
std::vector<CostConfig> sweepPairs(size_t count) {
  std::vector<CostConfig> out;
  for (const double fee : {0.0, 2.0, 5.0, 10.0, 20.0}) {
    for (const double slippage : {0.0, 2.0}) out.push_back({fee, slippage});
  }
  out.resize(count);
  return out;
}

// Every combination a 1-minute series runs: 16, the refined strategy has none at "1m".
template <class Replay>
void everyCombination(Replay&& replay) {
  for (const Strategy s : strategies) {
    for (const double th : thresholds) {
      if (s == Strategy::LongRefined && !allowStrategy1Refined("1m", th)) continue;
      benchmark::DoNotOptimize(replay(s, th));
    }
  }
}

void BM_IndicatorSet(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  IndicatorSet set;
  set.compute(c);
  const long f0 = minorFaults();
  for (auto _ : state) {
    set.compute(c);
    benchmark::DoNotOptimize(set.hist().data());
  }
  perCandle(state, n, minorFaults() - f0);
}

// The four functions one by one, as every replay used to call them.
void BM_IndicatorFunctions(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  const long f0 = minorFaults();
  for (auto _ : state) {
    std::vector<double> closes(n);
    for (size_t i = 0; i < n; ++i) closes[i] = c[i].Close;
    benchmark::DoNotOptimize(rsi(closes, 14));
    benchmark::DoNotOptimize(macd(closes, 12, 26, 9));
    benchmark::DoNotOptimize(ema(closes, 20));
    benchmark::DoNotOptimize(ema(closes, 50));
  }
  perCandle(state, n, minorFaults() - f0);
}

void BM_ReplaysAlone(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  SeriesReplay r;
  r.load(c);
  const long f0 = minorFaults();
  for (auto _ : state) {
    // A load forgets the replays kept for the thresholds; it is not timed.
    state.PauseTiming();
    r.load(c);
    state.ResumeTiming();
    everyCombination([&](Strategy s, double th) { return r.replay(s, th, costs); });
  }
  perCandle(state, n, minorFaults() - f0);
}

void BM_LoadAlone(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  SeriesReplay r;
  r.load(c);
  const long f0 = minorFaults();
  for (auto _ : state) r.load(c);
  perCandle(state, n, minorFaults() - f0);
}

void BM_GridOfOneSeries(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  SeriesReplay r;
  r.load(c);
  const long f0 = minorFaults();
  for (auto _ : state) {
    r.load(c);
    everyCombination([&](Strategy s, double th) { return r.replay(s, th, costs); });
  }
  perCandle(state, n, minorFaults() - f0);
}

// The grid of one series with funding, settled every `hours` hours at rates of either sign over
// the whole series, against BM_GridOfOneSeries without it.
void BM_GridFunded(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const int64_t every = state.range(1) * 3'600'000;
  const std::vector<Candle> c = walk(n);
  std::vector<FundingRate> rates;
  for (int64_t t = c.front().OpenTime / every * every; t <= c.back().OpenTime; t += every) {
    rates.push_back({t, static_cast<double>(t / every % 5 - 2) * 0.0001});
  }
  const SeriesFunding funding{rates, 60000};
  SeriesReplay r;
  r.load(c, funding);
  const long f0 = minorFaults();
  for (auto _ : state) {
    r.load(c, funding);
    everyCombination([&](Strategy s, double th) { return r.replay(s, th, costs); });
  }
  perCandle(state, n, minorFaults() - f0);
}
BENCHMARK(BM_GridFunded)->ArgNames({"candles", "hours"})->ArgsProduct({{43200}, {8, 1}});

// The grid of one series at `pairs` cost pairs: one load, every combination at every pair, as a
// sweep replays it; and the same pairs as that many grids of their own, as separate runs do.
void BM_GridSweep(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<CostConfig> pairs = sweepPairs(static_cast<size_t>(state.range(1)));
  const bool separate = state.range(2) != 0;
  const std::vector<Candle> c = walk(n);
  SeriesReplay r;
  r.load(c);
  const long f0 = minorFaults();
  for (auto _ : state) {
    if (separate) {
      for (const CostConfig& pair : pairs) {
        r.load(c);
        everyCombination([&](Strategy s, double th) { return r.replay(s, th, pair); });
      }
      continue;
    }
    r.load(c);
    everyCombination([&](Strategy s, double th) {
      for (const CostConfig& pair : pairs) benchmark::DoNotOptimize(r.replay(s, th, pair));
      return 0;
    });
  }
  perCandle(state, n, minorFaults() - f0);
}
BENCHMARK(BM_GridSweep)
    ->ArgNames({"candles", "pairs", "separate"})
    ->ArgsProduct({{43200, 1000000}, {1, 10}, {0, 1}});

// One pass over the candles reading the close and writing six doubles: what any one-pass
// indicator set must at least pay, to set the grid against on this machine.
void BM_Floor(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  std::array<std::vector<double>, 6> out;
  for (std::vector<double>& v : out) v.assign(n, 0);
  const long f0 = minorFaults();
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const double x = c[i].Close;
      for (std::vector<double>& v : out) v[i] = x;
    }
    benchmark::ClobberMemory();
  }
  perCandle(state, n, minorFaults() - f0);
}

// The first grid of a fresh process and the three after it, run in a child started from this
// program with the candle count in its environment: nanoseconds per candle of the first, and
// minor page faults per 1,000 candles of the first and of the later ones.
constexpr const char* childVariable = "VANTREL_GRID_BENCH_CHILD";

void gridOnce(SeriesReplay& r, std::span<const Candle> c) {
  r.load(c);
  everyCombination([&](Strategy s, double th) { return r.replay(s, th, costs); });
}

// CPU time, as the in-process benchmarks count it.
double threadNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

[[noreturn]] void runChild(const char* candles) {
  const std::vector<Candle> c = walk(std::strtoull(candles, nullptr, 10));
  const long f0 = minorFaults();
  const double t0 = threadNanos();
  SeriesReplay r;
  gridOnce(r, c);
  const double t1 = threadNanos();
  const long f1 = minorFaults();
  for (int k = 0; k < 3; ++k) gridOnce(r, c);
  const long f2 = minorFaults();
  std::printf("%.0f %ld %ld\n", t1 - t0, f1 - f0, f2 - f1);
  std::fflush(stdout);
  std::_Exit(0);
}

// A child never returns to the benchmark runner.
const bool isChild = [] {
  if (const char* candles = std::getenv(childVariable)) runChild(candles);
  return false;
}();

struct ChildGrid {
  double Nanos = 0;
  long Faults = 0, LaterFaults = 0;
};

bool spawnChild(size_t n, ChildGrid& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string env = std::string(childVariable) + "=" + std::to_string(n);
  char* argv[] = {const_cast<char*>("grid_bench"), nullptr};
  char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t got = 0; spawned == 0 && (got = read(fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || status != 0) return false;
  return std::sscanf(text.c_str(), "%lf %ld %ld", &out.Nanos, &out.Faults, &out.LaterFaults) == 3;
}

void BM_GridFreshProcess(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  double least = 0;
  ChildGrid sum;
  for (auto _ : state) {
    ChildGrid g;
    if (!spawnChild(n, g)) {
      state.SkipWithError("the child process failed");
      return;
    }
    state.SetIterationTime(g.Nanos / 1e9);
    least = sum.Nanos == 0 ? g.Nanos : std::min(least, g.Nanos);
    sum.Nanos += g.Nanos;
    sum.Faults += g.Faults;
    sum.LaterFaults += g.LaterFaults;
  }
  const double runs = static_cast<double>(state.iterations());
  const double candles = static_cast<double>(n);
  state.counters["ns_per_candle"] = sum.Nanos / runs / candles;
  state.counters["min_ns_per_candle"] = least / candles;
  state.counters["faults_per_1k_candles"] = static_cast<double>(sum.Faults) * 1000 / runs / candles;
  state.counters["later_faults_per_1k_candles"] =
      static_cast<double>(sum.LaterFaults) * 1000 / runs / candles / 3;
}

void BM_GridAsSimulateCalls(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  const long f0 = minorFaults();
  for (auto _ : state) {
    everyCombination([&](Strategy s, double th) { return simulate(c, s, th, costs); });
  }
  perCandle(state, n, minorFaults() - f0);
}

// Many series through the parallel replay, rows and trade lines encoded and written to
// /dev/null, in wall-clock time: 24 series of 43,200 one-minute candles, one or two threads,
// without and with a trade file, at one cost pair or a sweep of ten.
void BM_ParallelReplay(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const bool withTrades = state.range(1) != 0;
  const std::vector<CostConfig> pairs = sweepPairs(static_cast<size_t>(state.range(2)));
  constexpr size_t count = 24, n = 43200;
  std::vector<std::vector<Candle>> series;
  for (size_t k = 0; k < count; ++k) series.push_back(walk(n, 60000, 0x9E3779B97F4A7C15u + k));
  Result<LineWriter> rows = LineWriter::create("/dev/null");
  Result<LineWriter> trades = LineWriter::create("/dev/null");
  if (!rows || !trades) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  std::vector<Summary> sums(pairs.size());
  RunState st;
  st.Strategies = {strategies.begin(), strategies.end()};
  // Every pair writes to the same two devices.
  for (size_t p = 0; p < pairs.size(); ++p) {
    st.Pairs.push_back({pairs[p], &rows.value(), withTrades ? &trades.value() : nullptr, &sums[p]});
  }
  const long f0 = minorFaults();
  for (auto _ : state) {
    replayInOrder(
        st, count,
        [&](size_t k) {
          return SeriesInput{"BTC-USDT-SWAP", "1m", series[k]};
        },
        jobs);
  }
  state.counters["ns_per_candle"] = benchmark::Counter(
      static_cast<double>(count * n),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["trades"] =
      static_cast<double>(sums[0].Trades) / static_cast<double>(state.iterations());
  state.counters["faults_per_1k_candles"] =
      static_cast<double>(minorFaults() - f0) * 1000.0 /
      (static_cast<double>(state.iterations()) * static_cast<double>(count * n));
}
BENCHMARK(BM_ParallelReplay)
    ->ArgNames({"jobs", "trades", "pairs"})
    ->ArgsProduct({{1, 2}, {0, 1}, {1, 10}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#define PER_SIZE ->Arg(300)->Arg(10000)->Arg(43200)->Arg(1000000)
BENCHMARK(BM_IndicatorSet) PER_SIZE;
BENCHMARK(BM_IndicatorFunctions) PER_SIZE;
BENCHMARK(BM_LoadAlone) PER_SIZE;
BENCHMARK(BM_ReplaysAlone) PER_SIZE;
BENCHMARK(BM_GridOfOneSeries) PER_SIZE;
BENCHMARK(BM_Floor) PER_SIZE;
BENCHMARK(BM_GridFreshProcess) PER_SIZE->UseManualTime()->Iterations(5);
BENCHMARK(BM_GridAsSimulateCalls) PER_SIZE;

}  // namespace
}  // namespace vantrel
