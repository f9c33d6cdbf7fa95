// The candle store on this machine's disk: keeping a 30-day series of 1-minute candles page by
// page (one transaction per page, as runs keep them) and reading it back, whole and through an
// offline history walk. Rates are candles per second; the file's size per candle is a counter.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "candles/candles.h"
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
constexpr int64_t newest = 1'747'094'340'000;
constexpr int64_t limit = 300;

std::filesystem::path benchPath() {
  return std::filesystem::temp_directory_path() / "vantrel-store-bench.db";
}

void removeStore() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(benchPath().string() + suffix);
  }
}

// The page before after (none: the newest) of a series of n candles, ending at newest.
CandlePage page(int64_t n, std::optional<int64_t> after) {
  CandlePage p;
  const int64_t last = after ? *after - minute : newest;
  const int64_t first = std::max(newest - (n - 1) * minute, last - (limit - 1) * minute);
  for (int64_t t = first; t <= last; t += minute) {
    const double x = 100000 + static_cast<double>(t / minute % 997) / 10;
    p.Candles.push_back({t, x, x + 1.5, x - 2.25, x + 0.5, 12.375 + static_cast<double>(t % 7)});
  }
  p.Rows = p.Candles.size();
  return p;
}

// Keeps a series page by page, newest first, as a walk keeps it, the empty page past the oldest
// candle included (it proves where the history begins); returns the candles kept.
int64_t fill(CandleStore& store, const std::string& inst, int64_t n) {
  std::optional<int64_t> after;
  int64_t kept = 0;
  for (;;) {
    const CandlePage p = page(n, after);
    store.savePage(inst, "1m", p, after, limit, true);
    if (p.Candles.empty()) break;
    kept += static_cast<int64_t>(p.Candles.size());
    after = p.Candles.front().OpenTime;
  }
  return kept;
}

std::unique_ptr<CandleStore> openStore() {
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(benchPath().string(), false);
  if (!s) std::abort();
  return std::move(s).value();
}

void BM_StoreKeepPages(benchmark::State& state) {
  const int64_t n = state.range(0);
  int64_t candles = 0;
  int series = 0;
  removeStore();
  std::unique_ptr<CandleStore> store = openStore();
  for (auto _ : state) candles += fill(*store, "S" + std::to_string(series++), n);
  if (!store->takingWrites()) state.SkipWithError("store write failed");
  state.SetItemsProcessed(candles);
  store.reset();
  const auto bytes = std::filesystem::file_size(benchPath());
  state.counters["bytes_per_candle"] = static_cast<double>(bytes) / static_cast<double>(candles);
  removeStore();
}
BENCHMARK(BM_StoreKeepPages)->Arg(43'200)->Unit(benchmark::kMillisecond);

// Oldest page first, for comparison: appends at the right edge of the table.
void BM_StoreKeepPagesOldestFirst(benchmark::State& state) {
  const int64_t n = state.range(0);
  int64_t candles = 0;
  int series = 0;
  removeStore();
  std::unique_ptr<CandleStore> store = openStore();
  for (auto _ : state) {
    std::vector<CandlePage> pages;
    std::optional<int64_t> after;
    for (;;) {
      CandlePage p = page(n, after);
      if (p.Candles.empty()) break;
      after = p.Candles.front().OpenTime;
      pages.push_back(std::move(p));
    }
    const std::string inst = "S" + std::to_string(series++);
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      const int64_t hi = it->Candles.back().OpenTime + minute;
      store->savePage(inst, "1m", *it, hi, limit, true);
      candles += static_cast<int64_t>(it->Candles.size());
    }
  }
  state.SetItemsProcessed(candles);
  store.reset();
  const auto bytes = std::filesystem::file_size(benchPath());
  state.counters["bytes_per_candle"] = static_cast<double>(bytes) / static_cast<double>(candles);
  removeStore();
}
BENCHMARK(BM_StoreKeepPagesOldestFirst)->Arg(43'200)->Unit(benchmark::kMillisecond);

void BM_StoreLoadSeries(benchmark::State& state) {
  const int64_t n = state.range(0);
  removeStore();
  std::unique_ptr<CandleStore> store = openStore();
  fill(*store, "S", n);
  FetchConfig cfg{"history", 30, limit, 0, 0};
  const FetchPlan plan = planFetch(cfg);
  StoredPages pages(*store);
  int64_t candles = 0;
  for (auto _ : state) {
    Result<std::vector<Candle>> got = candleSeries(pages, {"S", "1m", "1m"}, plan);
    if (!got) {
      state.SkipWithError(got.error().Message.c_str());
      break;
    }
    candles += static_cast<int64_t>(got.value().size());
  }
  state.SetItemsProcessed(candles);
  removeStore();
}
BENCHMARK(BM_StoreLoadSeries)->Arg(43'200)->Unit(benchmark::kMillisecond);

void BM_StoreReadPages(benchmark::State& state) {
  const int64_t n = state.range(0);
  removeStore();
  std::unique_ptr<CandleStore> store = openStore();
  fill(*store, "S", n);
  int64_t candles = 0;
  for (auto _ : state) {
    Result<CandlePage> got = store->storedPage("S", "1m", std::nullopt, n);
    if (!got) {
      state.SkipWithError(got.error().Message.c_str());
      break;
    }
    candles += static_cast<int64_t>(got.value().Candles.size());
  }
  state.SetItemsProcessed(candles);
  removeStore();
}
BENCHMARK(BM_StoreReadPages)->Arg(43'200)->Unit(benchmark::kMillisecond);

// The whole series as the offline walk reads it, into a buffer kept from series to series.
void BM_StoreReadSeries(benchmark::State& state) {
  const int64_t n = state.range(0);
  removeStore();
  std::unique_ptr<CandleStore> store = openStore();
  fill(*store, "S", n);
  std::vector<Candle> series;
  int64_t candles = 0;
  for (auto _ : state) {
    if (Result<void> got = store->storedSeries("S", "1m", series); !got) {
      state.SkipWithError(got.error().Message.c_str());
      break;
    }
    candles += static_cast<int64_t>(series.size());
  }
  state.SetItemsProcessed(candles);
  removeStore();
}
BENCHMARK(BM_StoreReadSeries)->Arg(43'200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
