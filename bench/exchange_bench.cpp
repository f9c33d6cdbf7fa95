// One full candle page as the exchange sends it (300 rows of nine texts, newest first): read
// straight into candles, as the client does, and decoded into texts then converted, the way it
// was done before, for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "exchange/exchange.h"
#include "exchange/wire.h"

namespace vantrel {
namespace {

std::string candlePage(int rows) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  const int64_t newest = 1'747'094'040'000;
  for (int i = 0; i < rows; ++i) {
    const std::string price = std::to_string(102806 + i % 97) + "." + std::to_string(i % 10);
    body += i > 0 ? "," : "";
    body += "[\"" + std::to_string(newest - int64_t{i} * 60'000) + "\",\"" + price + "\",\"" +
            price + "1\",\"" + price + "\",\"" + price + "05\",\"" + std::to_string(1000 + i) +
            ".37\",\"10.4037\",\"1069603.34883\",\"1\"]";
  }
  return body + "]}";
}

void BM_DecodeCandlePage(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string body = candlePage(rows);
  for (auto _ : state) {
    DataRowsResp resp;
    Result<void> got = decodeDataRowsResp(body, resp);
    if (!got) state.SkipWithError(got.error().Message.c_str());
    std::vector<Candle> cs = rowsToCandles(resp.Data);
    benchmark::DoNotOptimize(cs.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeCandlePage)->Arg(300);

void BM_DecodeCandlePageDirect(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string body = candlePage(rows);
  for (auto _ : state) {
    CandlePageResp resp;
    Result<void> got = decodeCandlePageResp(body, resp);
    if (!got) state.SkipWithError(got.error().Message.c_str());
    benchmark::DoNotOptimize(resp.Data.Candles.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeCandlePageDirect)->Arg(300);

}  // namespace
}  // namespace vantrel
