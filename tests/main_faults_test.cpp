// Whole runs in-process against an exchange that misbehaves: refused connections, resets and
// stalls in the middle of a body, broken and foreign bodies, rate limits, a flaky listing,
// hostile prices, garbage rows and option values at their limits. Whatever happens, the run
// ends, both files hold only whole JSON lines, and every series is either right or one
// failure row.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "main/run.h"
#include "tests/support/fixed_platform.h"
#include "tests/support/market.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;
using Pauses = std::vector<milliseconds>;

constexpr std::string_view listingPath = "/api/v5/public/instruments";

// Position 0 and 2 are kept; BTC sorts first.
constexpr std::string_view listingBody = R"({"code":"0","msg":"","data":[
 {"instId":"ETH-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear"},
 {"instId":"BTC-USD-SWAP","state":"live","settleCcy":"BTC","ctType":"inverse"},
 {"instId":"BTC-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear"}]})";

// The market on the scripted server; fault may replace the answer to any attempt at a target
// (attempts count from 1 per distinct target, so a retry is the next attempt).
struct FaultyExchange {
  using Fault = std::function<std::optional<Reply>(const std::string& target, int attempt)>;
  explicit FaultyExchange(Fault f = nullptr, Market m = {}) : fault(std::move(f)), market(m) {}

  Strings candleTargets() const {
    Strings out;
    for (const RecordedRequest& r : Server.requests()) {
      if (r.Path != listingPath) out.push_back(r.Target);
    }
    return out;
  }

  Fault fault;
  Market market;
  std::mutex mu;
  std::map<std::string, int> attempts;
  ScriptedServer Server{[this](const RecordedRequest& r) {
    int attempt = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      attempt = ++attempts[r.Target];
    }
    if (fault) {
      if (std::optional<Reply> f = fault(r.Target, attempt)) return *f;
    }
    return Reply{200, market.answer(r.Target, listingBody)};
  }};
};

// A bare HTTP server for faults below HTTP. Each connection carries one request; the handler
// gives the bytes that go back and how the connection ends. After acceptLimit connections the
// port closes, so that later connections are refused.
class RawServer {
 public:
  enum class End { Close, Reset, Stall };
  struct Answer {
    std::string Bytes;
    End How = End::Close;
  };
  using Handler = std::function<Answer(const std::string& target, int attempt)>;

