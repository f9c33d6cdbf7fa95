// exchange/fetch.cpp: requests with retries, the instrument listing, the page rules and candle
// retrieval in recent and history mode.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "exchange/wire.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

constexpr int attempts = 3;
constexpr milliseconds listingDeadline{35'000};
constexpr milliseconds listingPauseStep{700};
constexpr milliseconds candlePauseStep{500};
constexpr milliseconds pagePause{80};
constexpr size_t errorBodyBytes = 200;
constexpr int64_t maxPageLimit = 300;
constexpr int64_t maxAutoPages = 240;
constexpr int maxStalledPages = 3;
// More than the automatic budget can fill buys nothing up front.
constexpr int64_t maxReserve = maxPageLimit * maxAutoPages;

// The candles a history walk has taken, one per open time, the first taken winning. Pages come
// newest first; while each is strictly ascending and wholly older than the one before, no open
// time can repeat and pages are appended as they are. Only a page that breaks that order makes
// the walk look open times up in a set.
class WalkCandles {
 public:
  explicit WalkCandles(size_t reserve) : reserve_(reserve) { all_.reserve(reserve); }

  void take(const std::vector<Candle>& page) {
    if (ordered_ && followsInOrder(page)) {
      starts_.push_back(all_.size());
      all_.insert(all_.end(), page.begin(), page.end());
      return;
    }
    if (ordered_) {
      ordered_ = false;
      seen_.reserve(reserve_);
      for (const Candle& c : all_) seen_.insert(c.OpenTime);
    }
    for (const Candle& c : page) {
      if (seen_.insert(c.OpenTime).second) all_.push_back(c);
    }
  }

  // Ascending by open time.
  std::vector<Candle> sorted() && {
    if (ordered_) {
      // Reversing the whole and then each page puts the pages in order without a sort.
      std::reverse(all_.begin(), all_.end());
      for (size_t k = 0; k < starts_.size(); ++k) {
        const size_t end = k + 1 < starts_.size() ? starts_[k + 1] : all_.size();
        std::reverse(all_.end() - static_cast<std::ptrdiff_t>(end),
                     all_.end() - static_cast<std::ptrdiff_t>(starts_[k]));
      }
    } else {
      // Open times are unique here, so the order is total.
      std::sort(all_.begin(), all_.end(),
                [](const Candle& x, const Candle& y) { return x.OpenTime < y.OpenTime; });
    }
    return std::move(all_);
  }

 private:
  bool followsInOrder(const std::vector<Candle>& page) const {
    for (size_t i = 1; i < page.size(); ++i) {
      if (!(page[i - 1].OpenTime < page[i].OpenTime)) return false;
    }
    return starts_.empty() || page.back().OpenTime < all_[starts_.back()].OpenTime;
  }

  size_t reserve_;
  std::vector<Candle> all_;
  std::vector<size_t> starts_;  // where each page begins in all_ while ordered_
  bool ordered_ = true;
  std::unordered_set<int64_t> seen_;  // filled once ordered_ is false
};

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

// The attempts of one candle request, decoding every answer into one envelope made here.
template <class Resp, class Decode>
Result<decltype(Resp::Data)> fetchData(const HttpClient& client, const std::string& url,
                                       Decode decode) {
  Resp env;
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Result<HttpResponse> resp = client.get(url, milliseconds::zero());
    if (!resp) {
      last = resp.error();
    } else if (Result<void> decoded = decode(resp.value().Body, env); !decoded) {
      last = decoded.error();
    } else if (env.Code == "0") {
      return std::move(env.Data);
    } else {
      last = exchangeCodeError(env.Code, env.Msg);
    }
    if (!retried(Routine::Candles, last.Kind)) return last;
    client.sleepFor(attempt * candlePauseStep);
  }
  return last;
}

}  // namespace

std::string percentEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                            ch == '~';
    if (unreserved) {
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
    if (!retried(Routine::Listing, last.Kind)) return last;
    client.sleepFor(attempt * listingPauseStep);
  }
  return last;
}

Result<Rows> fetchOKXDataRows(const HttpClient& client, const std::string& url) {
  return fetchData<DataRowsResp>(client, url, decodeDataRowsResp);
}

Result<CandlePage> fetchCandlePage(const HttpClient& client, const std::string& url) {
  return fetchData<CandlePageResp>(client, url, decodeCandlePageResp);
}

Result<std::vector<Instrument>> fetchInstruments(const HttpClient& client) {
  InstrumentResp resp;
  Result<void> got = getJSON(client, client.baseURL() + std::string(instrumentsPath), resp);
  if (!got) return got.error();
  if (resp.Code != "0") return exchangeCodeError(resp.Code, resp.Msg);
  return std::move(resp.Data);
}

int64_t clampPageLimit(int64_t limit) {
  return limit >= 1 && limit <= maxPageLimit ? limit : maxPageLimit;
}

