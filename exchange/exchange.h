// exchange/exchange.h: the exchange data client as other folders use it: the HTTP client, the
// instrument listing, the page rules and candle retrieval in recent and history mode. The
// request routines, envelopes and candle rows behind them are in exchange/wire.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace vantrel {

inline constexpr int64_t dayMillis = 86'400'000;

struct Instrument {
  std::string InstID;
  std::string State;
  std::string SettleCcy;
  std::string CtType;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

// One HTTP client: an origin, an overall time-out per request (0: none) and the sleep used for
// every pause (empty: the thread sleeps). It keeps one connection open between requests, speaks
// only http and https (redirects included) and accepts gzip and deflate transfers. Not
// thread-safe.
class HttpClient {
 public:
  HttpClient(std::string baseURL, std::chrono::milliseconds timeout, Sleeper sleepFor);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const std::string& baseURL() const;
  void sleepFor(std::chrono::milliseconds d) const;

  // One GET of url with the system's User-Agent. deadline (0: none) bounds this request, from
  // connecting to the end of the body, on top of the client's time-out. Of an answer outside
  // 200 to 299 at most errorBodyLimit bytes are read; the rest is left unread, and when a limit
  // is given, a failure while reading such a body ends it there instead of failing the request.
  // A transport failure is an Error "GET <url>: <the library's own text>", of kind TimeOut when
  // a time limit ran out, else Transport.
  Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds deadline,
                           size_t errorBodyLimit = SIZE_MAX) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The exchange's listing, unfiltered and in its order. client has no overall time-out.
Result<std::vector<Instrument>> fetchInstruments(const HttpClient& client);

int64_t clampPageLimit(int64_t limit);
int64_t normalizedMaxPages(const FetchConfig& cfg);

// One candle series, ascending by OpenTime and at least cfg.MinCandles long.
Result<std::vector<Candle>> fetchOKXCandles(const HttpClient& client, std::string_view inst,
                                            std::string_view bar, const FetchConfig& cfg);

}  // namespace vantrel