  explicit RawServer(Handler handler, size_t acceptLimit = SIZE_MAX)
      : handler_(std::move(handler)), acceptLimit_(acceptLimit) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Strings targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  // Waits until fd can be read; false when the server is stopping.
  bool readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void loop() {
    size_t accepted = 0;
    while (accepted < acceptLimit_ && readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      serve(fd);
    }
    ::close(listener_);
    listener_ = -1;
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      ::close(fd);
      return;
    }
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    int attempt = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(target);
      attempt = ++attempts_[target];
    }
    const Answer a = handler_(target, attempt);
    for (size_t sent = 0; sent < a.Bytes.size();) {
      const ssize_t n = ::send(fd, a.Bytes.data() + sent, a.Bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (a.How == End::Reset) {
      const linger hard{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (a.How == End::Stall) {
      // Hold the body back until the client gives up and closes its end.
      while (readable(fd) && ::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  }

  Handler handler_;
  size_t acceptLimit_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Strings targets_;
  std::map<std::string, int> attempts_;
  std::thread thread_;
};

// An HTTP/1.1 answer that declares body whole but carries only its first sent bytes.
std::string httpAnswer(int status, std::string_view body, size_t sent = std::string::npos,
                       std::string_view type = "application/json") {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + std::string(body.substr(0, std::min(sent, body.size())));
}

struct Outcome {
  int Status = 0;
  std::string Stdout, Stderr;
  Pauses Sleeps;
  milliseconds Took{0};
};

// Waiting out a stalled body takes stallTimeout; elsewhere the time-out only has to be longer
// than any sound answer on a loaded machine.
constexpr milliseconds stallTimeout = 400ms;

// adjust may change the platform last.
Outcome runAgainst(const std::string& base, Strings args, milliseconds timeout = 10s,
                   const std::function<void(Platform&)>& adjust = {}) {
  std::ostringstream out, err;
  Outcome o;
  Platform p = fixedPlatform(out, err, "2026-12-15T19:16:21+01:00");
  p.sleepFor = [&o](milliseconds d) { o.Sleeps.push_back(d); };
  p.CandleTimeout = timeout;
  if (adjust) adjust(p);
  args.insert(args.begin(), {"-base-url", base});
  const auto start = std::chrono::steady_clock::now();
  o.Status = run(args, p);
  o.Took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  o.Stdout = out.str();
  o.Stderr = err.str();
  return o;
}

// What a run's files say, series by series.
struct Written {
  Strings Order;                              // "inst interval" of each series, in file order
  std::map<std::string, Strings> Rows;        // "inst interval" -> its result rows
  std::map<std::string, std::string> Errors;  // "inst interval" -> its failure row's error
  Strings Trades;
  int64_t TradeSum = 0;
};

Written readWritten(const std::filesystem::path& rows, const std::filesystem::path& trades) {
  Written w;
  simdjson::dom::parser parser;
  for (const std::string& line : wholeLines(rows)) {
    simdjson::dom::element e = parser.parse(line);
    const std::string key = std::string(std::string_view(e["inst_id"])) + " " +
                            std::string(std::string_view(e["interval"]));
    std::string_view error;
    if (w.Order.empty() || w.Order.back() != key) w.Order.push_back(key);
    if (e["error"].get(error) == simdjson::SUCCESS) {
      EXPECT_EQ(w.Errors.count(key) + w.Rows.count(key), 0u) << "second row for " << key;
      w.Errors[key] = std::string(error);
    } else {
      w.Rows[key].push_back(line);
      w.TradeSum += int64_t(e["metrics"]["trades"]);
    }
  }
  if (!trades.empty()) w.Trades = wholeLines(trades);
  return w;
}

// The summary must be one indented JSON object and a line feed.
simdjson::dom::element summaryOf(simdjson::dom::parser& parser, const Outcome& o) {
  EXPECT_TRUE(o.Stdout.starts_with("{\n") && o.Stdout.ends_with("\n}\n")) << o.Stdout;
  simdjson::dom::element e;
  EXPECT_EQ(parser.parse(o.Stdout).get(e), simdjson::SUCCESS) << o.Stdout;
  return e;
}

// The faulty run next to the sound one: every series either failed or has exactly the rows
// and trades of the sound run, in the same order, series order included; the summary counts
// what the files hold. Returns the summary's combos and failed.
std::pair<int64_t, int64_t> expectRightOrFailed(const Written& sound, const Written& faulty,
                                                const Outcome& run) {
  EXPECT_TRUE(sound.Errors.empty());
  EXPECT_EQ(faulty.Order, sound.Order);
  for (const auto& [key, rows] : sound.Rows) {
    const auto got = faulty.Rows.find(key);
    if (got == faulty.Rows.end()) {
      EXPECT_EQ(faulty.Errors.count(key), 1u) << key << " is missing";
    } else {
      EXPECT_EQ(got->second, rows) << key;
    }
  }
  // The trade file holds the trades of the series that made it, in the same order.
  Strings wantTrades;
  size_t trade = 0;
  simdjson::dom::parser rowParser;
  for (const std::string& key : sound.Order) {
    size_t n = 0;
    for (const std::string& r : sound.Rows.at(key)) {
      n += static_cast<size_t>(int64_t(rowParser.parse(r)["metrics"]["trades"]));
    }
    if (faulty.Rows.count(key) != 0) {
      wantTrades.insert(wantTrades.end(), sound.Trades.begin() + static_cast<std::ptrdiff_t>(trade),
                        sound.Trades.begin() + static_cast<std::ptrdiff_t>(trade + n));
    }
    trade += n;
  }
  EXPECT_EQ(trade, sound.Trades.size());
  EXPECT_EQ(faulty.Trades, wantTrades);

  simdjson::dom::parser parser;
  simdjson::dom::element sum = summaryOf(parser, run);
  size_t rowCount = 0;
  for (const auto& [key, rows] : faulty.Rows) rowCount += rows.size();
  EXPECT_EQ(int64_t(sum["combos"]), static_cast<int64_t>(rowCount));
  EXPECT_EQ(int64_t(sum["failed"]), static_cast<int64_t>(faulty.Errors.size()));
  EXPECT_EQ(int64_t(sum["trades"]), faulty.TradeSum);
  return {int64_t(sum["combos"]), int64_t(sum["failed"])};
}

// Runs against a faulty exchange, and next to them the same run against a sound one.
class Faults : public ::testing::Test {
 protected:
  struct Compared {
    Outcome Run;
    Written Faulty, Sound;
    int64_t Combos = 0, Failed = 0;
  };

  Compared compare(const std::string& faultyBase, const Strings& args, milliseconds timeout = 10s) {
    Compared c;
    FaultyExchange sound;
    Strings soundArgs = args;
    soundArgs.insert(soundArgs.end(), {"-out", dir_ / "sound.jsonl", "-trades-out",
                                       (dir_ / "sound-trades.jsonl").string()});
    const Outcome s = runAgainst(sound.Server.base(), soundArgs);
    EXPECT_EQ(s.Status, 0) << s.Stderr;
    c.Sound = readWritten(dir_ / "sound.jsonl", dir_ / "sound-trades.jsonl");

    Strings faultyArgs = args;
    faultyArgs.insert(faultyArgs.end(), {"-out", dir_ / "rows.jsonl", "-trades-out",
                                         (dir_ / "trades.jsonl").string()});
    c.Run = runAgainst(faultyBase, faultyArgs, timeout);
    EXPECT_EQ(c.Run.Status, 0) << c.Run.Stderr;
    EXPECT_EQ(c.Run.Stderr, "");
    c.Faulty = readWritten(dir_ / "rows.jsonl", dir_ / "trades.jsonl");

    std::tie(c.Combos, c.Failed) = expectRightOrFailed(c.Sound, c.Faulty, c.Run);
    return c;
  }

  TempDir dir_;
};

const Strings twoSeries = {"-intervals", "5m,1h"};

TEST_F(Faults, ARefusedListingEndsTheRunAfterThreeAttempts) {
  // A port that was just free and is closed again.
  std::string base;
  {
    RawServer gone([](const std::string&, int) { return RawServer::Answer{}; }, 0);
    base = gone.base();
  }
  const auto out = dir_ / "keep.jsonl";
  writeFile(out, "earlier\n");
  const Outcome o = runAgainst(base, {"-out", out});
  EXPECT_EQ(o.Status, 2);
  const std::string want =
      "fetch instruments failed: GET " + base + "/api/v5/public/instruments?instType=SWAP: ";
  EXPECT_TRUE(o.Stderr.starts_with(want)) << o.Stderr;
  EXPECT_TRUE(o.Stderr.ends_with("\n") && o.Stderr.find('\n') == o.Stderr.size() - 1) << o.Stderr;
  EXPECT_EQ(o.Sleeps, (Pauses{700ms, 1400ms, 2100ms}));
  EXPECT_EQ(o.Stdout, "");
  EXPECT_EQ(readFile(out), "earlier\n");
}

TEST_F(Faults, AnExchangeThatGoesAwayAfterTheListingFailsEverySeries) {
  const Market m;
  RawServer ex([&](const std::string& t,
                   int) { return RawServer::Answer{httpAnswer(200, m.answer(t, listingBody))}; },
               1);
  const Outcome o = runAgainst(ex.base(), {"-intervals", "5m,1h", "-out", dir_ / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const Written w = readWritten(dir_ / "r.jsonl", {});
  EXPECT_TRUE(w.Rows.empty());
  ASSERT_EQ(w.Errors.size(), 4u);
  for (const auto& [key, error] : w.Errors) {
    EXPECT_TRUE(error.starts_with("GET " + ex.base() + "/api/v5/market/candles?instId=")) << error;
  }
  EXPECT_EQ(o.Sleeps.size(), 12u);
  simdjson::dom::parser parser;
  simdjson::dom::element sum = summaryOf(parser, o);
  EXPECT_EQ(int64_t(sum["failed"]), 4);
  EXPECT_EQ(int64_t(sum["combos"]), 0);
}

struct TransportCase {
  std::string Name;
  RawServer::End How;
  size_t Sent;  // bytes of the body sent before the end; npos: half of it
  std::string WantInError;
};
// Test names show the case's name, not its bytes.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.Name; }

class TransportFaults : public Faults, public ::testing::WithParamInterface<TransportCase> {};

// Every attempt at every candle request breaks: each series is one failure row carrying the
// transport's error, after three attempts and their pauses, and nothing waits past the time-out.
TEST_P(TransportFaults, EveryAttemptBreaks) {
  const TransportCase& c = GetParam();
  const Market m;
  RawServer ex([&](const std::string& t, int) {
    if (t.starts_with(listingPath))
      return RawServer::Answer{httpAnswer(200, m.answer(t, listingBody))};
    const std::string body = m.answer(t, listingBody);
    return RawServer::Answer{
        httpAnswer(200, body, c.Sent == std::string::npos ? body.size() / 2 : c.Sent), c.How};
  });
  const Outcome o = runAgainst(
      ex.base(), {"-intervals", "5m", "-out", dir_ / "r.jsonl", "-trades-out", dir_ / "t.jsonl"},
      stallTimeout);
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const Written w = readWritten(dir_ / "r.jsonl", dir_ / "t.jsonl");
  EXPECT_TRUE(w.Rows.empty());
  EXPECT_TRUE(w.Trades.empty());
  ASSERT_EQ(w.Errors.size(), 2u);
  for (const auto& [key, error] : w.Errors) {
    EXPECT_TRUE(error.starts_with("GET " + ex.base() + "/api/v5/market/candles?instId=")) << error;
    EXPECT_NE(error.find(c.WantInError), std::string::npos) << error;
  }
  EXPECT_EQ(ex.targets().size(), 1u + 2 * 3);
  Pauses want;
  for (int s = 0; s < 2; ++s) want.insert(want.end(), {500ms, 1000ms, 1500ms});
  EXPECT_EQ(o.Sleeps, want);
  // Six attempts of at most the time-out each (the errors name it); the bound only catches a
  // time-out that never fires, with ten times the room a loaded machine needs.
  EXPECT_LT(o.Took, 10 * 6 * stallTimeout);
}

INSTANTIATE_TEST_SUITE_P(
    Run, TransportFaults,
    ::testing::Values(
        TransportCase{"ResetMidBody", RawServer::End::Reset, std::string::npos,
                      "Recv failure: Connection reset by peer"},
        TransportCase{"ClosedMidBody", RawServer::End::Close, std::string::npos,
                      "transfer closed with"},
        TransportCase{"ClosedBeforeBody", RawServer::End::Close, 0, "transfer closed with"},
        TransportCase{"StalledMidBody", RawServer::End::Stall, std::string::npos,
                      "Operation timed out after"},
        TransportCase{"StalledBeforeBody", RawServer::End::Stall, 0, "Operation timed out after"}),
    [](const auto& p) { return p.param.Name; });

// The first attempt at each request breaks and the retry is whole: the files are exactly
// those of a run against a sound exchange, with one pause of 0.5 s more per series.
TEST_F(Faults, OneBrokenAttemptPerRequestCostsOnlyAPause) {
  const Market m;
  for (const RawServer::End how :
       {RawServer::End::Reset, RawServer::End::Stall, RawServer::End::Close}) {
    SCOPED_TRACE(static_cast<int>(how));
    RawServer ex([&](const std::string& t, int attempt) {
      const std::string body = m.answer(t, listingBody);
      if (t.starts_with(listingPath) || attempt > 1)
        return RawServer::Answer{httpAnswer(200, body)};
      return RawServer::Answer{httpAnswer(200, body, body.size() / 3), how};
    });
    Compared c = compare(ex.base(), twoSeries, stallTimeout);
    EXPECT_EQ(c.Failed, 0);
    EXPECT_EQ(c.Combos, 66);
    EXPECT_EQ(c.Run.Sleeps, (Pauses{500ms, 80ms, 500ms, 80ms, 500ms, 80ms, 500ms, 80ms}));
  }
}

// A stop (SIGINT, SIGTERM) while a request stalls, or while a failed one waits for its retry:
// the transfer ends within about a second of it and no attempt follows, instead of three 20 s
// time-outs; the run ends as interrupted runs do, the series written before it whole. Before
// the listing came, no file is made or emptied.
TEST_F(Faults, AStopEndsAStalledRequestAndItsRetries) {
  // A time-out long enough that only cutting the transfer ends the run in time.
  constexpr milliseconds timeout = 120s, stall = 2 * timeout;
  const Market m;
  const std::string candles = "/api/v5/market/candles?instId=";
  struct Case {
    std::string Name;
    std::string StopAt;  // the target whose first attempt the stop comes in
    Reply Stalled;       // that attempt's answer
    bool InPause;        // the stop comes in the pause after that attempt instead
    size_t SeriesWritten;
  };
  Reply midBody{200, m.answer(candles + "ETH-USDT-SWAP&bar=5m&limit=300", listingBody)};
  midBody.CutAfter = midBody.Body.size() / 2;
  midBody.StallAtCut = stall;
  const Case cases[] = {
      {"before the answer", candles + "BTC-USDT-SWAP", Reply{200, "", stall}, false, 0},
      {"in the middle of the body, second series", candles + "ETH-USDT-SWAP", midBody, false, 1},
      {"in the pause before a retry", candles + "BTC-USDT-SWAP", Reply{503, "busy"}, true, 0},
      {"while the listing stalls", std::string(listingPath), Reply{200, "", stall}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::atomic<int> stop{0};
    FaultyExchange ex([&](const std::string& t, int attempt) -> std::optional<Reply> {
      if (!t.starts_with(c.StopAt) || attempt > 1) return std::nullopt;
      if (!c.InPause) stop = SIGTERM;
      return c.Stalled;
    });
    const Outcome o =
        runAgainst(ex.Server.base(),
                   {"-intervals", "5m", "-out", dir / "r.jsonl", "-trades-out", dir / "t.jsonl"},
                   timeout, [&](Platform& p) {
                     p.stopSignal = [&stop] { return stop.load(); };
                     p.sleepFor = [&stop, &c, record = p.sleepFor](milliseconds d) {
                       record(d);
                       if (c.InPause) stop = SIGTERM;
                     };
                   });
    EXPECT_EQ(o.Status, 143) << o.Stderr;
    // The request the stop came in was the last; nothing was tried again.
    const std::vector<RecordedRequest> seen = ex.Server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().Target.starts_with(c.StopAt)) << seen.back().Target;
    EXPECT_EQ(seen.size(), c.StopAt == listingPath ? 1u : 2 + c.SeriesWritten);
    EXPECT_EQ(o.Sleeps, c.InPause ? Pauses{500ms} : Pauses(c.SeriesWritten, 80ms));
    // Obeyed within about a second; one time-out (the listing's deadline: 35 s) is far more.
    EXPECT_LT(o.Took, 30s);
    if (c.StopAt == listingPath) {
      EXPECT_EQ(o.Stderr,
                "vantrel: stopped by SIGTERM at start-up, before any file was made or "
                "emptied\n");
      EXPECT_EQ(o.Stdout, "");
      EXPECT_FALSE(std::filesystem::exists(dir / "r.jsonl"));
      EXPECT_FALSE(std::filesystem::exists(dir / "r.jsonl.run.json"));
      continue;
    }
    EXPECT_EQ(o.Stderr, "vantrel: stopped by SIGTERM after symbols " +
                            std::to_string(c.SeriesWritten) + "/2, series " +
                            std::to_string(c.SeriesWritten) +
                            "/2; the summary counts the series written\n");
    const Written w = readWritten(dir / "r.jsonl", dir / "t.jsonl");
    EXPECT_EQ(w.Order.size(), c.SeriesWritten);
    EXPECT_TRUE(w.Errors.empty());
    simdjson::dom::parser parser;
    simdjson::dom::element sum = summaryOf(parser, o);
    EXPECT_EQ(bool(sum["interrupted"]), true);
    size_t rows = 0;
    for (const auto& [key, r] : w.Rows) rows += r.size();
    EXPECT_EQ(rows == 0, c.SeriesWritten == 0);
    EXPECT_EQ(int64_t(sum["combos"]), static_cast<int64_t>(rows));
    EXPECT_EQ(int64_t(sum["trades"]), static_cast<int64_t>(w.Trades.size()));
    simdjson::dom::element manifest = parser.parse(readFile(dir / "r.jsonl.run.json"));
    EXPECT_EQ(std::string_view(manifest["state"]), "interrupted");
  }
}

const std::string html503 =
    "<html>\r\n<head><title>503 Service Temporarily Unavailable</title></head>\r\n<body>\r\n"
    "<center><h1>503 Service Temporarily Unavailable</h1></center>\r\n<hr><center>nginx</center>"
    "\r\n</body>\r\n</html>\r\n";

struct BodyCase {
  std::string Name;
  Reply Answer;
  std::string WantError;  // the failure rows' error, or its start when it ends with "..."
};
// Test names show the case's name, not its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.Name; }

class BadBodies : public Faults, public ::testing::WithParamInterface<BodyCase> {};

// Every candle answer is bad: each series becomes one failure row after three attempts, and
// the error text, whatever it holds, stays inside one JSON line.
TEST_P(BadBodies, FailEverySeriesAfterThreeAttempts) {
  const BodyCase& c = GetParam();
  FaultyExchange ex([&](const std::string& t, int) -> std::optional<Reply> {
    if (t.starts_with(listingPath)) return std::nullopt;
    return c.Answer;
  });
  const Outcome o = runAgainst(ex.Server.base(), {"-intervals", "5m,1h", "-out", dir_ / "r.jsonl",
                                                  "-trades-out", dir_ / "t.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const Written w = readWritten(dir_ / "r.jsonl", dir_ / "t.jsonl");
  EXPECT_TRUE(w.Rows.empty());
  EXPECT_TRUE(w.Trades.empty());
  EXPECT_EQ(w.Errors.size(), 4u);
  for (const auto& [key, error] : w.Errors) {
    if (c.WantError.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(c.WantError.substr(0, c.WantError.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.WantError);
    }
  }
  // Whatever the error says, the file shows no raw markup or control character.
  const std::string text = readFile(dir_ / "r.jsonl");
  EXPECT_EQ(text.find_first_of("<>&\r"), std::string::npos) << text;
  EXPECT_EQ(ex.candleTargets().size(), 12u);
  Pauses want;
  for (int s = 0; s < 4; ++s) want.insert(want.end(), {500ms, 1000ms, 1500ms});
  EXPECT_EQ(o.Sleeps, want);
  simdjson::dom::parser parser;
  simdjson::dom::element sum = summaryOf(parser, o);
  EXPECT_EQ(int64_t(sum["failed"]), 4);
  EXPECT_EQ(int64_t(sum["combos"]), 0);
  EXPECT_EQ(int64_t(sum["trades"]), 0);
}

const std::string sampleBody = Market::body(Market{}.rows("/x?bar=5m&limit=3"));

INSTANTIATE_TEST_SUITE_P(
    Run, BadBodies,
    ::testing::Values(
        BodyCase{"Html503", Reply{503, html503, 0ms, {}, "text/html"}, "decode body: ..."},
        BodyCase{"Html502Empty", Reply{502, "", 0ms, {}, "text/html"}, "decode body: ..."},
        BodyCase{"TooManyRequests", Reply{429, R"({"msg":"Too Many Requests","code":"50011"})"},
                 "okx code=50011 msg=Too Many Requests"},
        BodyCase{"TruncatedInRow", Reply{200, sampleBody.substr(0, sampleBody.size() / 2)},
                 "decode body: ..."},
        BodyCase{"TruncatedBeforeData", Reply{200, R"({"code":"0","msg":"",)"}, "decode body: ..."},
        BodyCase{"TruncatedBeforeLastBrace",
                 Reply{200, sampleBody.substr(0, sampleBody.size() - 1)}, "decode body: ..."},
        BodyCase{"MismatchedBracket",
                 Reply{200, sampleBody.substr(0, sampleBody.size() - 2) + "}}"},
                 "decode body: ..."},
        BodyCase{"NotUTF8", Reply{200, "\xff\xfe{\"code\":\"0\"}"}, "decode body: ..."},
        BodyCase{"CodeAsNumber", Reply{200, R"({"code":0,"msg":"","data":[]})"},
                 "decode body: ..."},
        BodyCase{"ErrorWithMarkup",
                 Reply{200, R"({"code":"5<1>&","msg":"a\nb\u2028\u001bc","data":[]})"},
                 "okx code=5<1>& msg=a\nb\u2028\x1b"
                 "c"}),
    [](const auto& p) { return p.param.Name; });

TEST_F(Faults, AStormOf429ThatPassesLeavesTheRowsRight) {
  // The first two attempts at every request are refused; the third gets through.
  FaultyExchange ex([](const std::string& t, int attempt) -> std::optional<Reply> {
    if (t.starts_with(listingPath) || attempt > 2) return std::nullopt;
    return Reply{429, R"({"msg":"Too Many Requests","code":"50011"})"};
  });
  Compared c = compare(ex.Server.base(), twoSeries);
  EXPECT_EQ(c.Failed, 0);
  EXPECT_EQ(c.Combos, 66);
  Pauses want;
  for (int s = 0; s < 4; ++s) want.insert(want.end(), {500ms, 1000ms, 80ms});
  EXPECT_EQ(c.Run.Sleeps, want);
  EXPECT_EQ(ex.candleTargets().size(), 12u);
}

TEST_F(Faults, AListingThatFailsTwiceThenSucceeds) {
  FaultyExchange ex([](const std::string& t, int attempt) -> std::optional<Reply> {
    if (!t.starts_with(listingPath) || attempt > 2) return std::nullopt;
    return Reply{503, html503, 0ms, {}, "text/html"};
  });
  Compared c = compare(ex.Server.base(), twoSeries);
  EXPECT_EQ(c.Failed, 0);
  EXPECT_EQ(c.Combos, 66);
  EXPECT_EQ(c.Run.Sleeps, (Pauses{700ms, 1400ms, 80ms, 80ms, 80ms, 80ms}));
}

TEST_F(Faults, AListingOfHtmlPagesEndsTheRunWithTheirFirstBytes) {
  FaultyExchange ex([](const std::string&, int) -> std::optional<Reply> {
    return Reply{503, html503 + std::string(1000, 'x'), 0ms, {}, "text/html"};
  });
  const auto out = dir_ / "keep.jsonl";
  writeFile(out, "earlier\n");
  const Outcome o = runAgainst(ex.Server.base(), {"-out", out});
  EXPECT_EQ(o.Status, 2);
  const std::string page = html503 + std::string(1000, 'x');
  EXPECT_EQ(o.Stderr, "fetch instruments failed: http 503 " + page.substr(0, 200) + "\n");
  EXPECT_EQ(o.Sleeps, (Pauses{700ms, 1400ms, 2100ms}));
  EXPECT_EQ(o.Stdout, "");
  EXPECT_EQ(readFile(out), "earlier\n");
}

// Replaces the price texts of some rows of every candle answer.
FaultyExchange::Fault hostileRows(
    std::function<void(std::vector<std::vector<std::string>>&)> edit) {
  return [edit](const std::string& t, int) -> std::optional<Reply> {
    if (t.starts_with(listingPath)) return std::nullopt;
    std::vector<std::vector<std::string>> rows = Market{}.rows(t);
    edit(rows);
    return Reply{200, Market::body(rows)};
  };
}

TEST_F(Faults, PricesBeyondTheFiniteRangeDropTheirRowOnly) {
  // One row in the middle of each answer (index 0 is the newest).
  for (const std::string text : {"1e400", "-1e400", "1e999999999999", "0x1p3", " 1", "1,5"}) {
    SCOPED_TRACE(text);
    FaultyExchange ex(hostileRows([&](auto& rows) { rows[150][2] = text; }));
    const Outcome o = runAgainst(ex.Server.base(), {"-intervals", "5m", "-out", dir_ / "r.jsonl"});
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    const Written w = readWritten(dir_ / "r.jsonl", {});
    EXPECT_TRUE(w.Errors.empty());
    simdjson::dom::parser parser;
    for (const auto& [key, rows] : w.Rows) {
      EXPECT_EQ(rows.size(), 17u) << key;
      for (const std::string& r : rows) EXPECT_EQ(int64_t(parser.parse(r)["candles"]), 299);
    }
  }
}

// NaN and infinite prices are taken as they come; a record that would carry one is left out
// whole, and the summary is either whole JSON or one empty line.
TEST_F(Faults, NaNAndInfinitePricesNeverReachTheFilesAsText) {
  struct Case {
    std::string Text;
    size_t Row, Column;  // row 0 is the newest bar; a long trade closes on row 175
  };
  const Case cases[] = {
      {"NaN", 0, 4},       {"NaN", 299, 4},       {"nan", 150, 2},    {"inf", 150, 4},
      {"Inf", 175, 2},     {"-Infinity", 175, 3}, {"NaN", 175, 4},    {"+Inf", 150, 1},
      {"INFINITY", 10, 5}, {"1e308", 150, 4},     {"-1e308", 150, 4}, {"4.9e-324", 150, 4},
      {"0", 150, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text + " at row " + std::to_string(c.Row) + " column " +
                 std::to_string(c.Column));
    FaultyExchange ex(hostileRows([&](auto& rows) { rows[c.Row][c.Column] = c.Text; }));
    const auto rowsPath = dir_ / "r.jsonl";
    const auto tradesPath = dir_ / "t.jsonl";
    const Outcome o = runAgainst(ex.Server.base(),
                                 {"-intervals", "5m", "-out", rowsPath, "-trades-out", tradesPath});
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    EXPECT_EQ(o.Stderr, "");
    const Written w = readWritten(rowsPath, tradesPath);
    EXPECT_TRUE(w.Errors.empty());
    for (const std::string& file : {readFile(rowsPath), readFile(tradesPath), o.Stdout}) {
      for (const char* word : {"nan", "NaN", "inf", "Inf"}) {
        EXPECT_EQ(file.find(word), std::string::npos) << word;
      }
    }
    simdjson::dom::parser parser;
    size_t rowCount = 0;
    for (const auto& [key, rows] : w.Rows) {
      rowCount += rows.size();
      for (const std::string& r : rows) EXPECT_EQ(int64_t(parser.parse(r)["candles"]), 300);
    }
    EXPECT_LE(rowCount, 34u);
    if (o.Stdout != "\n") {
      simdjson::dom::element sum = summaryOf(parser, o);
      EXPECT_EQ(int64_t(sum["combos"]), 34);
      EXPECT_LE(static_cast<int64_t>(w.Trades.size()), int64_t(sum["trades"]));
    }
  }
}

// Costs that overflow to infinity make every trade and every row with a trade unencodable:
// those are left out whole, rows without trades stay, and the summary is one empty line.
TEST_F(Faults, CostsBeyondTheFiniteRangeLeaveOutWholeRecords) {
  FaultyExchange ex;
  const Outcome o = runAgainst(
      ex.Server.base(), {"-intervals", "5m", "-fee-bps", "1e308", "-slippage-bps", "1e308", "-out",
                         dir_ / "r.jsonl", "-trades-out", dir_ / "t.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stdout, "\n");
  const Written w = readWritten(dir_ / "r.jsonl", dir_ / "t.jsonl");
  EXPECT_TRUE(w.Trades.empty());
  EXPECT_EQ(w.TradeSum, 0);
  size_t rowCount = 0;
  for (const auto& [key, rows] : w.Rows) rowCount += rows.size();
  EXPECT_LT(rowCount, 34u);
}

TEST_F(Faults, AnAnswerOfGarbageRowsIsTooFewCandles) {
  FaultyExchange ex(hostileRows([](auto& rows) {
    for (auto& r : rows) r = {"ts", "open", "high", "low", "close", "vol", "", "", ""};
  }));
  const Outcome o = runAgainst(ex.Server.base(), {"-intervals", "5m,1h", "-out", dir_ / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const Written w = readWritten(dir_ / "r.jsonl", {});
  ASSERT_EQ(w.Errors.size(), 4u);
  for (const auto& [key, error] : w.Errors) EXPECT_EQ(error, "candles too few: 0");
  // A garbage answer is a sound envelope: no retry, no pause.
  EXPECT_EQ(ex.candleTargets().size(), 4u);
  EXPECT_TRUE(o.Sleeps.empty());
}

TEST_F(Faults, AGarbagePageEndsAHistoryWalkWithWhatCameBefore) {
  struct Case {
    std::string Name;
    int Page;       // the page, from 1, whose rows are spoilt
    size_t Spoilt;  // how many of its rows
    size_t WantRequests;
    std::string WantError;  // or, when empty, the candles of every row
    int64_t WantCandles;
  };
  // 700 bars at 100 a page: pages 1 to 7 are full and page 8 is empty.
  const Case cases[] = {
      {"first page", 1, 100, 1, "candles too few: 0", 0},
      {"third page", 3, 100, 3, "", 200},
      {"last full page", 7, 100, 7, "", 600},
      {"half of the second page", 2, 50, 8, "", 650},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, int> pages;
    FaultyExchange ex([&](const std::string& t, int) -> std::optional<Reply> {
      if (t.starts_with(listingPath)) return std::nullopt;
      if (++pages[queryValue(t, "instId")] != c.Page) return std::nullopt;
      std::vector<std::vector<std::string>> rows = Market{}.rows(t);
      for (size_t k = 0; k < c.Spoilt; ++k) rows[k * rows.size() / c.Spoilt][0] = "1.5e12";
      return Reply{200, Market::body(rows)};
    });
    const Outcome o = runAgainst(
        ex.Server.base(), {"-candle-mode", "history", "-history-days", "0", "-max-pages", "20",
                           "-page-limit", "100", "-intervals", "1h", "-out", dir_ / "r.jsonl"});
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    EXPECT_EQ(ex.candleTargets().size(), 2 * c.WantRequests);
    const Written w = readWritten(dir_ / "r.jsonl", {});
    if (!c.WantError.empty()) {
      ASSERT_EQ(w.Errors.size(), 2u);
      for (const auto& [key, error] : w.Errors) EXPECT_EQ(error, c.WantError);
      continue;
    }
    EXPECT_TRUE(w.Errors.empty());
    ASSERT_EQ(w.Rows.size(), 2u);
    simdjson::dom::parser parser;
    for (const auto& [key, rows] : w.Rows) {
      EXPECT_EQ(rows.size(), 16u);
      for (const std::string& r : rows) {
        EXPECT_EQ(int64_t(parser.parse(r)["candles"]), c.WantCandles);
      }
    }
  }
}

TEST_F(Faults, OptionValuesAtTheirLimits) {
  const std::string max = "9223372036854775807";
  const std::string min = "-9223372036854775808";
  struct Case {
    std::string Name;
    Strings Args;
    size_t WantRequests;    // candle requests of the whole run
    std::string WantError;  // of every series, or empty
    int64_t WantCandles;
    std::map<std::string, std::string> WantSummary;  // key -> value as JSON text
  };
  const Strings history = {"-candle-mode", "history", "-intervals", "1h"};
  auto with = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 700 hourly bars: a walk of 300-row pages ends at the short third page.
  const Case cases[] = {
      {"history days",
       with(history, {"-history-days", max}),
       6,
       "",
       700,
       {{"history_days", max}, {"max_pages", "240"}}},
      {"history days negative",
       with(history, {"-history-days", min}),
       2,
       "",
       300,
       {{"history_days", min}, {"max_pages", "1"}}},
      {"max pages, short pages end the walk",
       with(history, {"-max-pages", max, "-history-days", "0"}),
       6,
       "",
       700,
       {{"max_pages", max}}},
      {"max pages with a page limit of one",
       with(history, {"-max-pages", max, "-page-limit", "1", "-history-days", "0", "-min-candles",
                      "0", "-max-symbols", "1"}),
       701,
       "",
       700,
       {{"max_pages", max}, {"page_limit", "1"}}},
      {"max pages negative",
       with(history, {"-max-pages", min, "-history-days", "1", "-min-candles", "0"}),
       2,
       "",
       25,
       {{"max_pages", "7"}}},
      {"page limit", with(history, {"-page-limit", min}), 6, "", 700, {{"page_limit", "300"}}},
      {"page limit high",
       {"-page-limit", max, "-intervals", "1h"},
       2,
       "",
       300,
       {{"page_limit", "300"}}},
      {"shards lowest", {"-shards", min, "-intervals", "1h"}, 2, "", 300, {{"shards", min}}},
      {"shards and shard lowest",
       {"-shards", min, "-shard", min, "-intervals", "1h"},
       2,
       "",
       300,
       {{"shards", min}, {"shard", min}, {"symbols", "2"}}},
      {"shards highest",
       {"-shards", max, "-shard", "0", "-intervals", "1h"},
       1,
       "",
       300,
       {{"shards", max}, {"symbols", "1"}}},
      {"shard beyond shards", {"-shards", max, "-shard", max}, 0, "", 0, {{"symbols", "0"}}},
      {"max symbols", {"-max-symbols", min, "-intervals", "1h"}, 2, "", 300, {{"symbols", "2"}}},
      {"min candles highest",
       {"-min-candles", max, "-intervals", "1h"},
       2,
       "candles too few: 300",
       0,
       {{"min_candles", max}, {"failed", "2"}}},
      {"min candles lowest",
       {"-min-candles", min, "-intervals", "1h"},
       2,
       "",
       300,
       {{"min_candles", min}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FaultyExchange ex;
    Strings args = c.Args;
    args.insert(args.end(), {"-out", dir_ / "r.jsonl", "-trades-out", dir_ / "t.jsonl"});
    const Outcome o = runAgainst(ex.Server.base(), args);
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    const Strings targets = ex.candleTargets();
    EXPECT_EQ(targets.size(), c.WantRequests);
    for (const std::string& t : targets) {
      const int64_t limit = std::atoll(queryValue(t, "limit").c_str());
      EXPECT_TRUE(limit >= 1 && limit <= 300) << t;
    }
    const Written w = readWritten(dir_ / "r.jsonl", dir_ / "t.jsonl");
    simdjson::dom::parser parser;
    if (!c.WantError.empty()) {
      EXPECT_TRUE(w.Rows.empty());
      for (const auto& [key, error] : w.Errors) EXPECT_EQ(error, c.WantError);
    } else {
      EXPECT_TRUE(w.Errors.empty());
      for (const auto& [key, rows] : w.Rows) {
        for (const std::string& r : rows) {
          EXPECT_EQ(int64_t(parser.parse(r)["candles"]), c.WantCandles);
        }
      }
    }
    // Every value shows in the summary as given, or as normalised.
    const std::string& text = o.Stdout;
    for (const auto& [key, value] : c.WantSummary) {
      EXPECT_NE(text.find("\"" + key + "\": " + value + ","), std::string::npos)
          << key << " in " << text;
    }
    summaryOf(parser, o);
  }
}

// An exchange that ignores the paging cursor answers every page with the same newest bars. A
// walk that can only repeat its last request has to end, also under an unbounded page budget;
// a repeated page or two may be a passing fault, so a few are allowed. (The server below gives
// up after 1000 requests so that a walk that never ends still lets the test end.)
TEST_F(Faults, AHistoryWalkEndsWhenTheExchangeIgnoresTheCursor) {
  std::atomic<int> served{0};
  FaultyExchange ex([&](const std::string& t, int) -> std::optional<Reply> {
    if (t.starts_with(listingPath)) return std::nullopt;
    if (++served > 1000) return Reply{200, R"({"code":"0","msg":"","data":[]})"};
    const size_t at = t.find("&after=");
    return Reply{200, Market::body(Market{}.rows(t.substr(0, at)))};
  });
  const Outcome o =
      runAgainst(ex.Server.base(), {"-candle-mode", "history", "-history-days", "0", "-max-pages",
                                    "9223372036854775807", "-intervals", "1h", "-max-symbols", "1",
                                    "-out", dir_ / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_LT(ex.candleTargets().size(), 10u);
  const Written w = readWritten(dir_ / "r.jsonl", {});
  ASSERT_EQ(w.Rows.size(), 1u);
  simdjson::dom::parser parser;
  EXPECT_EQ(int64_t(parser.parse(w.Rows.begin()->second[0])["candles"]), 300);
}

std::string simulatorExe() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir == nullptr ? "." : dir) + "/tools/exchange-sim/vantrel-exchange-sim";
}

TEST_F(Faults, AMixOfEveryFaultAgainstTheSimulator) {
  ASSERT_TRUE(std::filesystem::exists(simulatorExe()))
      << simulatorExe() << ": build vantrel-exchange-sim (VANTREL_BIN_DIR names the build)";
  struct Case {
    std::string Name;
    std::string Faults;
    Strings Args;
  };
  // A garbage page ends a history walk early and so changes the series: recent mode only.
  const Case cases[] = {
      {"recent", "429,503html,code,stall,reset,garbage", {"-intervals", "1m,5m,1h"}},
      {"history",
       "429,503html,code,stall,reset",
       {"-intervals", "5m,15m", "-candle-mode", "history", "-history-days", "2", "-page-limit",
        "100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir simDir;
    Simulator sound(simulatorExe(), {"--stall-ms=3000"}, simDir.path());
    Simulator faulty(
        simulatorExe(),
        {"--stall-ms=3000", "--fault-rate=0.3", "--faults=" + c.Faults, "--listing-fail=2"},
        simDir.path());
    // The sound run goes to the sound simulator: compare() runs it on a scripted exchange, so
    // run both here by hand.
    Strings soundArgs = c.Args;
    soundArgs.insert(soundArgs.end(), {"-out", dir_ / "sound.jsonl", "-trades-out",
                                       (dir_ / "sound-trades.jsonl").string()});
    const Outcome s = runAgainst(sound.origin(), soundArgs);
    ASSERT_EQ(s.Status, 0) << s.Stderr;
    const Written want = readWritten(dir_ / "sound.jsonl", dir_ / "sound-trades.jsonl");

    Strings args = c.Args;
    args.insert(args.end(),
                {"-out", dir_ / "rows.jsonl", "-trades-out", (dir_ / "trades.jsonl").string()});
    const Outcome o = runAgainst(faulty.origin(), args, stallTimeout);
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    const Written got = readWritten(dir_ / "rows.jsonl", dir_ / "trades.jsonl");
    EXPECT_FALSE(got.Rows.empty());
    expectRightOrFailed(want, got, o);
    // A hang check: the run takes a second or two.
    EXPECT_LT(o.Took, 60s);
    std::cerr << c.Name << ": " << got.Rows.size() << " series right, " << got.Errors.size()
              << " failed; " << faulty.stop();
  }
}

}  // namespace
}  // namespace vantrel
