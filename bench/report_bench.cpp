// bench/report_bench.cpp: vantrel-report on N generated result rows from three workers: decoding
// alone, and the whole way from text to the ranking (decode, repeats, runs, figures).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "records/records.h"
#include "report/internal.h"

namespace vantrel {
namespace {

constexpr const char* strategies[] = {"strategy1_baseline", "strategy1_refined",
                                      "strategy2_baseline"};
constexpr double thresholds[] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

// Rows as the workers write them: per instrument every interval, strategy and threshold; the
// instruments spread over three hosts, as three shards would.
std::string generateRows(int64_t n) {
  std::string text;
  // Room for about 300 bytes a row, to spare regrowth; a longer text still fits by growing.
  text.reserve(static_cast<std::size_t>(n) * 300);
  uint64_t seed = 42;
  Row r;
  r.Key.RunAt = "2026-01-05T10:00:00Z";
  r.Key.Provider = "okx_public";
  r.Candles = 300;
  for (int64_t i = 0; i < n; ++i) {
    // 168 is 7 intervals by 3 strategies by 8 thresholds, the threshold changing fastest. Row 200
    // has inst 1 and combo 32: interval index 1, strategy index 32 / 8 % 3 = 1, threshold index 0.
    // No two rows share both instrument and combination.
    const int64_t combo = i % 168, inst = i / 168;
    r.Key.Host = "worker-" + std::to_string(inst % 3);
    r.Key.InstID = "COIN" + std::to_string(inst) + "-USDT-SWAP";
    r.Key.Interval = std::string(intervalOrder[static_cast<std::size_t>(combo / 24)]);
    r.Key.Strategy = strategies[combo / 8 % 3];
    r.Key.Threshold = thresholds[combo % 8];
    // A linear congruential step that relies on unsigned wraparound; the fixed start makes the
    // text the same on every run.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // The top four bits give 0 to 15 trades; an odd count leaves the extra one to the losses, so 7
    // splits into 3 and 4.
    r.Metrics.Trades = static_cast<int64_t>(seed >> 60);
    r.Metrics.Wins = r.Metrics.Trades / 2;
    r.Metrics.Losses = r.Metrics.Trades - r.Metrics.Wins;
    r.Metrics.WinRate = r.Metrics.Trades > 0 ? round4(0.5) : 0;
    // Sixteen bits give -30 to about 35.5, so losing rows occur too.
    r.Metrics.RealizedROI = round2(static_cast<double>(seed >> 40 & 0xFFFF) / 1000.0 - 30);
    r.Metrics.MaxDrawdown = round2(static_cast<double>(seed >> 20 & 0xFFF) / 100.0);
    text += encodeRow(r).value();
    text += '\n';
  }
  return text;
}

void BM_DecodeRows(benchmark::State& state) {
  const std::string text = generateRows(state.range(0));
  for (auto _ : state) {
    // Fresh for each pass, so rows don't pile up from one iteration to the next.
    Inputs in;
    if (!readText(in, "bench.jsonl", text, false)) state.SkipWithError("bad input");
    benchmark::DoNotOptimize(in.Rows.data());
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

void BM_RankRows(benchmark::State& state) {
  const std::string text = generateRows(state.range(0));
  for (auto _ : state) {
    Inputs in;
    // Repeats are removed only after a successful read, and before the runs are chosen. The
    // generated rows hold none, so this times the search alone.
    if (!readText(in, "bench.jsonl", text, false) || !removeDuplicates(in, false)) {
      state.SkipWithError("bad input");
    }
    const Result<Selection> sel = selectRuns(in, RunChoice{});
    if (!sel) state.SkipWithError("runs refused");
    const Report rep = buildReport(in, sel.value(), RankOptions{});
    benchmark::DoNotOptimize(rep.Sections.data());
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

// 10,000 rows make 59 full instruments and a sixtieth with 88 rows.
BENCHMARK(BM_DecodeRows)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankRows)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
