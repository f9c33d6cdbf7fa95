// exchange/exchange.h: the exchange data client: requests with retries, the instrument listing,
// page rules, candle retrieval in recent and history mode, and candle rows.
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
inline constexpr std::string_view defaultBaseURL = "https://www.okx.com";

struct Instrument {
  std::string InstID;
  std::string State;
  std::string SettleCcy;
  std::string CtType;
};

struct InstrumentResp {
  std::string Code;
  std::string Msg;
  std::vector<Instrument> Data;
};

using Rows = std::vector<std::vector<std::string>>;

struct DataRowsResp {
  std::string Code;
  std::string Msg;
  Rows Data;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

// One HTTP client: an origin, an overall time-out per request (0: none) and the sleep used for
// every pause. It keeps its connection open between requests. Not thread-safe.
class HttpClient {
 public:
  HttpClient(std::string baseURL, std::chrono::milliseconds timeout, Sleeper sleepFor);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const std::string& baseURL() const;
  void sleepFor(std::chrono::milliseconds d) const;

  // One GET of url with the system's User-Agent. deadline (0: none) bounds this request on top
  // of the client's time-out; bodyLimit caps the bytes kept of the body. A transport failure is
  // an Error carrying the library's own text.
  Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds deadline,
                           size_t bodyLimit = SIZE_MAX) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills dst from url with up to three attempts through the listing's client.
Result<void> getJSON(const HttpClient& client, const std::string& url, InstrumentResp& dst);
Result<Rows> fetchOKXDataRows(const HttpClient& client, const std::string& url);
// The exchange's listing, unfiltered and in its order. client has no overall time-out.
Result<std::vector<Instrument>> fetchInstruments(const HttpClient& client);

int64_t clampPageLimit(int64_t limit);
int64_t normalizedMaxPages(const FetchConfig& cfg);

// One candle series, ascending by OpenTime and at least cfg.MinCandles long.
Result<std::vector<Candle>> fetchOKXCandles(const HttpClient& client, std::string_view inst,
                                            std::string_view bar, const FetchConfig& cfg);

struct ParsedCandle {
  Candle C;
  bool Ok = false;
};
// a holds at least six texts.
ParsedCandle parseCandle(const std::vector<std::string>& a);
// Drops short and unparsable rows; orders the rest by OpenTime, equal times in arrival order.
std::vector<Candle> rowsToCandles(const Rows& rows);

}  // namespace vantrel