int64_t normalizedMaxPages(const FetchConfig& cfg) {
  if (cfg.MaxPages > 0) return cfg.MaxPages;
  if (cfg.Mode != "history") return 1;
  const int64_t limit = clampPageLimit(cfg.PageLimit);
  if (cfg.HistoryDays <= 0) return 1;
  const int64_t barsPerDayAt1m = dayMillis / 60'000;
  const int64_t bars = saturatingMul(cfg.HistoryDays, barsPerDayAt1m);
  // The ceiling is held within the bounds before it becomes an integer, so that a huge
  // look-back cannot overflow the conversion.
  const double pages = std::ceil(static_cast<double>(bars) / static_cast<double>(limit)) + 2;
  if (pages < 2) return 2;
  if (pages > static_cast<double>(maxAutoPages)) return maxAutoPages;
  return static_cast<int64_t>(pages);
}

FetchPlan planFetch(const FetchConfig& cfg) {
  FetchPlan plan;
  if (cfg.Mode == "recent") plan.Mode = CandleMode::Recent;
  if (cfg.Mode == "history") plan.Mode = CandleMode::History;
  plan.ModeText = cfg.Mode;
  plan.Limit = clampPageLimit(cfg.PageLimit);
  plan.MaxPages = normalizedMaxPages(cfg);
  plan.HistoryDays = cfg.HistoryDays;
  plan.MinCandles = cfg.MinCandles;
  return plan;
}

Result<std::vector<Candle>> recentSeries(const FetchPlan& plan, Result<CandlePage> page) {
  if (!page) return page.error();
  std::vector<Candle> series = std::move(page).value().Candles;
  if (static_cast<int64_t>(series.size()) < plan.MinCandles) {
    return errorf("candles too few: %zu", series.size());
  }
  return series;
}

Result<std::vector<Candle>> walkHistory(const FetchPlan& plan, const PageSource& source,
                                        const Sleeper& sleepFor) {
  const int64_t limit = plan.Limit;
  int64_t maxPages = plan.MaxPages;
  const auto reserve = static_cast<size_t>(std::min(saturatingMul(limit, maxPages), maxReserve));
  WalkCandles taken(reserve);
  int64_t cutoffTs = 0;
  std::optional<int64_t> after;
  int stalledPages = 0;
  while (maxPages > 0) {
    Result<SourcedPage> got = source(after);
    if (!got) return got.error();
    const CandlePage& page = got.value().Page;
    if (page.Rows == 0) break;
    if (page.Candles.empty()) break;
    if (cutoffTs == 0 && plan.HistoryDays > 0) {
      // Saturated: a look-back beyond the epoch leaves the cutoff at or below 0, that is none.
      cutoffTs =
          saturatingSub(page.Candles.back().OpenTime, saturatingMul(plan.HistoryDays, dayMillis));
    }
    taken.take(page.Candles);
    const int64_t oldestTs = page.Candles.front().OpenTime;
    if (cutoffTs > 0 && oldestTs <= cutoffTs) break;
    if (static_cast<int64_t>(page.Rows) < limit) break;
    // An exchange that ignores the cursor would be asked the same thing for the whole budget,
    // which an explicit -max-pages leaves unbounded; a page or two may be a passing fault.
    stalledPages = after && oldestTs >= *after ? stalledPages + 1 : 0;
    if (stalledPages >= maxStalledPages) break;
    after = oldestTs;
    // The pause spaces requests; a page that cost none needs none.
    if (got.value().Requested) sleepFor(pagePause);
    --maxPages;
  }
  std::vector<Candle> all = std::move(taken).sorted();
  if (cutoffTs > 0) {
    std::erase_if(all, [cutoffTs](const Candle& c) { return c.OpenTime < cutoffTs; });
  }
  if (static_cast<int64_t>(all.size()) < plan.MinCandles) {
    return errorf("candles too few: %zu", all.size());
  }
  return all;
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

Result<std::vector<Candle>> fetchOKXCandles(const HttpClient& client, std::string_view inst,
                                            std::string_view bar, const FetchPlan& plan) {
  switch (plan.Mode) {
    case CandleMode::Recent:
      return recentSeries(plan,
                          fetchCandlePage(client, recentPageURL(client, inst, bar, plan.Limit)));
    case CandleMode::History:
      return walkHistory(
          plan,
          [&](std::optional<int64_t> after) -> Result<SourcedPage> {
            Result<CandlePage> page =
                fetchCandlePage(client, historyPageURL(client, inst, bar, plan.Limit, after));
            if (!page) return page.error();
            return SourcedPage{std::move(page).value(), true};
          },
          [&](std::chrono::milliseconds d) { client.sleepFor(d); });
    case CandleMode::Unsupported:
      break;
  }
  return errorf("unsupported candle mode: %s", plan.ModeText.c_str());
}

Result<std::vector<Candle>> fetchOKXCandles(const HttpClient& client, std::string_view inst,
                                            std::string_view bar, const FetchConfig& cfg) {
  return fetchOKXCandles(client, inst, bar, planFetch(cfg));
}

}  // namespace vantrel
