// tools/exchange-sim/server.cpp: request handling, fault injection and counters.
#include "tools/exchange-sim/server.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vantrel::sim {

namespace {

constexpr const char* jsonType = "application/json";
constexpr const char* statsPath = "/__sim/stats";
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

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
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

// The draw for candle request n: a pure function of the seed and n, so a sequential client
// meets the same faults on every run.
std::optional<Fault> pickFault(const Options& opt, uint64_t n) {
  if (opt.Faults.empty() || opt.FaultRate <= 0) return std::nullopt;
  uint64_t state = opt.Seed ^ (n * 0x9E3779B97F4A7C15ull) ^ 0xFA17FA17FA17FA17ull;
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

}  // namespace

Server::Server(const Options& opt)
    : opt_(opt),
      market_(opt.Seed, opt.NowMs, opt.HistoryDays, opt.Instruments),
      listingBody_(listingBody(market_.specs())) {
  http_.new_task_queue = [this] { return new CountingQueue(threadCount, accepted_); };
  // One client connection can carry a whole run.
  http_.set_keep_alive_max_count(100'000);
  http_.set_keep_alive_timeout(60);
  // Headers and body go out in separate writes; without this a keep-alive client waits for
  // its delayed acknowledgement on every answer.
  http_.set_tcp_nodelay(true);

  http_.Get("/api/v5/public/instruments",
            [this](const httplib::Request& req, httplib::Response& res) { listing(req, res); });
  // Both candle paths serve the one history by the same rules.
  for (const char* path : {"/api/v5/market/candles", "/api/v5/market/history-candles"}) {
    http_.Get(path,
              [this](const httplib::Request& req, httplib::Response& res) { candles(req, res); });
  }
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
}

bool Server::pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(stopMu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Server::reply(httplib::Response& res, int status, std::string body, const char* type) {
  plainBodyBytes_.fetch_add(body.size());
  res.status = status;
  res.set_content(std::move(body), type);
}

void Server::listing(const httplib::Request& req, httplib::Response& res) {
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
  reply(res, 200, listingBody_, jsonType);
}

void Server::candles(const httplib::Request& req, httplib::Response& res) {
  if (opt_.LatencyMs > 0 && !pause(opt_.LatencyMs)) return;
  const std::optional<Fault> fault = pickFault(opt_, candleRequests_.fetch_add(1));

  const std::string instID = req.get_param_value("instId");
  if (instID.empty()) {
    return reply(res, 400, envelope("50014", "Parameter instId can not be empty"), jsonType);
  }
  const std::optional<BarCode> bar =
      findBar(req.has_param("bar") ? req.get_param_value("bar") : "1m");
  if (!bar) return reply(res, 400, envelope("51000", "Parameter bar error"), jsonType);
  CandleQuery q;
  if (req.has_param("limit")) {
    const std::optional<int64_t> limit = parseInt(req.get_param_value("limit"));
    if (!limit || *limit < 1) {
      return reply(res, 400, envelope("51000", "Parameter limit error"), jsonType);
    }
    q.Limit = std::min(*limit, maxPageLimit);
  }
  if (req.has_param("after")) {
    q.After = parseInt(req.get_param_value("after"));
    if (!q.After) return reply(res, 400, envelope("51000", "Parameter after error"), jsonType);
  }
  const InstrumentSpec* spec = market_.find(instID);
  if (spec == nullptr) {
    return reply(res, 400, envelope("51001", "Instrument ID does not exist"), jsonType);
  }
  if (fault) return injectFault(*fault, res, *spec, *bar, q);
  reply(res, 200, envelope("0", "", market_.candleRows(*spec, *bar, q)), jsonType);
}

void Server::injectFault(Fault f, httplib::Response& res, const InstrumentSpec& spec,
                         const BarCode& bar, const CandleQuery& q) {
  faults_[static_cast<size_t>(f)].fetch_add(1);
  switch (f) {
    case Fault::TooMany:
      return reply(res, 429, R"({"msg":"Too Many Requests","code":"50011"})", jsonType);
    case Fault::Html503:
      return reply(res, 503, std::string(html503), "text/html");
    case Fault::Code:
      return reply(res, 200, envelope("50001", "Service temporarily unavailable"), jsonType);
    case Fault::Garbage: {
      std::string data = "[";
      const int64_t rows = std::max<int64_t>(market_.candleCount(spec, bar, q), 1);
      for (int64_t i = 0; i < rows; ++i) {
        if (i > 0) data += ',';
        data += R"(["ts","open","high","low","close","vol","volCcy","volCcyQuote","1"])";
      }
      return reply(res, 200, envelope("0", "", data + "]"), jsonType);
    }
    case Fault::Stall:
    case Fault::Reset:
      break;
  }
  // The two faults of the body: the headers go out whole, then the body stalls or breaks off.
  // A content length keeps the library from compressing, so the cut falls mid-body.
  auto body =
      std::make_shared<const std::string>(envelope("0", "", market_.candleRows(spec, bar, q)));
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
  return fmt::format(R"({{"connections":{},"accepted":{},"requests":{},"listing_requests":{},)"
                     R"("candle_requests":{},"body_bytes":{},"body_bytes_uncompressed":{},)"
                     R"("compressed_replies":{},"listing_failed":{},"faults":{{{}}}}})",
                     peers, accepted_.load(), requests_.load(), listingRequests_.load(),
                     candleRequests_.load(), bodyBytes_.load(), plainBodyBytes_.load(),
                     compressedReplies_.load(), listingFailed_.load(), faults);
}

}  // namespace vantrel::sim
