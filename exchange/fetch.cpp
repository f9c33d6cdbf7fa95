// exchange/fetch.cpp: requests with retries, the instrument listing and the exchange's pages.
#include <cstddef>
#include <optional>
#include <string>

#include "exchange/wire.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

// Counts the first try, so a request goes out at most three times; both retry loops below share
// it.
constexpr int attempts = 3;
// HttpClient::get applies the shorter of this and the client's own timeout, so it can tighten the
// limit but never loosen it.
constexpr milliseconds listingDeadline{35'000};
constexpr milliseconds listingPauseStep{700};
constexpr milliseconds candlePauseStep{500};
// Limits only the body of an answer outside 2xx: get stops reading there and still returns the
// status, so the error text carries at most 200 bytes of the page.
constexpr size_t errorBodyBytes = 200;

// "http %d %s" and "okx code=%s msg=%s" built whole, so that a NUL byte in the body or the
// exchange's message is kept rather than taken for the end of the text.
Error httpStatusError(long status, std::string_view body) {
  std::string text = "http " + std::to_string(status) + " ";
  text += body;
  return Error{std::move(text), ErrorKind::HTTPStatus};
}

Error exchangeCodeError(std::string_view code, std::string_view msg) {
  std::string text = "okx code=";
  text += code;
  text += " msg=";
  text += msg;
  return Error{std::move(text), ErrorKind::ExchangeCode};
}

// The attempts of one data request fill one envelope, so that what a later answer lacks, an
// earlier one gave. Any status; the envelope's code must be exactly "0".
template <class Resp>
Result<decltype(Resp::Data)> fetchData(const HttpClient& client, const std::string& url,
                                       Result<void> (*decode)(std::string_view, Resp&)) {
  Resp env;
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The status goes unchecked and the error body unlimited, so that an exchange code sent with
    // an HTTP error is still decoded whole; a page that does not decode ends up as the decoder's
    // error. Zero adds no deadline, leaving the client's own timeout.
    Result<HttpResponse> resp = client.get(url, milliseconds::zero());
    if (!resp) {
      last = resp.error();
    } else if (Result<void> decoded = decode(resp.value().Body, env); !decoded) {
      last = decoded.error();
    } else if (env.Code == "0") {
      // Data is a member, not a whole local variable, so without the explicit move it would be
      // copied.
      return std::move(env.Data);
    } else {
      last = exchangeCodeError(env.Code, env.Msg);
    }
    // Funding requests come through here too and follow the candle rule, so a code other than "0"
    // is tried again for both. A stop returns the error at hand instead of starting another
    // attempt.
    if (!retried(Routine::Candles, last.Kind) || client.stopAsked()) return last;
    // The pause grows with the attempt: 500 ms after the first failure, 1000 ms after the second.
    client.sleepFor(attempt * candlePauseStep);
  }
  return last;
}

}  // namespace

// Works byte by byte, so a multi-byte character becomes several escapes. ASCII letters, digits and
// the bytes in keep pass through; originRateFile relies on this with its own keep set to build a
// file name.
std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || keep.find(ch) != std::string_view::npos;
    if (kept) {
      out += ch;
    } else {
      // Plain char may be signed: a byte such as 0xE9 would be negative and index outside hex. As
      // unsigned it gives 14 and 9, hence "%E9".
      const auto b = static_cast<unsigned char>(ch);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
  }
  return out;
}

std::string candlesURL(std::string_view base, std::string_view path, std::string_view inst,
                       std::string_view bar, int64_t limit, std::string_view after) {
  std::string url(base);
  url += path;
  url += "?instId=";
  url += percentEncode(inst);
  url += "&bar=";
  url += percentEncode(bar);
  url += "&limit=";
  url += std::to_string(limit);
  if (!after.empty()) {
    url += "&after=";
    // Appended unescaped, so it must already be fit for a query; historyPageURL passes decimal
    // digits.
    url += after;
  }
  return url;
}

// Decides by the kind of failure alone. An exchange code is worth another try only for candles;
// the kinds at the end of the switch fail at once whatever the routine.
bool retried(Routine routine, ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Transport:
    case ErrorKind::TimeOut:
    case ErrorKind::HTTPStatus:
    case ErrorKind::NotJSON:
    case ErrorKind::WrongType:
      return true;
    case ErrorKind::ExchangeCode:
      return routine == Routine::Candles;
    case ErrorKind::Other:
    case ErrorKind::NotStored:
      break;
  }
  return false;
}

// Unlike fetchData, accepts only a 2xx status and leaves the envelope's code unread: success means
// only that dst was decoded, and the caller must still check dst.Code.
Result<void> getJSON(const HttpClient& client, const std::string& url, InstrumentResp& dst) {
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Result<HttpResponse> resp = client.get(url, listingDeadline, errorBodyBytes);
    if (!resp) {
      last = resp.error();
    } else if (resp.value().Status < 200 || resp.value().Status > 299) {
      last = httpStatusError(resp.value().Status, resp.value().Body);
    } else {
      Result<void> decoded = decodeInstrumentResp(resp.value().Body, dst);
      if (decoded) return {};
      last = decoded.error();
    }
    if (!retried(Routine::Listing, last.Kind) || client.stopAsked()) return last;
    client.sleepFor(attempt * listingPauseStep);
  }
  return last;
}

