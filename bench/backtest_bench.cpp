// simulate per strategy against the five indicator series it computes, over the same
// deterministic random walk of 5-minute candles, 10^3 to 10^6 of them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "backtest/backtest.h"
#include "indicators/indicators.h"

namespace vantrel {
namespace {

// A multiplicative random walk around 100 from a fixed xorshift seed, with highs and lows a
// little way off the close so that levels and stops are reached now and then.
std::vector<Candle> walk(size_t n) {
  std::vector<Candle> c(n);
  uint64_t x = 0x9E3779B97F4A7C15u;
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
    c[i] = Candle{1700000000000 + static_cast<int64_t>(i) * 300000, open, high, low, price, 1};
  }
  return c;
}

void perCandle(benchmark::State& state, size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_IndicatorsAlone(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<Candle> c = walk(n);
  std::vector<double> closes(n);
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
  const std::vector<Candle> c = walk(n);
  const CostConfig cost{5, 2};
  size_t trades = 0;
  for (auto _ : state) {
    SimResult r = simulate(c, strategy, th, cost);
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

BENCHMARK(BM_IndicatorsAlone)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_SimulateLongBaseline)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_SimulateRefined)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_SimulateShortBaseline)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace
}  // namespace vantrel
