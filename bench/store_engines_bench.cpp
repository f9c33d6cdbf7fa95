// The candle store as runs use it, on each engine: new pages kept the way a history walk keeps
// them (one transaction each, with the range they cover), the newest page kept again (every
// candle replaced), proven pages read walking back through a 30-day 1m series (43,200 candles),
// and whole series read at once. First argument 0: SQLite in a temporary file; 1: PostgreSQL as
// bench/postgres_server.h finds it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/postgres_server.h"
#include "main/run.h"
#include "store/store.h"

namespace vantrel {
namespace {

// The allocator as vantrel's main sets it, so that reads cost what they cost in a run.
const bool keptMemory = [] {
  keepSeriesMemory();
  return true;
}();

constexpr int64_t minute = 60'000;
constexpr int64_t limit = 300;
constexpr int64_t t0 = 1'747'094'400'000;

// The n candles before after, as the exchange would answer them.
CandlePage page(int64_t after, int64_t n = limit) {
  CandlePage p;
  for (int64_t t = after - n * minute; t < after; t += minute) {
    const double x = 102806.5 + static_cast<double>((t / minute) % 977) * 0.1;
    p.Candles.push_back({t, x, x + 1.5, x - 2.25, x + 0.05, 1000.37});
  }
  p.Rows = p.Candles.size();
  return p;
}

// A store of its own for every call (the library calls each benchmark more than once).
std::unique_ptr<CandleStore> open(benchmark::State& state, std::string& inst) {
  static int calls = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++calls);
  inst = "BENCH-" + tag + "-USDT-SWAP";
  std::string where;
  if (state.range(0) == 0) {
    // Removed, with every file in it, when the program ends.
    static const struct Dir {
      std::filesystem::path Path = std::filesystem::temp_directory_path() /
                                   ("vantrel-bench-store-" + std::to_string(getpid()));
      Dir() { std::filesystem::create_directories(Path); }
      ~Dir() { std::filesystem::remove_all(Path); }
    } dir;
    where = (dir.Path / (tag + ".db")).string();
  } else {
    where = BenchPostgres::get().uri();
    if (where.empty()) {
      state.SkipWithError(BenchPostgres::get().skip().c_str());
      return nullptr;
    }
  }
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where, false);
  if (!s) {
    state.SkipWithError(s.error().Message.c_str());
    return nullptr;
  }
  state.SetLabel(state.range(0) == 0 ? "SQLite" : "PostgreSQL");
  return std::move(s).value();
}

// Second argument: candles a page.
void BM_StoreSavePage(benchmark::State& state) {
  std::string inst;
  std::unique_ptr<CandleStore> s = open(state, inst);
  if (!s) return;
  const int64_t n = state.range(1);
  int64_t after = t0;
  for (auto _ : state) {
    state.PauseTiming();
    const CandlePage p = page(after, n);
    state.ResumeTiming();
    s->savePage(inst, "1m", p, after, n, true);
    after -= n * minute;
  }
  if (!s->takingWrites()) state.SkipWithError("a write failed");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreSavePage)->ArgsProduct({{0, 1}, {100, 300}})->UseRealTime();

// The newest page answered again and again: every candle replaces a kept one.
void BM_StoreRewriteNewestPage(benchmark::State& state) {
  std::string inst;
  std::unique_ptr<CandleStore> s = open(state, inst);
  if (!s) return;
  const CandlePage p = page(t0);
  for (auto _ : state) s->savePage(inst, "1m", p, std::nullopt, limit, true);
  if (!s->takingWrites()) state.SkipWithError("a write failed");
  state.SetItemsProcessed(state.iterations() * limit);
}
BENCHMARK(BM_StoreRewriteNewestPage)->Arg(0)->Arg(1)->UseRealTime();

void BM_StoreProvenPages(benchmark::State& state) {
  std::string inst;
  std::unique_ptr<CandleStore> s = open(state, inst);
  if (!s) return;
  constexpr int64_t pages = 144;  // 30 days of 1m candles
  for (int64_t k = 0; k < pages; ++k) {
    const int64_t after = t0 - k * limit * minute;
    s->savePage(inst, "1m", page(after), after, limit, true);
  }
  for (auto _ : state) {
    int64_t candles = 0;
    for (int64_t k = 0; k < pages; ++k) {
      std::optional<CandlePage> p = s->provenPage(inst, "1m", t0 - k * limit * minute, limit);
      if (!p) {
        state.SkipWithError("a page was not proven");
        return;
      }
      candles += static_cast<int64_t>(p->Candles.size());
    }
    benchmark::DoNotOptimize(candles);
  }
  state.SetItemsProcessed(state.iterations() * pages * limit);
}
BENCHMARK(BM_StoreProvenPages)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole series in one read, as an offline replay takes it. Second argument: its candles.
void BM_StoreReadSeries(benchmark::State& state) {
  std::string inst;
  std::unique_ptr<CandleStore> s = open(state, inst);
  if (!s) return;
  const int64_t n = state.range(1);
  for (int64_t kept = 0; kept < n; kept += limit) {
    const int64_t after = t0 - kept * minute;
    s->savePage(inst, "1m", page(after, std::min(limit, n - kept)), after, limit, true);
  }
  // The offline walk's reader keeps its buffer from series to series.
  std::vector<Candle> series;
  for (auto _ : state) {
    Result<void> got = s->storedSeries(inst, "1m", series);
    if (!got || static_cast<int64_t>(series.size()) != n) {
      state.SkipWithError(got ? "short read" : got.error().Message.c_str());
      break;
    }
    benchmark::DoNotOptimize(series.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreReadSeries)->ArgsProduct({{0, 1}, {300, 43'200}})->UseRealTime();

}  // namespace
}  // namespace vantrel
