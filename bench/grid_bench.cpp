// The strategy grid of one series, in nanoseconds per candle: the indicator series alone, the
// replays alone over a loaded series, and the whole grid (load and every replay), next to the
// grid as one simulate call per combination. Minor page faults per 1,000 candles show whether
// storage is reused. Over a deterministic random walk of 1-minute candles.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"
#include "indicators/indicators.h"
#include "main/grid.h"
#include "records/records.h"

namespace vantrel {
namespace {

// A multiplicative random walk around 100 from a fixed xorshift seed, with highs and lows a
// little way off the close so that levels and stops are reached now and then.
std::vector<Candle> walk(size_t n, uint64_t seed = 0x9E3779B97F4A7C15u) {
  std::vector<Candle> c(n);
  uint64_t x = seed;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
  };
  double price = 100;
  for (size_t i = 0; i < n; ++i) {
    const double open = price;
    price = price * (1 + (next() - 0.5) * 0.004);
    const double high = std::fmax(open, price) * (1 + next() * 0.003);
    const double low = std::fmin(open, price) * (1 - next() * 0.003);
    c[i] = Candle{1700000000000 + static_cast<int64_t>(i) * 60000, open, high, low, price, 1};
  }
  return c;
}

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
    everyCombination([&](Strategy s, double th) { return r.replay(s, th, costs); });
  }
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
// without and with a trade file.
void BM_ParallelReplay(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const bool withTrades = state.range(1) != 0;
  constexpr size_t count = 24, n = 43200;
  std::vector<std::vector<Candle>> series;
  for (size_t k = 0; k < count; ++k) series.push_back(walk(n, 0x9E3779B97F4A7C15u + k));
  Result<LineWriter> rows = LineWriter::create("/dev/null");
  Result<LineWriter> trades = LineWriter::create("/dev/null");
  if (!rows || !trades) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  Summary sum;
  RunState st;
  st.Strategies = {strategies.begin(), strategies.end()};
  st.Costs = costs;
  st.Results = &rows.value();
  st.Trades = withTrades ? &trades.value() : nullptr;
  st.Sum = &sum;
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
      static_cast<double>(sum.Trades) / static_cast<double>(state.iterations());
  state.counters["faults_per_1k_candles"] =
      static_cast<double>(minorFaults() - f0) * 1000.0 /
      (static_cast<double>(state.iterations()) * static_cast<double>(count * n));
}
BENCHMARK(BM_ParallelReplay)
    ->ArgNames({"jobs", "trades"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#define PER_SIZE ->Arg(300)->Arg(10000)->Arg(43200)->Arg(1000000)
BENCHMARK(BM_IndicatorSet) PER_SIZE;
BENCHMARK(BM_IndicatorFunctions) PER_SIZE;
BENCHMARK(BM_ReplaysAlone) PER_SIZE;
BENCHMARK(BM_GridOfOneSeries) PER_SIZE;
BENCHMARK(BM_GridAsSimulateCalls) PER_SIZE;

}  // namespace
}  // namespace vantrel
