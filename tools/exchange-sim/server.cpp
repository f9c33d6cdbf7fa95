// tools/exchange-sim/server.cpp: request handling, fault injection and counters.
#include "tools/exchange-sim/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vantrel::sim {

namespace {

constexpr const char* jsonType = "application/json";
constexpr const char* statsPath = "/__sim/stats";
constexpr std::string_view tooMany = R"({"msg":"Too Many Requests","code":"50011"})";
// Pages made ahead at most waiting; more clients walking at once than this lose the head start.
constexpr size_t maxPrefetchQueue = 64;
// Enough threads that every keep-alive client of a parallel test run holds its own.
constexpr size_t threadCount = 64;

thread_local bool routed = false;  // this pool thread's current request counts as in flight

constexpr std::string_view html503 =
    "<!DOCTYPE html>\n<html>\n<head><title>503 Service Temporarily Unavailable</title></head>\n"
    "<body>\n<center><h1>503 Service Temporarily Unavailable</h1></center>\n"
    "<hr><center>The server is temporarily unable to service your request due to maintenance "
    "downtime or capacity problems. Please try again later.</center>\n</body>\n</html>\n";

// The exchange's own answer to an unknown path.
constexpr std::string_view notFound =
    R"({"code":404,"data":{},"detailMsg":"","error_code":"404","error_message":"Not Found",)"
    R"("msg":"Not Found"})";

std::string envelope(std::string_view code, std::string_view msg, std::string_view data = "[]") {
  return fmt::format(R"({{"code":"{}","msg":"{}","data":{}}})", code, msg, data);
}

const std::string& pathOf(Endpoint e) {
  static const std::array<std::string, endpointCatalogue.size()> paths = [] {
    std::array<std::string, endpointCatalogue.size()> out;
    for (size_t k = 0; k < out.size(); ++k) out[k] = std::string(endpointCatalogue[k].Path);
    return out;
  }();
  return paths[static_cast<size_t>(e)];
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Reads limit (capped at e's page limit) and after where given: the error body of a bad one, or
// "" when both are fine.
std::string readPaging(const httplib::Request& req, Endpoint e, int64_t& limit,
                       std::optional<int64_t>& after) {
  if (req.has_param("limit")) {
    const std::optional<int64_t> l = parseInt(req.get_param_value("limit"));
    if (!l || *l < 1) return envelope("51000", "Parameter limit error");
    limit = std::min(*l, endpointSpec(e).PageLimit);
  }
  if (req.has_param("after")) {
    after = parseInt(req.get_param_value("after"));
    if (!after) return envelope("51000", "Parameter after error");
  }
  return "";
}

// A data array of n items (at least one), each the same.
std::string repeated(std::string_view item, int64_t n) {
  std::string data = "[";
  for (int64_t i = 0; i < std::max<int64_t>(n, 1); ++i) {
    if (i > 0) data += ',';
    data += item;
  }
  return data + "]";
}

// Hands each accepted connection to the pool, counting it on the way.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(size_t n, std::atomic<uint64_t>& accepted) : pool_(n), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<uint64_t>& accepted_;
};

// Keeps the draws of each endpoint apart.
constexpr uint64_t candleDraws = 0xFA17FA17FA17FA17ull;
constexpr uint64_t fundingDraws = 0xF0D1F0D1F0D1F0D1ull;

// The draw for request n of one endpoint: a pure function of the seed and n, so a sequential
// client meets the same faults on every run.
std::optional<Fault> pickFault(const Options& opt, uint64_t n, uint64_t draws) {
  if (opt.Faults.empty() || opt.FaultRate <= 0) return std::nullopt;
  uint64_t state = opt.Seed ^ (n * 0x9E3779B97F4A7C15ull) ^ draws;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const double u = static_cast<double>((next() >> 11) + 1) * 0x1.0p-53;  // (0, 1]
  if (u > opt.FaultRate) return std::nullopt;
  return opt.Faults[next() % opt.Faults.size()];
}

// One client connection as the library reads and writes it. Reads are buffered, since the
// library reads the request line and headers a byte at a time; the socket's time-outs, set on
// accept, bound every read and write.
class Connection final : public httplib::Stream {
 public:
  Connection(int sock, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {
    address(getpeername, remoteIP_, remotePort_);
    address(getsockname, localIP_, localPort_);
  }

  // Waits for the next request without spinning: false on time-out, on an error, or when wake
  // becomes readable.
  bool awaitRequest(int timeoutMs, int wake) const {
    if (begin_ < end_) return true;
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = 0;
    do {
      n = ::poll(fds, 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // A closed or failed socket counts as readable: reading it ends the connection.
    return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }

  bool is_readable() const override { return begin_ < end_ || ready(POLLIN, readTimeoutMs_); }
  bool is_writable() const override { return ready(POLLOUT, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (size >= buf_.size()) return receive(ptr, size);
      const ssize_t n = receive(buf_.data(), buf_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

 private:
  template <class Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text.data(), sizeof(text)) == nullptr) return;
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), sizeof(text)) == nullptr) return;
      port = ntohs(in6->sin6_port);
    } else {
      return;
    }
    ip = text.data();
  }

  bool ready(short events, int timeoutMs) const {
    pollfd fd{sock_, events, 0};
    int n = 0;
    do {
      n = ::poll(&fd, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (fd.revents & (POLLERR | POLLNVAL)) == 0;
  }

  ssize_t receive(char* ptr, size_t size) {
    ssize_t n = 0;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  int sock_;
  int readTimeoutMs_, writeTimeoutMs_;
  std::string remoteIP_, localIP_;
  int remotePort_ = 0, localPort_ = 0;
  std::array<char, 4096> buf_;
  size_t begin_ = 0, end_ = 0;
};

int toMillis(time_t sec, time_t usec) {
  const int64_t ms = static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace

HttpServer::HttpServer() : wake_(eventfd(0, EFD_CLOEXEC)) {
  // Block in accept: stop() shuts the listening socket, which ends the wait.
  set_idle_interval(0, 0);
}

HttpServer::~HttpServer() {
  if (wake_ >= 0) close(wake_);
}

void HttpServer::wakeIdle() {
  const uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof(one)) < 0) {
    // Without the wake-up an idle connection ends at its keep-alive time-out.
  }
}

// The library's keep-alive loop, less its polling.
bool HttpServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                  toMillis(write_timeout_sec_, write_timeout_usec_));
  const int idleMs = toMillis(keep_alive_timeout_sec_, 0);
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!conn.awaitRequest(idleMs, wake_)) break;
    bool closed = false;
    ok = process_request(conn, left == 1, closed, nullptr);
    if (!ok || closed) break;
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

Server::Server(const Options& opt)
    : opt_(opt),
      market_(opt.Seed, MarketShape{opt.NowMs, opt.HistoryDays, opt.Forming, opt.PathStartMs},
              opt.Instruments),
      funding_(opt.Seed, opt.NowMs, opt.FundingDays),
      listingBody_(listingBody(market_.insts())),
      cache_(static_cast<size_t>(opt.CacheBytes)) {
  http_.new_task_queue = [this] { return new CountingQueue(threadCount, accepted_); };
  // One client connection can carry a whole run.
  http_.set_keep_alive_max_count(100'000);
  http_.set_keep_alive_timeout(60);
  // Headers and body go out in separate writes; without this a keep-alive client waits for
  // its delayed acknowledgement on every answer.
  http_.set_tcp_nodelay(true);

  http_.Get(pathOf(Endpoint::Listing),
            [this](const httplib::Request& req, httplib::Response& res) { listing(req, res); });
  // Both candle paths serve the one history by the same rules.
  for (const Endpoint e : {Endpoint::RecentCandles, Endpoint::HistoryCandles}) {
    http_.Get(pathOf(e),
              [this](const httplib::Request& req, httplib::Response& res) { candles(req, res); });
  }
  http_.Get(pathOf(Endpoint::FundingHistory),
            [this](const httplib::Request& req, httplib::Response& res) { funding(req, res); });
  http_.Get(statsPath, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(statsJson(), jsonType);
  });
  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
        // Also called for the error answers the handlers made themselves: keep those.
        if (res.status != 404 || !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        reply(res, 404, std::string(notFound), jsonType);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // A request and its logging run on one pool thread; a request that never reached routing (a
  // malformed one) is logged without having been counted in.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.path != statsPath) {
      inFlight_.fetch_add(1);
      routed = true;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Called once the answer is written, whatever became of it.
  http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (req.path == statsPath) return;
    requests_.fetch_add(1);
    // The library swaps the body for its compressed form before writing it.
    bodyBytes_.fetch_add(res.body.size());
    if (res.has_header("Content-Encoding")) compressedReplies_.fetch_add(1);
    {
      const std::lock_guard<std::mutex> lock(peersMu_);
      peers_.insert(fmt::format("{}:{}", req.remote_addr, req.remote_port));
    }
    if (routed) inFlight_.fetch_sub(1);
    routed = false;
  });
  if (opt_.CacheBytes > 0) prefetcher_ = std::thread([this] { prefetchLoop(); });
}

