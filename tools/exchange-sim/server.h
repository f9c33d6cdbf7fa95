// tools/exchange-sim/server.h: the simulator's HTTP side: the exchange's endpoints on
// loopback, injected faults, and counters of connections, requests and bytes for benchmarks.
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/description.h"
#include "tools/exchange-sim/answer_cache.h"
#include "tools/exchange-sim/funding.h"
#include "tools/exchange-sim/market.h"

namespace vantrel::sim {

enum class Fault { TooMany, Html503, Code, Stall, Reset, Garbage };
inline constexpr std::array<std::string_view, 6> faultNames = {"429",   "503html", "code",
                                                               "stall", "reset",   "garbage"};

struct Options {
  int Port = 0;  // 0: any free port
  int64_t Instruments = 8;
  uint64_t Seed = 1;
  int64_t HistoryDays = 30;
  int64_t LatencyMs = 0;
  double FaultRate = 0;  // share of candle and funding requests answered with a fault
  std::vector<Fault> Faults = {Fault::TooMany, Fault::Html503, Fault::Code};
  int64_t StallMs = 25'000;                // longer than the worker's 20 s client time-out
  int64_t ListingFail = 0;                 // the first this many listing requests get a 503 page
  int64_t NowMs = 1'747'094'400'000;       // 2025-05-13T00:00:00Z
  int64_t CacheBytes = int64_t{64} << 20;  // answers kept for reuse; 0 keeps none
  bool Forming = false;                    // serve the bar that contains NowMs, still forming
  int64_t PathStartMs = 0;                 // 0: two hours before the served history
  bool RateLimits = false;                 // the exchange's allowance per client address
  int64_t FundingDays = 90;                // days of funding history served
};

// The exchange's allowance per client address, and per address and instrument where it counts
// so: sliding windows per endpoint; a request beyond one is refused and does not count.
class RateWindows {
 public:
  // Whether a request to e from address (for instrument, where e counts per instrument) may be
  // answered at now, counting it if so.
  bool admit(const std::string& address, const std::string& instrument, Endpoint e,
             std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string,
           std::array<std::deque<std::chrono::steady_clock::time_point>, endpointCatalogue.size()>>
      seen_;
};

// The library's server with its own keep-alive loop: an idle connection waits for its next
// request in one blocking poll (the library's loop wakes every few milliseconds), and stop
// ends those waits at once.
class HttpServer : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Ends every idle keep-alive wait; call after stop().
  void wakeIdle();

 private:
  bool process_and_close_socket(socket_t sock) override;

  int wake_ = -1;  // an eventfd, readable once the server stops
};

class Server {
 public:
  explicit Server(const Options& opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound on 127.0.0.1, or -1. Connections queue from here on.
  int bind();
  // Serves until stop(); false when the server could not run.
  bool listen();
  // Safe from another thread: ends stalls at once and makes listen() return.
  void stop();
  // The counters as one JSON object.
  std::string statsJson();

 private:
  void listing(const httplib::Request& req, httplib::Response& res);
  void candles(const httplib::Request& req, httplib::Response& res);
  void funding(const httplib::Request& req, httplib::Response& res);
  // The listed instrument a data request names, once its paging is fine (badPaging empty);
  // nothing, with the error answer in res, otherwise.
  const InstrumentSpec* listed(const std::string& instID, const std::string& badPaging,
                               httplib::Response& res);
  void reply(httplib::Response& res, int status, const std::string& body, const char* type);
  // A successful JSON answer from the cache: gzip when the client takes it, else plain (or
  // brotli from the library for a client that offers only that).
  void replyCached(const httplib::Request& req, httplib::Response& res, AnswerKey key,
                   const std::function<std::string()>& make);
  void sendAnswer(httplib::Response& res, std::shared_ptr<const Answer> answer, bool gzip);
  std::string candleText(const InstrumentSpec& inst, const BarCode& bar, int64_t lo, int64_t hi);
  // The answer as sent; nothing when it cannot be compressed.
  std::shared_ptr<const Answer> makeAnswer(std::string text, bool gzip);
  void prefetchLoop();
  // False, with the exchange's 429 answer in res, when the client is over its allowance.
  bool withinRate(const httplib::Request& req, httplib::Response& res, Endpoint e,
                  const std::string& instrument = "");
  // The fault's answer; garbage gives the data array of a garbage answer, data the real one.
  void injectFault(Fault f, httplib::Response& res, const std::function<std::string()>& garbage,
                   const std::function<std::string()>& data);
  // Sleeps up to ms; false when the server is stopping.
  bool pause(int64_t ms);

  Options opt_;
  Market market_;
  FundingMarket funding_;
  std::string listingBody_;
  AnswerCache cache_;
  HttpServer http_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;

  std::atomic<int64_t> inFlight_{0};  // requests routed but not yet counted
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> listingRequests_{0};
  std::atomic<uint64_t> candleRequests_{0};
  std::atomic<uint64_t> fundingRequests_{0};
  std::atomic<uint64_t> bodyBytes_{0};       // as sent: compressed size when compressed
  std::atomic<uint64_t> plainBodyBytes_{0};  // before compression
  std::atomic<uint64_t> compressedReplies_{0};
  std::atomic<uint64_t> listingFailed_{0};
  std::atomic<uint64_t> rateLimited_{0};
  RateWindows rates_;
  std::atomic<uint64_t> cacheHits_{0};
  std::atomic<uint64_t> cacheMisses_{0};
  std::atomic<uint64_t> prefetched_{0};
  std::array<std::atomic<uint64_t>, faultNames.size()> faults_{};
  std::mutex peersMu_;
  std::set<std::string> peers_;  // remote address:port of every connection that was served

  // The page a walking client asks for next, made on one background thread while the client
  // pauses between pages.
  struct Prefetch {
    AnswerKey Key;
    const InstrumentSpec* Instrument = nullptr;
    BarCode Bar{};
  };
  std::mutex prefetchMu_;
  std::condition_variable prefetchCv_;
  std::deque<Prefetch> prefetchQueue_;
  bool prefetchStop_ = false;
  std::thread prefetcher_;
};

}  // namespace vantrel::sim
