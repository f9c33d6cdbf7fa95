// simulate per strategy against the five indicator series it computes, over the same
// deterministic random walk of 5-minute candles, 10^3 to 10^6 of them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "backtest/backtest.h"
#include "bench/walk.h"
#include "indicators/indicators.h"

namespace vantrel {
namespace {

// Candles are built before the timed loop, so an iteration times only indicator or simulate work.
// Each benchmark then hands its candle count to this function, which turns iterations times
// candles into items per second. The three strategy benchmarks share one loop and differ only in
// the strategy passed, so their rates compare directly with each other and with the indicators
// alone.
void perCandle(benchmark::State& state, size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_IndicatorsAlone(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n, 300000);
  std::vector<double> closes(n);
  // Closes are copied out before timing starts; simulate takes whole candles, so any such copy
  // inside it counts towards its time.
  for (size_t i = 0; i < n; ++i) closes[i] = c[i].Close;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rsi(closes, 14));
    benchmark::DoNotOptimize(macd(closes, 12, 26, 9));
    benchmark::DoNotOptimize(ema(closes, 20));
    benchmark::DoNotOptimize(ema(closes, 50));
  }
  perCandle(state, n);
}

void simulateCase(benchmark::State& state, Strategy strategy, double th) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n, 300000);
  const CostConfig cost{5, 2};
  size_t trades = 0;
  for (auto _ : state) {
    SimResult r = simulate(c, strategy, th, cost);
    // Overwritten, not summed: every iteration replays the same candles, so the counter reports
    // the trades of one run, however many iterations are timed.
    trades = r.Trades.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(trades);
  perCandle(state, n);
}

void BM_SimulateLongBaseline(benchmark::State& state) {
  simulateCase(state, Strategy::LongBaseline, 0.25);
}
void BM_SimulateRefined(benchmark::State& state) {
  simulateCase(state, Strategy::LongRefined, 0.25);
}
void BM_SimulateShortBaseline(benchmark::State& state) {
  simulateCase(state, Strategy::ShortBaseline, 0.25);
}

// Multiplying by 10 from 1000 gives four sizes: 1000, 10000, 100000 and 1000000.
BENCHMARK(BM_IndicatorsAlone)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_SimulateLongBaseline)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_SimulateRefined)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_SimulateShortBaseline)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace
}  // namespace vantrel
