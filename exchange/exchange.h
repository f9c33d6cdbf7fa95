// exchange/exchange.h: the exchange data client as other folders use it: the HTTP client, the
// instrument listing and the exchange as a source of candle pages. The request routines,
// envelopes and candle rows behind them are in exchange/wire.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"
#include "exchange/description.h"

namespace vantrel {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// What a limiter takes from the world: a clock that every process sharing its file reads
// alike (the kernel's monotonic clock), and a wait that lets that clock move on.
struct RateClock {
  std::function<std::chrono::nanoseconds()> now;
  std::function<void(std::chrono::nanoseconds)> wait;
};

// Keeps requests within a share of the exchange's allowance: before a request is sent it waits
// until the request fits in a sliding window of its class. A shared limiter keeps the times of
// recent requests in a small file under flock, so every process using the file keeps within the
// allowance together; a process killed at any point leaves nothing locked (the kernel drops its
// lock) and its last requests count for one window at most. Not thread-safe.
class RateLimiter {
 public:
  // A request admitted, to be settled once its answer is in.
  struct Ticket {
    Endpoint E = Endpoint::Listing;
    size_t Slot = 0;  // in the whole state
    int64_t At = 0;
  };
  using Warn = std::function<void(const std::string&)>;

  // share is in (0, 1]; each class allows floor(share x its published requests), at least 1.
  // path is created when missing (mode 0660, or 0600 when ownOnly) and must then be a regular
  // file that is empty or holds a state this program wrote. ownOnly also refuses a symbolic
  // link and a file that another user owns or may write. Errors read "rate file <path>: ...".
  // Should the file fail later on, warn is told once and the limiter goes on in this process.
  static Result<RateLimiter> shared(const std::string& path, bool ownOnly, double share,
                                    RateClock clock, Warn warn);
  // Keeps the times in this process alone.
  static RateLimiter local(double share, RateClock clock);

  RateLimiter(RateLimiter&&) noexcept;
  RateLimiter& operator=(RateLimiter&&) noexcept;
  ~RateLimiter();

  // Returns once a request of class e fits, counting it as sent now. instrument names the
  // allowance of a class the exchange counts per instrument; other classes ignore it.
  Ticket admit(Endpoint e, std::string_view instrument = {});
  // Counts the request as sent when its answer came (or its attempt ended), the latest moment
  // the exchange can have seen it, so that delays on the way cannot bunch requests up there.
  void settle(const Ticket& t);
  // Time spent waiting in admit so far.
  std::chrono::nanoseconds waited() const;

 private:
  struct Impl;
  explicit RateLimiter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The default rate file of user uid: "vantrel-rate" in runtimeDir (the user's XDG runtime
// folder) when that is an absolute path to a folder the user owns and others cannot write;
// otherwise "rate" in <tmpDir>/vantrel-<uid>, a folder made with mode 0700 when missing and
// refused unless it is a real folder (not a link) of that user closed to everyone else.
Result<std::string> privateRateFile(std::string_view runtimeDir, std::string_view tmpDir,
                                    unsigned uid);

// The default rate file of one exchange origin, beside base: the limits belong to the exchange's
// address as that exchange sees it, so runs against different exchanges keep apart. The origin
// is percent-encoded into the name (letters, digits and ".:-_" kept), so it can name no other
// folder; a name too long for a file system ends in a hash of the origin instead.
std::string originRateFile(std::string_view base, std::string_view origin);

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

// Whether the run was asked to stop; read from the thread that sends.
using StopAsked = std::function<bool()>;

// One HTTP client: an origin, an overall time-out per request (0: none), the sleep used for
// every pause (empty: the thread sleeps), a limiter that admits every request (none: no
// limit; not owned) and what says the run is to stop (empty: never). It keeps one connection
// open between requests, speaks only http and https (redirects included) and accepts gzip and
// deflate transfers. Not thread-safe.
class HttpClient {
 public:
  HttpClient(std::string baseURL, std::chrono::milliseconds timeout, Sleeper sleepFor,
             RateLimiter* limiter = nullptr, StopAsked stopAsked = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const std::string& baseURL() const;
  // A pause, none once a stop is asked.
  void sleepFor(std::chrono::milliseconds d) const;
  // Once true, a transfer in flight ends within about a second, no request is sent and no
  // failed attempt is tried again.
  bool stopAsked() const;

  // One GET of url with the system's User-Agent, once the limiter admits it (as the class that
  // endpointOf gives, for the instrument that rateKeyOf gives). deadline (0: none) bounds this
  // request, from connecting to the end of the body, on top of the client's time-out. Of an answer
  // outside 200 to 299 at most errorBodyLimit bytes are read; the rest is left unread, and when a
  // limit is given, a failure while reading such a body ends it there instead of failing the
  // request. A transport failure is an Error "GET <url>: <the library's own text>", of kind TimeOut
  // when a time limit ran out, else Transport; a request cut or not sent for a stop is "GET <url>:
  // stopped", of kind Transport.
  Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds deadline,
                           size_t errorBodyLimit = SIZE_MAX) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The exchange's listing, unfiltered and in its order. client has no overall time-out.
Result<std::vector<Instrument>> fetchInstruments(const HttpClient& client);

// The history-candles address of the page before after (none: the newest page).
std::string historyPageURL(const HttpClient& client, std::string_view inst, std::string_view bar,
                           int64_t limit, std::optional<int64_t> after);
std::string recentPageURL(const HttpClient& client, std::string_view inst, std::string_view bar,
                          int64_t limit);
// One candle answer as a page, with up to three attempts under the client's time-out: any
// status, but the envelope's code must be exactly "0". Every failed attempt is followed by a
// pause of attempt x 500 ms, unless a stop was asked; only the last error is returned.
Result<CandlePage> fetchCandlePage(const HttpClient& client, const std::string& url);
// The body of one candle answer read as fetchCandlePage reads it, without the request: its
// envelope's code must be exactly "0". The errors of one attempt.
Result<CandlePage> decodeCandlePage(std::string_view body);

// The exchange as a page source: recent mode's page from the candles endpoint, history pages
// from the history-candles endpoint, every one requested, with the client's pauses. Not
// thread-safe, as its client is not.
class ExchangePages final : public PageSource {
 public:
  explicit ExchangePages(const HttpClient& client) : client_(client) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  void pause(std::chrono::milliseconds d) override;

 private:
  const HttpClient& client_;
};

// The exchange as a source of funding pages: one request per page through client, retried as
// candle requests are, asking for limit settlements or, outside 1 to the endpoint's page limit,
// for that limit. AskedAt is nowMillis (the wall clock, ms since the epoch) just before the
// request. Not thread-safe, as its client is not.
class ExchangeFunding final : public FundingPages {
 public:
  ExchangeFunding(const HttpClient& client, std::function<int64_t()> nowMillis)
      : client_(client), nowMillis_(std::move(nowMillis)) {}
  Result<FundingPage> fundingPage(std::string_view instID, std::optional<int64_t> after,
                                  int64_t limit) override;

 private:
  const HttpClient& client_;
  std::function<int64_t()> nowMillis_;
};

}  // namespace vantrel
