// exchange/fetch.cpp: requests with retries, the instrument listing and the exchange's pages.
#include <cstddef>
#include <optional>
#include <string>

#include "exchange/wire.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

constexpr int attempts = 3;
constexpr milliseconds listingDeadline{35'000};
constexpr milliseconds listingPauseStep{700};
constexpr milliseconds candlePauseStep{500};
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

}  // namespace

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
    url += after;
  }
  return url;
}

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

// The attempts of one candle request fill one envelope, so that what a later answer lacks, an
// earlier one gave.
Result<CandlePage> fetchCandlePage(const HttpClient& client, const std::string& url) {
  CandlePageResp env;
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Result<HttpResponse> resp = client.get(url, milliseconds::zero());
    if (!resp) {
      last = resp.error();
    } else if (Result<void> decoded = decodeCandlePageResp(resp.value().Body, env); !decoded) {
      last = decoded.error();
    } else if (env.Code == "0") {
      return std::move(env.Data);
    } else {
      last = exchangeCodeError(env.Code, env.Msg);
    }
    if (!retried(Routine::Candles, last.Kind) || client.stopAsked()) return last;
    client.sleepFor(attempt * candlePauseStep);
  }
  return last;
}

Result<CandlePage> decodeCandlePage(std::string_view body) {
  CandlePageResp resp;
  if (Result<void> decoded = decodeCandlePageResp(body, resp); !decoded) return decoded.error();
  if (resp.Code != "0") return exchangeCodeError(resp.Code, resp.Msg);
  return std::move(resp.Data);
}

Result<std::vector<Instrument>> fetchInstruments(const HttpClient& client) {
  InstrumentResp resp;
  Result<void> got = getJSON(client, client.baseURL() + std::string(instrumentsPath), resp);
  if (!got) return got.error();
  if (resp.Code != "0") return exchangeCodeError(resp.Code, resp.Msg);
  return std::move(resp.Data);
}

std::string historyPageURL(const HttpClient& client, std::string_view inst, std::string_view bar,
                           int64_t limit, std::optional<int64_t> after) {
  return candlesURL(client.baseURL(), historyCandlesPath, inst, bar, limit,
                    after ? std::to_string(*after) : std::string());
}

std::string recentPageURL(const HttpClient& client, std::string_view inst, std::string_view bar,
                          int64_t limit) {
  return candlesURL(client.baseURL(), recentCandlesPath, inst, bar, limit, "");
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

void ExchangePages::pause(std::chrono::milliseconds d) { client_.sleepFor(d); }

}  // namespace vantrel