Server::~Server() {
  if (!prefetcher_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(prefetchMu_);
    prefetchStop_ = true;
  }
  prefetchCv_.notify_all();
  prefetcher_.join();
}

int Server::bind() {
  if (opt_.Port == 0) return http_.bind_to_any_port("127.0.0.1");
  return http_.bind_to_port("127.0.0.1", opt_.Port) ? opt_.Port : -1;
}

bool Server::listen() { return http_.listen_after_bind(); }

void Server::stop() {
  {
    const std::lock_guard<std::mutex> lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  http_.stop();
  http_.wakeIdle();
}

bool Server::pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(stopMu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Server::reply(httplib::Response& res, int status, const std::string& body, const char* type) {
  plainBodyBytes_.fetch_add(body.size());
  res.status = status;
  res.set_content(body, type);
}

bool RateWindows::admit(const std::string& address, const std::string& instrument, Endpoint e,
                        std::chrono::steady_clock::time_point now) {
  const RateRule& rule = endpointSpec(e).Rate;
  // An address and an instrument, apart: no address holds a line feed.
  const std::string key = rule.PerInstrument ? address + "\n" + instrument : address;
  const std::lock_guard<std::mutex> lock(mu_);
  std::deque<std::chrono::steady_clock::time_point>& times = seen_[key][static_cast<size_t>(e)];
  while (!times.empty() && times.front() <= now - rule.Window) times.pop_front();
  if (static_cast<int64_t>(times.size()) >= rule.Requests) return false;
  times.push_back(now);
  return true;
}

bool Server::withinRate(const httplib::Request& req, httplib::Response& res, Endpoint e,
                        const std::string& instrument) {
  if (!opt_.RateLimits ||
      rates_.admit(req.remote_addr, instrument, e, std::chrono::steady_clock::now())) {
    return true;
  }
  rateLimited_.fetch_add(1);
  reply(res, 429, std::string(tooMany), jsonType);
  return false;
}

void Server::listing(const httplib::Request& req, httplib::Response& res) {
  // Counted on arrival, as the exchange counts.
  if (!withinRate(req, res, Endpoint::Listing)) return;
  if (opt_.LatencyMs > 0 && !pause(opt_.LatencyMs)) return;
  if (listingRequests_.fetch_add(1) < static_cast<uint64_t>(opt_.ListingFail)) {
    listingFailed_.fetch_add(1);
    return reply(res, 503, std::string(html503), "text/html");
  }
  if (!req.has_param("instType")) {
    return reply(res, 400, envelope("50014", "Parameter instType can not be empty"), jsonType);
  }
  if (req.get_param_value("instType") != "SWAP") {
    return reply(res, 400, envelope("51000", "Parameter instType error"), jsonType);
  }
  replyCached(req, res, AnswerKey{}, [this] { return listingBody_; });
}

void Server::candles(const httplib::Request& req, httplib::Response& res) {
  const bool history = req.path == pathOf(Endpoint::HistoryCandles);
  if (!withinRate(req, res, history ? Endpoint::HistoryCandles : Endpoint::RecentCandles)) {
    return;
  }
  if (opt_.LatencyMs > 0 && !pause(opt_.LatencyMs)) return;
  const std::optional<Fault> fault = pickFault(opt_, candleRequests_.fetch_add(1), candleDraws);

  const std::string instID = req.get_param_value("instId");
  if (instID.empty()) {
    return reply(res, 400, envelope("50014", "Parameter instId can not be empty"), jsonType);
  }
  const std::optional<BarCode> bar =
      findBar(req.has_param("bar") ? req.get_param_value("bar") : "1m");
  if (!bar) return reply(res, 400, envelope("51000", "Parameter bar error"), jsonType);
  CandleQuery q;
  const InstrumentSpec* inst =
      listed(instID, readPaging(req, Endpoint::HistoryCandles, q.Limit, q.After), res);
  if (inst == nullptr) return;
  if (fault) {
    return injectFault(
        *fault, res,
        [&] {
          return repeated(R"(["ts","open","high","low","close","vol","volCcy","volCcyQuote","1"])",
                          market_.candleCount(*inst, *bar, q));
        },
        [&] { return market_.candleRows(*inst, *bar, q); });
  }
  const auto [lo, hi] = market_.rowSpan(*inst, *bar, q);
  replyCached(req, res, AnswerKey{inst, bar->Millis, lo, hi, false},
              // Named in the capture: clang before 16 cannot capture a structured binding.
              [&, lo = lo, hi = hi] { return candleText(*inst, *bar, lo, hi); });
  // A full page of a walk back through history: the client asks for the page before it next,
  // after its pause between pages.
  const bool walking = history || q.After.has_value();
  if (walking && hi - lo == q.Limit && lo > 0 && opt_.CacheBytes > 0) {
    const AnswerKey next{inst, bar->Millis, std::max<int64_t>(0, lo - q.Limit), lo,
                         acceptsCoding(req.get_header_value("Accept-Encoding"), "gzip")};
    {
      const std::lock_guard<std::mutex> lock(prefetchMu_);
      if (prefetchQueue_.size() < maxPrefetchQueue) prefetchQueue_.push_back({next, inst, *bar});
    }
    prefetchCv_.notify_one();
  }
}

const InstrumentSpec* Server::listed(const std::string& instID, const std::string& badPaging,
                                     httplib::Response& res) {
  if (!badPaging.empty()) {
    reply(res, 400, badPaging, jsonType);
    return nullptr;
  }
  const InstrumentSpec* inst = market_.find(instID);
  if (inst == nullptr) {
    reply(res, 400, envelope("51001", "Instrument ID does not exist"), jsonType);
  }
  return inst;
}

void Server::funding(const httplib::Request& req, httplib::Response& res) {
  const std::string instID = req.get_param_value("instId");
  // Counted per address and instrument, on arrival.
  if (!withinRate(req, res, Endpoint::FundingHistory, instID)) return;
  if (opt_.LatencyMs > 0 && !pause(opt_.LatencyMs)) return;
  const std::optional<Fault> fault = pickFault(opt_, fundingRequests_.fetch_add(1), fundingDraws);
  if (instID.empty()) {
    return reply(res, 400, envelope("50014", "Parameter instId can not be empty"), jsonType);
  }
  FundingQuery q;
  const InstrumentSpec* inst =
      listed(instID, readPaging(req, Endpoint::FundingHistory, q.Limit, q.After), res);
  if (inst == nullptr) return;
  if (fault) {
    return injectFault(
        *fault, res,
        [&] {
          return repeated(R"({"fundingRate":"rate","fundingTime":"ts","realizedRate":"rate"})",
                          funding_.count(*inst, q));
        },
        [&] { return funding_.data(*inst, q); });
  }
  reply(res, 200, envelope("0", "", funding_.data(*inst, q)), jsonType);
}

std::string Server::candleText(const InstrumentSpec& inst, const BarCode& bar, int64_t lo,
                               int64_t hi) {
  std::string body = R"({"code":"0","msg":"","data":)";
  market_.appendCandleRows(body, inst, bar, lo, hi);
  body += '}';
  return body;
}

std::shared_ptr<const Answer> Server::makeAnswer(std::string text, bool gzip) {
  auto made = std::make_shared<Answer>();
  made->PlainSize = text.size();
  if (!gzip) {
    made->Body = std::move(text);
    return made;
  }
  std::optional<std::string> packed = gzipText(text);
  if (!packed) return nullptr;
  made->Body = std::move(*packed);
  return made;
}

void Server::prefetchLoop() {
  for (;;) {
    Prefetch job;
    {
      std::unique_lock<std::mutex> lock(prefetchMu_);
      prefetchCv_.wait(lock, [this] { return prefetchStop_ || !prefetchQueue_.empty(); });
      if (prefetchStop_) return;
      job = prefetchQueue_.front();
      prefetchQueue_.pop_front();
    }
    if (cache_.find(job.Key)) continue;
    std::shared_ptr<const Answer> answer =
        makeAnswer(candleText(*job.Instrument, job.Bar, job.Key.Lo, job.Key.Hi), job.Key.Gzip);
    if (!answer) continue;
    cache_.insert(job.Key, std::move(answer));
    prefetched_.fetch_add(1);
  }
}

void Server::replyCached(const httplib::Request& req, httplib::Response& res, AnswerKey key,
                         const std::function<std::string()>& make) {
  const std::string acceptEncoding = req.get_header_value("Accept-Encoding");
  key.Gzip = acceptsCoding(acceptEncoding, "gzip");
  std::shared_ptr<const Answer> answer = cache_.find(key);
  if (answer) {
    cacheHits_.fetch_add(1);
  } else {
    cacheMisses_.fetch_add(1);
    std::string text = make();
    answer = makeAnswer(text, key.Gzip);
    // Without zlib's memory the library compresses the answer itself.
    if (!answer) return reply(res, 200, text, jsonType);
    cache_.insert(key, answer);
  }
  if (!key.Gzip && acceptsCoding(acceptEncoding, "br")) {
    // Brotli from the library, for a client that offers it but not gzip.
    return reply(res, 200, answer->Body, jsonType);
  }
  sendAnswer(res, std::move(answer), key.Gzip);
}

void Server::sendAnswer(httplib::Response& res, std::shared_ptr<const Answer> answer, bool gzip) {
  plainBodyBytes_.fetch_add(answer->PlainSize);
  res.status = 200;
  if (gzip) res.set_header("Content-Encoding", "gzip");
  // A body of known length from a provider is sent as it is: the library compresses only a
  // body it holds itself, and would by its own reading of Accept-Encoding.
  const size_t size = answer->Body.size();
  res.set_content_provider(
      size, jsonType,
      [this, answer = std::move(answer)](size_t offset, size_t length, httplib::DataSink& sink) {
        if (!sink.write(answer->Body.data() + offset, length)) return false;
        bodyBytes_.fetch_add(length);
        return true;
      });
}

void Server::injectFault(Fault f, httplib::Response& res,
                         const std::function<std::string()>& garbage,
                         const std::function<std::string()>& data) {
  faults_[static_cast<size_t>(f)].fetch_add(1);
  switch (f) {
    case Fault::TooMany:
      return reply(res, 429, std::string(tooMany), jsonType);
    case Fault::Html503:
      return reply(res, 503, std::string(html503), "text/html");
    case Fault::Code:
      return reply(res, 200, envelope("50001", "Service temporarily unavailable"), jsonType);
    case Fault::Garbage:
      return reply(res, 200, envelope("0", "", garbage()), jsonType);
    case Fault::Stall:
    case Fault::Reset:
      break;
  }
  // The two faults of the body: the headers go out whole, then the body stalls or breaks off.
  // A content length keeps the library from compressing, so the cut falls mid-body.
  auto body = std::make_shared<const std::string>(envelope("0", "", data()));
  plainBodyBytes_.fetch_add(body->size());
  res.status = 200;
  const bool stall = f == Fault::Stall;
  res.set_content_provider(
      body->size(), jsonType,
      [this, body, stall](size_t offset, size_t length, httplib::DataSink& sink) {
        if (stall) {
          if (offset == 0 && !pause(opt_.StallMs)) return false;
        } else {
          length = std::max<size_t>(1, body->size() / 2);
          if (offset >= length) return false;
          length -= offset;
        }
        if (!sink.write(body->data() + offset, length)) return false;
        bodyBytes_.fetch_add(length);
        return true;
      });
}

std::string Server::statsJson() {
  // A client may read an answer before the logger has counted it: give the counting a moment,
  // but do not wait out a stalled body.
  for (int i = 0; i < 250 && inFlight_.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t peers = 0;
  {
    const std::lock_guard<std::mutex> lock(peersMu_);
    peers = peers_.size();
  }
  std::string faults;
  for (size_t i = 0; i < faultNames.size(); ++i) {
    faults += fmt::format(R"({}"{}":{})", i > 0 ? "," : "", faultNames[i], faults_[i].load());
  }
  return fmt::format(
      R"({{"connections":{},"accepted":{},"requests":{},"listing_requests":{},)"
      R"("candle_requests":{},"funding_requests":{},"body_bytes":{},"body_bytes_uncompressed":{},)"
      R"("compressed_replies":{},"listing_failed":{},"rate_limited":{},"faults":{{{}}},)"
      R"("answer_cache":{{"hits":{},"misses":{},"prefetched":{},"entries":{},"bytes":{}}}}})",
      peers, accepted_.load(), requests_.load(), listingRequests_.load(), candleRequests_.load(),
      fundingRequests_.load(), bodyBytes_.load(), plainBodyBytes_.load(), compressedReplies_.load(),
      listingFailed_.load(), rateLimited_.load(), faults, cacheHits_.load(), cacheMisses_.load(),
      prefetched_.load(), cache_.entries(), cache_.bytes());
}

}  // namespace vantrel::sim
