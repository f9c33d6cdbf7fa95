// One full candle page as the exchange sends it (300 rows of nine texts, newest first), read
// straight into candles as the client does; and the rate limiter's own cost per request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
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
    CandlePageResp resp;
    Result<void> got = decodeCandlePageResp(body, resp);
    if (!got) state.SkipWithError(got.error().Message.c_str());
    benchmark::DoNotOptimize(resp.Data.Candles.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeCandlePage)->Arg(300);

// What the limiter adds to every request when nothing has to wait: admitting and settling it,
// each a lock, a read and a write of the shared file, or the same in memory.
void BM_RateLimiterAdmitAndSettle(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  const std::string path = "/tmp/vantrel-bench-rate-" + std::to_string(::getpid());
  int64_t now = 0;
  // Each request a full window after the last, so that none waits.
  const RateClock clock{[&now] { return std::chrono::nanoseconds(now += 2'000'000'000); },
                        [](std::chrono::nanoseconds) {}};
  Result<RateLimiter> limiter = shared ? RateLimiter::shared(path, true, 1, clock, nullptr)
                                       : Result<RateLimiter>(RateLimiter::local(1, clock));
  if (!limiter) {
    state.SkipWithError(limiter.error().Message.c_str());
    return;
  }
  for (auto _ : state) {
    limiter.value().settle(limiter.value().admit(Endpoint::HistoryCandles));
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_RateLimiterAdmitAndSettle)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vantrel
