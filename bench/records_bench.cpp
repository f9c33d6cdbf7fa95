// The encoder runs once for every result row and every trade: time one of each.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "records/records.h"

namespace vantrel {
namespace {

Row sampleRow() {
  Row r;
  r.Key.RunAt = "2024-05-01T12:00:00+02:00";
  r.Key.Host = "worker-17.example.internal";
  r.Key.Provider = "okx_public";
  r.Key.InstID = "BTC-USDT-SWAP";
  r.Key.Interval = "15m";
  r.Key.Strategy = "strategy1_baseline";
  r.Key.Threshold = 0.15;
  r.Candles = 72000;
  // Filled by position, so a change in the order of the members changes the meaning. The figures
  // agree with each other: 21 + 16 = 37, 21 / 37 = 0.5676 and 48.73 - 6.66 = 42.07.
  r.Metrics = {37, 21, 16, 0.5676, 48.73, 6.66, 42.07, 13.29};
  return r;
}

Trade sampleTrade() {
  Trade t;
  t.Side = Side::Long;
  // The two times lie 13,500,000 ms apart, which is 15 bars of 15 minutes and matches both the
  // indexes (1225 - 1210) and HoldBars.
  t.EntryTime = 1714550400000;
  t.ExitTime = 1714563900000;
  t.EntryIndex = 1210;
  t.ExitIndex = 1225;
  t.HoldBars = 15;
  t.EntryPrice = 63917.4;
  t.ExitPrice = 64211.88339;
  t.EntryRSI = 38.6142;
  t.EntryHist = 0.000213;
  t.EntrySlope = 0.000047;
  t.Confidence = 0.4375;
  t.MFE = 3.12;
  t.MAE = -0.87;
  t.GrossRealizedROI = 2.3;
  t.CostROI = 0.18;
  t.RealizedROI = 2.12;
  t.TPHits = 2;
  t.ExitReason = ExitReason::BreakEvenLock;
  return t;
}

void BM_EncodeRow(benchmark::State& state) {
  const Row r = sampleRow();
  for (auto _ : state) {
    // The result is built and destroyed inside the loop, so its cost is part of the time.
    Result<std::string> line = encodeRow(r);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeRow);

void BM_EncodeTrade(benchmark::State& state) {
  const Row r = sampleRow();  // the trade is written under its row's key
  const Trade t = sampleTrade();
  for (auto _ : state) {
    Result<std::string> line = encodeTrade(r.Key, t);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeTrade);

void BM_EncodeNumber(benchmark::State& state) {
  // Magnitudes from about 1e-7 to 1e12, a negative and a whole number, taken in turn; the reported
  // time is an average over the mix, not the cost of one value.
  const double values[] = {0.15, 63917.4, 0.00000123, -0.87, 1.2e-7, 42.07, 1714550400000, 0.5676};
  std::size_t i = 0;
  for (auto _ : state) {
    Result<std::string> s = encodeNumber(values[i++ % std::size(values)]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeNumber);

}  // namespace
}  // namespace vantrel
