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

// The two request routines, whose failed attempts are retried by different rules.
enum class Routine { Listing, Candles };
// Whether a failed attempt of routine is followed by another, after its pause. The listing's
// envelope code is the caller's to judge, once.
bool retried(Routine routine, ErrorKind kind);

// Fills dst from url with up to three attempts, each under a 35 s deadline; status must be 2xx,
// the envelope's code is left to the caller. Members an answer lacks keep dst's values. Every
// failed attempt is followed by a pause of attempt x 700 ms; only the last error is returned.
Result<void> getJSON(const HttpClient& client, const std::string& url, InstrumentResp& dst);
// The rows of one candle answer, with up to three attempts under the client's time-out: any
// status, but the code must be exactly "0". Every failed attempt is followed by a pause of
// attempt x 500 ms; only the last error is returned.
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
// a holds at least six texts (fewer are refused). Column 0 is a base-10 int64 with an optional
// sign; columns 1 to 5 are decimal numbers, or NaN, [+-]Inf, [+-]Infinity in any letter case.
// Nothing else is accepted: no blanks, hexadecimal, signed NaN, or magnitudes that leave the
// finite range or round to zero. A refused row gives an all-zero candle.
ParsedCandle parseCandle(const std::vector<std::string>& a);
// Drops short and unparsable rows; orders the rest by OpenTime, equal times in arrival order.
std::vector<Candle> rowsToCandles(const Rows& rows);

}  // namespace vantrel
