// Indicator series over a deterministic random walk of closes, 10^3 to 10^6 values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/walk.h"
#include "indicators/indicators.h"

namespace vantrel {
namespace {

// Every benchmark makes its closes once, outside the timed loop, then runs one indicator function
// over all of them per iteration and reports values per second here. Four of them time a call that
// takes the whole vector; the RSI value benchmark instead calls a scalar function on each pair of
// neighbours.
void perCandle(benchmark::State& state, size_t n) {
  // Called after the loop, when the iteration count is final. Both factors are widened first:
  // 3,000 iterations of 1,000,000 values make 3,000,000,000, more than 32 signed bits hold.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Rsi(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<double> v = walkCloses(n);
  for (auto _ : state) benchmark::DoNotOptimize(rsi(v, 14));
  perCandle(state, n);
}

void BM_RsiVal(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<double> v = walkCloses(n);
  for (auto _ : state) {
    // Summing uses every result, so one DoNotOptimize after the inner loop keeps all the calls
    // alive without adding a barrier to each.
    double sum = 0;
    // Starts at 1 because each call needs a predecessor: 1000 closes give 999 calls.
    for (size_t i = 1; i < n; ++i) sum += rsiVal(v[i - 1], v[i]);
    benchmark::DoNotOptimize(sum);
  }
  perCandle(state, n);
}

void BM_Ema(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<double> v = walkCloses(n);
  for (auto _ : state) benchmark::DoNotOptimize(ema(v, 20));
  perCandle(state, n);
}

void BM_EmaSkipNaN(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<double> v = walkCloses(n);
  for (auto _ : state) benchmark::DoNotOptimize(emaSkipNaN(v, 9));
  perCandle(state, n);
}

void BM_Macd(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<double> v = walkCloses(n);
  for (auto _ : state) benchmark::DoNotOptimize(macd(v, 12, 26, 9));
  perCandle(state, n);
}

BENCHMARK(BM_Rsi)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_RsiVal)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_Ema)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_EmaSkipNaN)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_Macd)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace
}  // namespace vantrel