Result<CandlePage> fetchCandlePage(const HttpClient& client, const std::string& url) {
  // The decoder's second parameter fixes Resp, and with it the envelope and the type of the
  // result.
  return fetchData(client, url, decodeCandlePageResp);
}

std::string fundingURL(std::string_view base, std::string_view inst, int64_t limit,
                       std::optional<int64_t> after) {
  std::string url(base);
  url += endpointSpec(Endpoint::FundingHistory).Path;
  // The rate limiter's rateKeyOf finds the instrument by this parameter name and hashes it in its
  // escaped form, so renaming it would put all instruments under one allowance.
  url += "?instId=";
  url += percentEncode(inst);
  url += "&limit=";
  url += std::to_string(limit);
  // Tests for presence, not for zero: a time of 0 is sent as "&after=0".
  if (after) {
    url += "&after=";
    url += std::to_string(*after);
  }
  return url;
}

Result<std::vector<FundingRate>> fetchFundingRates(const HttpClient& client,
                                                   const std::string& url) {
  return fetchData(client, url, decodeFundingPageResp);
}

// Applies fetchData's test of the code to a body already at hand, with no request and no retry.
Result<CandlePage> decodeCandlePage(std::string_view body) {
  CandlePageResp resp;
  if (Result<void> decoded = decodeCandlePageResp(body, resp); !decoded) return decoded.error();
  if (resp.Code != "0") return exchangeCodeError(resp.Code, resp.Msg);
  return std::move(resp.Data);
}

std::string endpointURL(std::string_view base, Endpoint e) {
  const EndpointSpec& spec = endpointSpec(e);
  std::string url(base);
  url += spec.Path;
  if (!spec.Query.empty()) {
    url += '?';
    url += spec.Query;
  }
  return url;
}

Result<std::vector<Instrument>> fetchInstruments(const HttpClient& client) {
  InstrumentResp resp;
  Result<void> got = getJSON(client, endpointURL(client.baseURL(), Endpoint::Listing), resp);
  if (!got) return got.error();
  // Checked after getJSON has finished its attempts, so a refusal by the exchange is reported at
  // once and not retried.
  if (resp.Code != "0") return exchangeCodeError(resp.Code, resp.Msg);
  return std::move(resp.Data);
}

std::string historyPageURL(const HttpClient& client, std::string_view inst, std::string_view bar,
                           int64_t limit, std::optional<int64_t> after) {
  // No time becomes an empty string, which candlesURL leaves out of the query, while 0 becomes "0"
  // and is sent.
  return candlesURL(client.baseURL(), endpointSpec(Endpoint::HistoryCandles).Path, inst, bar, limit,
                    after ? std::to_string(*after) : std::string());
}

std::string recentPageURL(const HttpClient& client, std::string_view inst, std::string_view bar,
                          int64_t limit) {
  return candlesURL(client.baseURL(), endpointSpec(Endpoint::RecentCandles).Path, inst, bar, limit,
                    "");
}

Result<CandlePage> ExchangePages::recentPage(const SeriesName& s, int64_t limit) {
  return fetchCandlePage(client_, recentPageURL(client_, s.InstID, s.Bar, limit));
}

Result<SourcedPage> ExchangePages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                               int64_t limit) {
  Result<CandlePage> page =
      fetchCandlePage(client_, historyPageURL(client_, s.InstID, s.Bar, limit, after));
  if (!page) return page.error();
  return SourcedPage{std::move(page).value(), true};
}

// Goes through the client so that a stop already asked for skips the wait and a sleeper given to
// the client is used.
void ExchangePages::pause(std::chrono::milliseconds d) { client_.sleepFor(d); }

Result<FundingPage> ExchangeFunding::fundingPage(std::string_view instID,
                                                 std::optional<int64_t> after, int64_t limit) {
  const int64_t most = endpointSpec(Endpoint::FundingHistory).PageLimit;
  // A limit out of range becomes the largest page, not the nearest bound: 0 and -5 both ask for
  // most rows.
  if (limit < 1 || limit > most) limit = most;
  // Read before the request: whatever settled up to then is in the answer.
  FundingPage page;
  // Without a clock the time stays 0. On a failed request the whole page is dropped, this time
  // included, and only the error is returned.
  page.AskedAt = nowMillis_ ? nowMillis_() : 0;
  page.Requested = true;
  Result<std::vector<FundingRate>> rates =
      fetchFundingRates(client_, fundingURL(client_.baseURL(), instID, limit, after));
  if (!rates) return rates.error();
  page.Rates = std::move(rates).value();
  return page;
}

}  // namespace vantrel
