// The PostgreSQL store's write and read rates in candles per second: pages of 300 new candles
// (one transaction each, as a history walk saves them), the same page again (every candle an
// update), and a whole 30-day 1m series (43,200 candles) read back, through the page writer and
// series reader of the server's own interface.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "bench/postgres_server.h"
#include "store/postgres.h"

namespace vantrel {
namespace {

constexpr int64_t minute = 60'000;

// One connection for all benchmarks; null with the state skipped when there is no server.
PostgresStore* store(benchmark::State& state) {
  const BenchPostgres& server = BenchPostgres::get();
  static std::unique_ptr<PostgresStore> s = [&] {
    if (server.uri().empty()) return std::unique_ptr<PostgresStore>();
    Result<std::unique_ptr<PostgresStore>> r = PostgresStore::open(server.uri());
    return r ? std::move(r).value() : std::unique_ptr<PostgresStore>();
  }();
  if (!s) {
    state.SkipWithError(server.skip().empty() ? "cannot open the store" : server.skip().c_str());
  }
  return s.get();
}

std::vector<Candle> candles(int64_t first, int64_t n) {
  std::vector<Candle> out;
  for (int64_t i = 0; i < n; ++i) {
    const double x = 102806.5 + static_cast<double>((first / minute + i) % 977) * 0.1;
    out.push_back(
        {first + i * minute, x, x + 1.5, x - 2.25, x + 0.05, 1000.37 + static_cast<double>(i)});
  }
  return out;
}

// Every call writes series of its own (the library calls each benchmark more than once), so new
// pages stay new and runs against one server do not meet.
std::string instrument(const char* what) {
  static int calls = 0;
  return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(++calls) +
         "-USDT-SWAP";
}

void BM_PostgresWriteNewPage(benchmark::State& state) {
  PostgresStore* s = store(state);
  if (!s) return;
  const int64_t n = state.range(0);
  const std::string inst = instrument("WRITE");
  int64_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Candle> page = candles(first, n);
    state.ResumeTiming();
    Result<void> r =
        s->writePage({inst, "1m", page, false, CoveredRange{first, first + n * minute}, false});
    if (!r) state.SkipWithError(r.error().Message.c_str());
    first -= n * minute;  // a history walk goes back in time
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PostgresWriteNewPage)->Arg(100)->Arg(300)->UseRealTime();

void BM_PostgresRewritePage(benchmark::State& state) {
  PostgresStore* s = store(state);
  if (!s) return;
  const int64_t n = state.range(0);
  const std::string inst = instrument("REWRITE");
  const std::vector<Candle> page = candles(0, n);
  for (auto _ : state) {
    Result<void> r =
        s->writePage({inst, "1m", page, true, CoveredRange{0, (n - 1) * minute}, false});
    if (!r) state.SkipWithError(r.error().Message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PostgresRewritePage)->Arg(300)->UseRealTime();

void BM_PostgresReadSeries(benchmark::State& state) {
  PostgresStore* s = store(state);
  if (!s) return;
  const int64_t n = state.range(0);
  const std::string inst = instrument("READ") + std::to_string(n);
  for (int64_t first = 0; first < n; first += 300) {
    const std::vector<Candle> page = candles(first * minute, std::min<int64_t>(300, n - first));
    Result<void> r = s->writePage(
        {inst, "1m", page, false, CoveredRange{first * minute, (first + 300) * minute}, false});
    if (!r) {
      state.SkipWithError(r.error().Message.c_str());
      return;
    }
  }
  for (auto _ : state) {
    Result<StoredSeries> got = s->readSeries(inst, "1m");
    if (!got || static_cast<int64_t>(got.value().Candles.size()) != n) {
      state.SkipWithError(got ? "short read" : got.error().Message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got.value().Candles.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PostgresReadSeries)->Arg(300)->Arg(43'200)->UseRealTime();

}  // namespace
}  // namespace vantrel
