// The built vantrel with a candle store against the simulator: the same rows, trades and
// summary as without one, whatever the store held; offline runs; many workers on one store;
// runs killed at random moments; bad stores and a store that stops taking writes. With
// VANTREL_TEST_STORE=postgresql the same suite runs on a PostgreSQL server (the throwaway
// cluster), but for the tests of SQLite files.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "exchange/exchange.h"
#include "main/manifest.h"
#include "main/run.h"
#include "store/admin.h"
#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/fixed_platform.h"
#include "tests/support/market.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

std::string builtProgram(const std::string& relative) {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir == nullptr ? VANTREL_BUILT_DIR : dir) + "/" + relative;
}
const std::string vantrelExe = builtProgram("main/vantrel");
const std::string simulatorExe = builtProgram("tools/exchange-sim/vantrel-exchange-sim");

bool onPostgres() {
  const char* engine = std::getenv("VANTREL_TEST_STORE");
  return engine != nullptr && std::string_view(engine) == "postgresql";
}

// 2025-05-13T00:00:00Z, the simulator's default now, and where its paths start for it, so that
// simulators with a later now serve the same candles plus newer ones.
constexpr int64_t t0 = 1'747'094'400'000;
const std::string pathStart = "--path-start-ms=1744495200000";
std::string nowFlag(int64_t ms) { return "--now-ms=" + std::to_string(ms); }

// A run's output with the run time and host taken out: what a store must not change.
struct Output {
  int Status = -1;
  std::string Stderr;
  Strings Rows, Trades;
  std::string Summary;
};

std::string withoutIdentity(const std::string& text) {
  static const std::regex runAt(R"re("run_at": ?"[^"]*",)re");
  static const std::regex host(R"re("host": ?"[^"]*",)re");
  return std::regex_replace(std::regex_replace(text, runAt, ""), host, "");
}

// The simulator's counters of requests answered.
struct Requests {
  int64_t Listing = 0, Candles = 0, Funding = 0;
};

class Sim {
 public:
  explicit Sim(Strings flags) : sim_(simulatorExe, withDefaults(std::move(flags)), dir_.path()) {}
  const std::string& origin() const { return sim_.origin(); }
  Requests requests() const {
    const HttpClient client(origin(), 5s, nullptr);
    Result<HttpResponse> got = client.get(origin() + "/__sim/stats", 0ms);
    EXPECT_TRUE(got) << got.error().Message;
    Requests r;
    if (!got) return r;
    simdjson::dom::parser p;
    simdjson::dom::element stats = p.parse(got.value().Body);
    r.Listing = int64_t(stats["listing_requests"]);
    r.Candles = int64_t(stats["candle_requests"]);
    r.Funding = int64_t(stats["funding_requests"]);
    return r;
  }

 private:
  static Strings withDefaults(Strings flags) {
    flags.insert(flags.begin(), {"--forming=1", pathStart});
    return flags;
  }
  TempDir dir_;
  Simulator sim_;
};

// One origin in front of the simulators of a test, one after another: a store keeps one
// origin's candles. Its port stays bound for the whole test; a port a simulator gave up could
// be taken by any other process before the next simulator binds it.
class Front {
 public:
  // seen is told of every request before it is passed on.
  explicit Front(std::function<void(const RecordedRequest&)> seen = {})
      : seen_(std::move(seen)), server_([this](const RecordedRequest& r) { return forward(r); }) {}
  std::string origin() const { return server_.base(); }
  void to(const Sim& sim) {
    const std::lock_guard<std::mutex> lock(mu_);
    behind_ = sim.origin();
  }

 private:
  Reply forward(const RecordedRequest& r) {
    if (seen_) seen_(r);
    std::string behind;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      behind = behind_;
    }
    const HttpClient client(behind, 60s, nullptr);
    Result<HttpResponse> got = client.get(behind + r.Target, 0ms);
    if (!got) return Reply{502, got.error().Message, 0ms, {}, "text/plain"};
    return Reply{static_cast<int>(got.value().Status), std::move(got.value().Body)};
  }
  const std::function<void(const RecordedRequest&)> seen_;
  std::mutex mu_;
  std::string behind_;
  ScriptedServer server_;  // last: stopped before what it reads goes
};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(vantrelExe) && std::filesystem::exists(simulatorExe))
        << "build vantrel and vantrel-exchange-sim (VANTREL_BIN_DIR names the build)";
    if (onPostgres()) {
      VANTREL_REQUIRE_POSTGRES();
      store_ = freshStoreURI();
    }
  }
  // The store as messages name it: a URI with its password masked.
  std::string shown() const { return onPostgres() ? maskedPostgresURI(store_) : store_; }

  Strings command(const std::string& origin, const Strings& args) {
    Strings argv = {vantrelExe,   "-base-url",   origin,        "-out",
                    "rows.jsonl", "-trades-out", "trades.jsonl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Output collect(const Finished& f, const std::string& tag) {
    Output o;
    o.Status = f.Status;
    o.Stderr = f.Stderr;
    o.Summary = withoutIdentity(f.Stdout);
    for (const std::string& l : lines(readFile(dir_ / tag / "rows.jsonl"))) {
      o.Rows.push_back(withoutIdentity(l));
    }
    for (const std::string& l : lines(readFile(dir_ / tag / "trades.jsonl"))) {
      o.Trades.push_back(withoutIdentity(l));
    }
    return o;
  }

  // Every run writes to the same file names, in a folder of its own, so that the summaries'
  // "output" members agree.
  Output vantrel(const std::string& origin, const Strings& args, const std::string& tag = "run") {
    std::filesystem::create_directories(dir_ / tag);
    return collect(runProgram(command(origin, args), dir_ / tag), tag);
  }

  // A run in-process with a fixed identity and pauses that cost nothing, for walks of hundreds
  // of pages; its files in one folder, so that the summaries' "output" members agree.
  Output inProcess(const std::string& origin, const Strings& args) {
    const std::filesystem::path dir = dir_ / "in-process";
    std::filesystem::create_directories(dir);
    Strings argv = {"-base-url",   origin,
                    "-out",        (dir / "rows.jsonl").string(),
                    "-trades-out", (dir / "trades.jsonl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out, err;
    const Platform p = fixedPlatform(out, err);
    Output o;
    o.Status = run(argv, p);
    o.Stderr = err.str();
    o.Summary = out.str();
    o.Rows = lines(readFile(dir / "rows.jsonl"));
    o.Trades = lines(readFile(dir / "trades.jsonl"));
    return o;
  }

  Strings withStore(Strings args, const std::string& extra = "") {
    args.insert(args.end(), {"-store", store_});
    if (!extra.empty()) args.push_back(extra);
    return args;
  }

  static void expectSame(const Output& want, const Output& got) {
    ASSERT_EQ(want.Status, 0) << want.Stderr;
    ASSERT_EQ(got.Status, 0) << got.Stderr;
    EXPECT_EQ(got.Stderr, "");
    EXPECT_EQ(got.Rows, want.Rows);
    EXPECT_EQ(got.Trades, want.Trades);
    EXPECT_EQ(got.Summary, want.Summary);
    EXPECT_FALSE(want.Rows.empty());
  }

  TempDir dir_;
  std::string store_ = (dir_ / "candles.db").string();  // or a server's URI
};

const Strings historyArgs = {"-max-symbols", "2",       "-intervals",    "1m,2h",
                             "-candle-mode", "history", "-history-days", "1",
                             "-page-limit",  "200",     "-min-candles",  "10"};
const Strings recentArgs = {"-max-symbols", "2", "-intervals", "1m,5m,1h", "-page-limit", "250"};

Strings with(Strings args, const Strings& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

struct Fill {
  int64_t Now;
  Strings Args;
};
struct InvariantCase {
  std::string Name;
  Strings Args;
  std::vector<Fill> Fills;  // runs with the store before the one compared
  int64_t Now = t0;
  Strings SimFlags{};
};
const int64_t later = t0 + 3'600'000 + 17 * 60'000 + 30'000;  // 1 h 17 min 30 s on
const InvariantCase invariantCases[] = {
    {"history, cold", historyArgs, {}},
    {"history, warm", historyArgs, {{t0, historyArgs}}},
    {"recent, cold", recentArgs, {}},
    {"recent, warm", recentArgs, {{t0, recentArgs}}},
    {"history after recent runs",
     historyArgs,
     {{t0, recentArgs}, {t0, with(recentArgs, {"-page-limit", "7"})}}},
    {"recent after a history run", recentArgs, {{t0, historyArgs}}},
    {"history after other intervals, look-backs, limits, budgets and shards",
     historyArgs,
     {{t0, with(historyArgs, {"-intervals", "15m,1m", "-history-days", "2"})},
      {t0, with(historyArgs, {"-page-limit", "300", "-history-days", "3"})},
      {t0, with(historyArgs, {"-page-limit", "70", "-max-pages", "4"})},
      {t0, with(historyArgs, {"-shards", "2", "-shard", "1"})}}},
    {"history a little later", historyArgs, {{t0, historyArgs}}, later},
    {"history a day later, a small budget",
     with(historyArgs, {"-max-pages", "9"}),
     {{t0, historyArgs}, {t0 + 3'600'000, recentArgs}},
     t0 + 86'400'000 + 60'000},
    {"recent a little later", recentArgs, {{t0, recentArgs}, {t0, historyArgs}}, later},
    // The exchange's history begins within the look-back: short pages end the walks.
    // A window: its end the first cursor, so warm stores serve it whole; a forming candle, kept
    // by the store from the newest page, is left out alike.
    {"a window's start alone",
     with(historyArgs, {"-from", "2025-05-12T09:30:00Z"}),
     {{t0, historyArgs}}},
    {"a window ending after now",
     with(historyArgs, {"-to", "2025-05-13T02:00:00Z"}),
     {{t0, historyArgs}}},
    // A window that reached past the present proves nothing beyond it.
    {"history hours after a window that ended in the future",
     historyArgs,
     {{t0, with(historyArgs, {"-to", "2025-05-13T03:00:00Z"})}},
     t0 + 5 * 3'600'000},
    {"history past the exchange's beginning",
     with(historyArgs, {"-history-days", "5"}),
     {{t0, with(historyArgs, {"-history-days", "5"})}},
     t0,
     {"--history-days=3"}},
    // The store was filled at a later "now" than the exchange's clock says now: offline starts
    // where the online run before it did, not at the newest stored candle.
    {"history, the exchange's clock 5 h back", historyArgs, {{t0 + 5 * 3'600'000, historyArgs}}},
    {"recent, the exchange's clock 5 h back", recentArgs, {{t0 + 5 * 3'600'000, recentArgs}}},
};

void PrintTo(const InvariantCase& c, std::ostream* os) { *os << c.Name; }

// A case's name with its letters and digits alone, as test names take it.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  std::string name;
  for (const char ch : param.param.Name) {
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  }
  return name;
}

class Invariant : public Store, public ::testing::WithParamInterface<InvariantCase> {};

TEST_P(Invariant, RunsWithAStoreWriteWhatRunsWithoutOneWrite) {
  const InvariantCase& c = GetParam();
  if (!onPostgres()) std::filesystem::remove(store_);
  const auto simFlags = [&](int64_t now) { return with(c.SimFlags, {nowFlag(now)}); };
  Front front;
  for (const Fill& f : c.Fills) {
    Sim earlier(simFlags(f.Now));
    front.to(earlier);
    const Output filled = vantrel(front.origin(), withStore(f.Args), "fill");
    ASSERT_EQ(filled.Status, 0) << filled.Stderr;
  }
  Sim sim(simFlags(c.Now));
  front.to(sim);
  const Output want = vantrel(front.origin(), c.Args, "plain");
  const Requests plain = sim.requests();
  const Output got = vantrel(front.origin(), withStore(c.Args), "store");
  expectSame(want, got);
  const Requests stored = sim.requests();
  EXPECT_LE(stored.Candles - plain.Candles, plain.Candles);
  if (c.Fills.empty()) {
    EXPECT_EQ(stored.Candles - plain.Candles, plain.Candles);
  }

  // Right after, offline: the same bytes and not one request.
  const Output offline = vantrel(front.origin(), withStore(c.Args, "-offline"), "offline");
  expectSame(want, offline);
  const Requests after = sim.requests();
  EXPECT_EQ(after.Candles, stored.Candles);
  EXPECT_EQ(after.Listing, stored.Listing);
}

INSTANTIATE_TEST_SUITE_P(Store, Invariant, ::testing::ValuesIn(invariantCases),
                         caseName<InvariantCase>);

// A window in the past gives the same bytes from every source: the exchange alone, a cold and a
// warm store, the store offline, and all of them again a day later, the store grown meanwhile.
struct WindowCase {
  std::string Name;
  Strings Args;
};
const WindowCase windowCases[] = {
    {"history", with(historyArgs, {"-from", "2025-05-11", "-to", "2025-05-12T06:30:00Z"})},
    {"history, its end and the look-back",
     with(historyArgs, {"-to", "2025-05-12T08:30:00+02:00", "-page-limit", "300"})},
    {"recent, the page ending at its end", with(recentArgs, {"-to", "2025-05-12T13:00:00Z"})},
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.Name; }

class Window : public Store, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(Window, GivesTheSameBytesFromEverySourceNowAndLater) {
  const WindowCase& c = GetParam();
  Output want;
  Front front;  // the later simulator's too: one origin to the store
  const std::string origin = front.origin();
  {
    Sim sim({nowFlag(t0)});
    front.to(sim);
    want = vantrel(origin, c.Args, "plain");
    expectSame(want, vantrel(origin, withStore(c.Args), "cold"));
    const Requests cold = sim.requests();
    expectSame(want, vantrel(origin, withStore(c.Args), "warm"));
    // Every page of the window was kept: a warm run asks for none.
    EXPECT_EQ(sim.requests().Candles, cold.Candles);
    expectSame(want, vantrel(origin, withStore(c.Args, "-offline"), "offline"));
  }
  EXPECT_NE(want.Summary.find("\"to\": \"2025-05-12T"), std::string::npos) << want.Summary;

  Sim grown({nowFlag(t0 + 86'400'000 + 17 * 60'000)});
  front.to(grown);
  const Output grow = vantrel(origin, withStore(historyArgs), "grow");
  ASSERT_EQ(grow.Status, 0) << grow.Stderr;
  expectSame(want, vantrel(origin, c.Args, "later"));
  expectSame(want, vantrel(origin, withStore(c.Args), "later-store"));
  expectSame(want, vantrel(origin, withStore(c.Args, "-offline"), "later-offline"));
}

INSTANTIATE_TEST_SUITE_P(Store, Window, ::testing::ValuesIn(windowCases), caseName<WindowCase>);

TEST_F(Store, AWarmHistoryRunAsksOnlyForTheNewestPages) {
  Sim sim({});
  ASSERT_EQ(vantrel(sim.origin(), withStore(historyArgs)).Status, 0);
  const Requests cold = sim.requests();
  ASSERT_EQ(vantrel(sim.origin(), withStore(historyArgs)).Status, 0);
  const Requests warm = sim.requests();
  // Two symbols by two intervals: one page each.
  EXPECT_EQ(warm.Candles - cold.Candles, 4);
  EXPECT_GT(cold.Candles, 4 * 3);
}

// -download fills the store with the walk of a run and writes nothing else: two shards of it
// make as many requests as the run and a store that replays offline to exactly the rows of the
// online run; a download again asks only for the newest pages.
TEST_F(Store, ADownloadFillsTheStoreAsARunWould) {
  Sim sim({});
  const Strings args = with(historyArgs, {"-max-symbols", "0", "-from", "2025-05-12T06:00:00Z"});
  const Output online = vantrel(sim.origin(), args, "online");
  const Requests before = sim.requests();
  int64_t series = 0;
  for (const std::string shard : {"0", "1"}) {
    std::filesystem::create_directories(dir_ / "download");
    const Finished f =
        runProgram(command(sim.origin(),
                           withStore(with(args, {"-download", "-shards", "2", "-shard", shard}))),
                   dir_ / "download");
    ASSERT_EQ(f.Status, 0) << f.Stderr;
    EXPECT_EQ(f.Stderr, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        f.Stdout, m,
        std::regex("vantrel: downloaded ([0-9]+) of \\1 series \\([0-9]+ candles\\) of "
                   "[0-9]+ symbols into .*; 0 failed\n")))
        << f.Stdout;
    series += std::stoll(m[1]);
  }
  EXPECT_GT(series, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "download"));
  const Requests downloaded = sim.requests();
  EXPECT_EQ(downloaded.Candles - before.Candles, before.Candles);

  const Output offline = vantrel(sim.origin(), withStore(args, "-offline"), "offline");
  ASSERT_EQ(offline.Status, 0) << offline.Stderr;
  EXPECT_EQ(offline.Stderr, "");
  EXPECT_EQ(offline.Rows, online.Rows);
  EXPECT_EQ(offline.Trades, online.Trades);
  EXPECT_FALSE(online.Rows.empty());

  std::filesystem::create_directories(dir_ / "again");
  const Finished again =
      runProgram(command(sim.origin(), withStore(with(args, {"-download"}))), dir_ / "again");
  ASSERT_EQ(again.Status, 0) << again.Stderr;
  EXPECT_EQ(sim.requests().Candles - downloaded.Candles, series);  // one newest page each
}

// Pauses, in-process with a recording sleep: the same as without a store on a cold run, one per
// request actually made (and per series) on a warm one, none at all offline.
std::vector<std::chrono::milliseconds> pausesOf(const std::string& origin, Strings args,
                                                const std::filesystem::path& dir) {
  std::vector<std::chrono::milliseconds> sleeps;
  std::ostringstream out, err;
  Platform p = fixedPlatform(out, err);
  p.sleepFor = [&sleeps](std::chrono::milliseconds d) { sleeps.push_back(d); };
  args.insert(args.end(), {"-base-url", origin, "-out", (dir / "pauses.jsonl").string()});
  EXPECT_EQ(run(args, p), 0) << err.str();
  return sleeps;
}

TEST_F(Store, PausesFollowRequestsActuallyMade) {
  Sim sim({});
  const auto plain = pausesOf(sim.origin(), historyArgs, dir_.path());
  const auto cold = pausesOf(sim.origin(), withStore(historyArgs), dir_.path());
  EXPECT_EQ(cold, plain);
  const Requests before = sim.requests();
  const auto warm = pausesOf(sim.origin(), withStore(historyArgs), dir_.path());
  EXPECT_EQ(sim.requests().Candles - before.Candles, 4);
  // Four series, and after the newest page of each 1m series, which the walk goes on from.
  EXPECT_EQ(warm, std::vector<std::chrono::milliseconds>(6, 80ms));
  EXPECT_TRUE(pausesOf(sim.origin(), withStore(historyArgs, "-offline"), dir_.path()).empty());
}

TEST_F(Store, OfflineRunsFromTheStoreAlone) {
  Sim sim({});
  ASSERT_EQ(vantrel(sim.origin(), withStore(with(historyArgs, {"-intervals", "1m"}))).Status, 0);
  const Requests before = sim.requests();

  // Selection and sharding work on the saved listing; a series never fetched fails alone.
  const Output o =
      vantrel(sim.origin(), withStore(with(historyArgs, {"-intervals", "1m,5m"}), "-offline"));
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const std::string fill = "; an online run with these settings and -store fills it\n";
  EXPECT_EQ(o.Stderr, "vantrel: store " + shown() +
                          " cannot serve 2 of 4 series: it does not hold the last 1 days of their "
                          "candles whole" +
                          fill);
  const auto errorsOf = [](const Strings& rows) {
    std::set<std::string> errors;
    simdjson::dom::parser p;
    for (const std::string& r : rows) {
      std::string_view e;
      if (p.parse(r)["error"].get(e) == simdjson::SUCCESS) errors.insert(std::string(e));
    }
    return errors;
  };
  EXPECT_EQ(errorsOf(o.Rows),
            (std::set<std::string>{"store " + shown() + " has no candles of ADA-USDT-SWAP 5m",
                                   "store " + shown() + " has no candles of BTC-USDT-SWAP 5m"}));
  EXPECT_NE(o.Summary.find("\"symbols\": 2,"), std::string::npos) << o.Summary;
  const Requests after = sim.requests();
  EXPECT_EQ(after.Candles, before.Candles);
  EXPECT_EQ(after.Listing, before.Listing);

  // A look-back deeper than the store holds: the rows say it in open times, one line in words.
  const Output deeper =
      vantrel(sim.origin(),
              withStore(with(historyArgs, {"-intervals", "1m", "-history-days", "3"}), "-offline"));
  ASSERT_EQ(deeper.Status, 0) << deeper.Stderr;
  EXPECT_EQ(deeper.Stderr, "vantrel: store " + shown() +
                               " cannot serve 2 of 2 series: it does not hold the last 3 days of "
                               "their candles whole" +
                               fill);
  EXPECT_EQ(errorsOf(deeper.Rows).size(), 2u);
  const Output window = vantrel(
      sim.origin(),
      withStore(with(historyArgs, {"-intervals", "1m", "-from", "2020-01-01"}), "-offline"));
  ASSERT_EQ(window.Status, 0) << window.Stderr;
  EXPECT_EQ(window.Stderr, "vantrel: store " + shown() +
                               " cannot serve 2 of 2 series: it does not hold their candles from "
                               "2020-01-01T00:00:00Z whole" +
                               fill);

  // -offline alone is an option error.
  const Output alone = vantrel(sim.origin(), {"-offline"});
  EXPECT_EQ(alone.Status, 2);
  EXPECT_TRUE(alone.Stderr.starts_with("-offline needs -store\n")) << alone.Stderr;
}

// Offline, in-process with a fixed clock and identity, so that whole files compare byte for
// byte: rows, trades, summary and progress lines the same on any number of threads, the
// failure rows of missing and short series in their places.
TEST_F(Store, OfflineRunsWriteTheSameBytesOnAnyNumberOfThreads) {
  Sim sim({});
  const Strings fill = with(historyArgs, {"-max-symbols", "3", "-intervals", "1m,2h"});
  ASSERT_EQ(vantrel(sim.origin(), withStore(fill)).Status, 0);

  struct Files {
    std::string Rows, Trades, Summary, Progress;
  };
  const auto offline = [&](const std::string& jobs) {
    // The same file names each time, as the summary names the rows' file.
    const std::filesystem::path dir = dir_ / "offline";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ostringstream out, err;
    Platform p = fixedPlatform(out, err);
    // 5m was never fetched; the 2h series are shorter than -min-candles.
    const Strings args = withStore(
        with(historyArgs, {"-max-symbols", "3", "-intervals", "1m,5m,2h", "-min-candles", "100",
                           "-jobs", jobs, "-progress", "-out", (dir / "rows.jsonl").string(),
                           "-trades-out", (dir / "trades.jsonl").string()}),
        "-offline");
    EXPECT_EQ(run(args, p), 0) << err.str();
    return Files{readFile(dir / "rows.jsonl"), readFile(dir / "trades.jsonl"), out.str(),
                 err.str()};
  };
  const Files one = offline("1");
  EXPECT_NE(one.Trades, "");
  EXPECT_NE(one.Progress, "");
  // Each symbol: its 1m grid, then one failure row for 5m and one for 2h.
  std::string shape;
  simdjson::dom::parser parser;
  for (const std::string& r : lines(one.Rows)) {
    simdjson::dom::element row = parser.parse(r);
    std::string_view interval, error;
    ASSERT_EQ(row["interval"].get(interval), simdjson::SUCCESS) << r;
    const bool failed = row["error"].get(error) == simdjson::SUCCESS;
    const std::string step = std::string(interval) + (failed ? "!" : "") + " ";
    if (!shape.ends_with(step)) shape += step;
  }
  EXPECT_TRUE(std::regex_match(shape, std::regex("(1m 5m! 2h! ){2,}"))) << shape;
  for (const std::string jobs : {"2", "4"}) {
    SCOPED_TRACE("-jobs " + jobs);
    const Files many = offline(jobs);
    EXPECT_EQ(many.Rows, one.Rows);
    EXPECT_EQ(many.Trades, one.Trades);
    EXPECT_EQ(many.Summary, one.Summary);
    EXPECT_EQ(many.Progress, one.Progress);
  }
}

// An address-space limit that cannot hold -jobs 200 (each thread's stack and arena) makes the
// run replay on fewer threads, with a word on standard error, before any file is emptied: the
// same bytes, never an abort.
TEST_F(Store, AJobsCountTheLimitsCannotHoldRunsOnFewerThreads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit allows";
#else
  Sim sim({});
  const Strings args = with(historyArgs, {"-max-symbols", "3", "-intervals", "1m,2h"});
  ASSERT_EQ(vantrel(sim.origin(), withStore(args)).Status, 0);
  // Every interval: 21 series, most of them never kept and so failure rows.
  const Strings all = with(args, {"-intervals", "1m,3m,5m,15m,30m,1h,2h"});
  const Output want = vantrel(sim.origin(), withStore(with(all, {"-jobs", "1"}), "-offline"));
  std::filesystem::create_directories(dir_ / "limited");
  Strings limited = {"/bin/sh", "-c", "ulimit -v 524288 && exec \"$@\"", "sh"};
  const Strings cmd = command(sim.origin(), withStore(with(all, {"-jobs", "200"}), "-offline"));
  limited.insert(limited.end(), cmd.begin(), cmd.end());
  Output got = collect(runProgram(limited, dir_ / "limited"), "limited");
  EXPECT_TRUE(std::regex_search(
      got.Stderr, std::regex("^vantrel: only [0-9]+ of 21 replay threads could be started \\(the "
                             "limits on threads or memory\\); replaying on [0-9]+\n")))
      << got.Stderr;
  got.Stderr.clear();
  expectSame(want, got);
#endif
}

// An offline sweep of costs and thresholds reads the store once for every pair: each pair's
// rows, trades, manifest and summary are those of an offline run of that pair alone, on any
// number of threads.
TEST_F(Store, OfflineSweepsWriteEachPairsRunOnAnyNumberOfThreads) {
  Sim sim({});
  const Strings fill = with(historyArgs, {"-intervals", "1m,3m,5m"});
  ASSERT_EQ(vantrel(sim.origin(), withStore(fill)).Status, 0);
  const std::filesystem::path dir = dir_ / "sweep";
  std::filesystem::create_directories(dir);
  const auto offline = [&](const Strings& more) {
    std::ostringstream out, err;
    Platform p = fixedPlatform(out, err);
    const Strings args = withStore(
        with(fill, with({"-thresholds", "0.25,0.1,0.4", "-out", (dir / "rows.jsonl").string(),
                         "-trades-out", (dir / "trades.jsonl").string()},
                        more)),
        "-offline");
    EXPECT_EQ(run(args, p), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    return out.str();
  };
  const auto read = [&](const std::string& tag) {
    static const std::regex id(R"re("run_id":"[0-9a-f]{32}")re");
    return readFile(dir / ("rows." + tag + ".jsonl")) + "\n--\n" +
           readFile(dir / ("trades." + tag + ".jsonl")) + "\n--\n" +
           std::regex_replace(readFile(dir / ("rows." + tag + ".jsonl.run.json")), id, "");
  };
  const std::pair<Strings, std::string> pairs[] = {{{"0", "0"}, "fee0-slip0"},
                                                   {{"0", "-2.5"}, "fee0-slipm2p5"},
                                                   {{"7", "0"}, "fee7-slip0"},
                                                   {{"7", "-2.5"}, "fee7-slipm2p5"}};
  const Strings sweep = {"-fee-bps", "0,7", "-slippage-bps", "0,-2.5"};
  const std::string summaries = offline(with(sweep, {"-jobs", "1"}));
  std::vector<std::string> swept;
  for (const auto& pair : pairs) swept.push_back(read(pair.second));
  EXPECT_NE(swept[0], swept[2]);
  for (const std::string jobs : {"3", "8"}) {
    SCOPED_TRACE("-jobs " + jobs);
    EXPECT_EQ(offline(with(sweep, {"-jobs", jobs})), summaries);
    for (size_t k = 0; k < std::size(pairs); ++k) EXPECT_EQ(read(pairs[k].second), swept[k]);
  }
  std::string alone;
  for (size_t k = 0; k < std::size(pairs); ++k) {
    const auto& [costs, tag] = pairs[k];
    SCOPED_TRACE(tag);
    const std::filesystem::path rows = dir / ("rows." + tag + ".jsonl");
    const std::filesystem::path trades = dir / ("trades." + tag + ".jsonl");
    alone += offline({"-fee-bps", costs[0], "-slippage-bps", costs[1], "-jobs", "2", "-out",
                      rows.string(), "-trades-out", trades.string()});
    EXPECT_EQ(read(tag), swept[k]);
  }
  EXPECT_EQ(summaries, alone);
  EXPECT_NE(summaries.find("\"combos\": "), std::string::npos);
}

TEST_F(Store, BadStoresEndTheRunAtStartUpNamingThePath) {
  if (onPostgres()) GTEST_SKIP() << "SQLite files; store_postgres_test has the server's cases";
  struct Case {
    std::string Name;
    std::function<std::filesystem::path(const TempDir&)> Make;
    bool Offline;
    std::string Says;
  };
  const auto sqlite = [](const std::filesystem::path& p, const std::string& sql) {
    const Finished f = runProgram({"/usr/bin/sqlite3", p.string(), sql}, p.parent_path());
    EXPECT_EQ(f.Status, 0) << f.Stderr;
  };
  const Case cases[] = {
      {"not SQLite",
       [](const TempDir& d) {
         writeFile(d / "s.db", std::string(4096, 'x'));
         return d / "s.db";
       },
       false, "file is not a database"},
      {"another program's database",
       [&](const TempDir& d) {
         sqlite(d / "s.db", "CREATE TABLE notes (x TEXT)");
         return d / "s.db";
       },
       false, "not a vantrel candle store"},
      {"a newer schema",
       [&](const TempDir& d) {
         sqlite(d / "s.db",
                "PRAGMA application_id = 1448366668; PRAGMA user_version = 9; CREATE TABLE t (x)");
         return d / "s.db";
       },
       false, "schema version 9 is newer"},
      {"a directory", [](const TempDir& d) { return d.path(); }, false, "not a regular file"},
      {"a device", [](const TempDir&) { return std::filesystem::path("/dev/null"); }, false,
       "not a regular file"},
      {"a FIFO",
       [](const TempDir& d) {
         EXPECT_EQ(::mkfifo((d / "s.db").c_str(), 0600), 0);
         return d / "s.db";
       },
       true, "not a regular file"},
      // Nothing would be kept.
      {"memory", [](const TempDir&) { return std::filesystem::path(":memory:"); }, false,
       "held in memory, it would keep nothing"},
      // Read-only even to root.
      {"a file that cannot be written",
       [](const TempDir&) { return std::filesystem::path("/proc/version"); }, false,
       "unable to open"},
      {"no such folder", [](const TempDir& d) { return d / "missing" / "s.db"; }, false,
       "unable to open"},
      {"offline, no such file", [](const TempDir& d) { return d / "s.db"; }, true,
       "s.db does not exist"},
      {"offline, an empty file",
       [](const TempDir& d) {
         writeFile(d / "s.db", "");
         return d / "s.db";
       },
       true, "no candle store in this file"},
  };
  Sim sim({});
  // An output file on the store would truncate it.
  for (const std::string option : {"-out", "-trades-out"}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(vantrel(sim.origin(), withStore({"-max-symbols", "1", "-intervals", "1h"})).Status,
              0);
    const Finished f = runProgram({vantrelExe, "-base-url", sim.origin(), "-store", store_, option,
                                   (dir_ / "." / "candles.db").string()},
                                  dir_.path());
    EXPECT_EQ(f.Status, 2);
    EXPECT_EQ(f.Stderr, option + " and -store name the same file: " + store_ + "\n");
    EXPECT_EQ(
        runProgram({"/usr/bin/sqlite3", store_, "PRAGMA integrity_check"}, dir_.path()).Stdout,
        "ok\n");
  }
  const int64_t listed = sim.requests().Listing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir d;
    const std::filesystem::path path = c.Make(d);
    Strings args = {"-store", path.string()};
    if (c.Offline) args.push_back("-offline");
    const Output o = vantrel(sim.origin(), args, c.Name);
    EXPECT_EQ(o.Status, 2);
    EXPECT_NE(o.Stderr.find(path.string()), std::string::npos) << o.Stderr;
    EXPECT_NE(o.Stderr.find(c.Says), std::string::npos) << o.Stderr;
    EXPECT_EQ(o.Summary, "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / c.Name / "rows.jsonl"));
  }
  EXPECT_EQ(sim.requests().Listing, listed);
}

// A refused store is named with every value that could be a secret masked, and nothing is made:
// neither the output nor a file named after the text. A keyword string goes to libpq, never to
// SQLite as a file name.
TEST_F(Store, RefusedStoresAreShownMaskedAndMakeNoFile) {
  if (onPostgres()) GTEST_SKIP() << "the same texts on either engine";
  struct Case {
    std::string Store, Shown, Secret;
  };
  const Case cases[] = {
      {"postgresql://u@127.0.0.1:1/db?PASSWORD=Secret-1",
       "postgresql://u@127.0.0.1:1/db?PASSWORD=***", "Secret-1"},
      {"postgresql://u@127.0.0.1:1/db?passwrd=Secret-2",
       "postgresql://u@127.0.0.1:1/db?passwrd=***", "Secret-2"},
      {"postgres://u:Secret-3@127.0.0.1:1/db?sslmode=disable&connect_timeout=2",
       "postgres://u:***@127.0.0.1:1/db?sslmode=***&connect_timeout=***", "Secret-3"},
      {"host=127.0.0.1 port=1 password=Secret-4 connect_timeout=2",
       "host=*** port=*** password=*** connect_timeout=***", "Secret-4"},
      {"passwrd=Secret-5 host=127.0.0.1", "passwrd=*** host=***", "Secret-5"},
      {" password = 'Se\\'cret-6' host=127.0.0.1 port=1 connect_timeout=2",
       "password=*** host=*** port=*** connect_timeout=***", "cret-6"},
      {"file:s.db?mode=memory&key=Secret-7", "file:s.db?mode=***&key=***", "Secret-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Shown);
    TempDir d;
    const Finished f = runProgram(
        {vantrelExe, "-base-url", "http://127.0.0.1:1", "-out", "rows.jsonl", "-store", c.Store},
        d.path());
    EXPECT_EQ(f.Status, 2);
    EXPECT_TRUE(f.Stderr.starts_with("store " + c.Shown + ": ")) << f.Stderr;
    EXPECT_EQ(f.Stderr.find(c.Secret), std::string::npos) << f.Stderr;
    EXPECT_EQ(lines(f.Stderr).size(), 1u) << f.Stderr;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()),
                            std::filesystem::directory_iterator()),
              0);
  }
}

// A store shipped beside the results replays them offline wherever it lies: a read-only file
// in a read-only folder, an immutable file: URI, a file turned into one with a rollback journal.
// Nothing is left beside it.
TEST_F(Store, AReadOnlyStoreReplaysOffline) {
  if (onPostgres()) GTEST_SKIP() << "SQLite files";
  Sim sim({});
  namespace fs = std::filesystem;
  const fs::path ship = dir_ / "ship";
  fs::create_directories(ship);
  store_ = (ship / "candles.db").string();
  const Output want = vantrel(sim.origin(), withStore(recentArgs), "online");
  ASSERT_EQ(want.Status, 0) << want.Stderr;
  ASSERT_FALSE(fs::exists(store_ + "-wal"));  // the last writer folded it back
  const auto shipped = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(ship)) names.insert(e.path().filename());
    return names;
  };
  // The permission bits bind root only through another user.
  const Strings asUser = ::geteuid() == 0 ? Strings{"/usr/bin/setpriv", "--reuid=nobody",
                                                    "--regid=nogroup", "--clear-groups", "--"}
                                          : Strings{};
  const auto offline = [&](const std::string& store, const std::string& tag) {
    fs::create_directories(dir_ / tag);
    fs::permissions(dir_ / tag, fs::perms::all);
    Strings argv = asUser;
    const Strings cmd = command(sim.origin(), with(recentArgs, {"-store", store, "-offline"}));
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return collect(runProgram(argv, dir_ / tag), tag);
  };

  fs::permissions(store_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(ship, fs::perms::all & ~(fs::perms::owner_write | fs::perms::group_write |
                                           fs::perms::others_write));
  expectSame(want, offline(store_, "read-only"));
  fs::permissions(ship, fs::perms::owner_all, fs::perm_options::add);
  expectSame(want, offline("file:" + store_ + "?immutable=1", "immutable"));
  EXPECT_EQ(shipped(), std::set<std::string>{"candles.db"});

  // The recipe for shipping: one file that readers open without side files.
  fs::permissions(store_, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(runProgram({"/usr/bin/sqlite3", store_, "PRAGMA journal_mode = DELETE"}, ship).Status,
            0);
  fs::permissions(ship, fs::perms::all);
  expectSame(want, offline(store_, "rollback journal"));
  EXPECT_EQ(shipped(), std::set<std::string>{"candles.db"});
}

TEST_F(Store, AFullDiskCostsTheStoreNotTheRun) {
  if (onPostgres()) GTEST_SKIP() << "an SQLite file; store_workers_test cuts the connection";
  Sim sim({});
  const Output want = vantrel(sim.origin(), historyArgs, "plain");
  // The store is made within the limit; the candles of the first pages go beyond it.
  Strings argv = command(sim.origin(), withStore(historyArgs));
  argv.insert(argv.begin(), {"/bin/bash", "-c", "ulimit -f 850; exec \"$@\"", "limit"});
  std::filesystem::create_directories(dir_ / "limited");
  const Output got = collect(runProgram(argv, dir_ / "limited"), "limited");
  ASSERT_EQ(got.Status, 0) << got.Stderr;
  EXPECT_EQ(got.Rows, want.Rows);
  EXPECT_EQ(got.Trades, want.Trades);
  EXPECT_EQ(got.Summary, want.Summary);
  const Strings said = lines(got.Stderr);
  ASSERT_EQ(said.size(), 1u) << got.Stderr;
  EXPECT_TRUE(said[0].starts_with("vantrel: store " + shown() + " stopped taking writes: "))
      << said[0];
}

TEST_F(Store, ShardsWriteOneStoreAtOnce) {
  Sim sim({});
  const Strings args = with(historyArgs, {"-max-symbols", "0", "-intervals", "1m,2h"});
  const Output want = vantrel(sim.origin(), args, "plain");
  const Finished f = runProgram(
      {"/bin/bash", "-c",
       "for i in 0 1 2 3; do \"$0\" -base-url \"$1\" -store \"$2\" -shards 4 -shard $i "
       "-out rows-$i.jsonl \"${@:3}\" >summary-$i.json 2>err-$i.txt & done; wait; cat err-*.txt",
       vantrelExe, sim.origin(), store_, "-candle-mode", "history", "-history-days", "1",
       "-page-limit", "200", "-min-candles", "10", "-intervals", "1m,2h"},
      dir_.path());
  ASSERT_EQ(f.Status, 0);
  EXPECT_EQ(f.Stderr, "");
  EXPECT_EQ(f.Stdout, "");  // no worker said a word: no locked store, no lost write
  std::multiset<std::string> shards;
  for (int i = 0; i < 4; ++i) {
    for (const std::string& l : lines(readFile(dir_ / ("rows-" + std::to_string(i) + ".jsonl")))) {
      shards.insert(withoutIdentity(l));
    }
  }
  EXPECT_EQ(shards, std::multiset<std::string>(want.Rows.begin(), want.Rows.end()));
  // Every candle of every worker is there: the whole run offline is the whole run online.
  const Requests before = sim.requests();
  expectSame(want, vantrel(sim.origin(), withStore(args, "-offline"), "offline"));
  EXPECT_EQ(sim.requests().Candles, before.Candles);
}

TEST_F(Store, RunsKilledAtRandomMomentsLeaveASoundStore) {
  Sim sim({});
  const Strings args = with(historyArgs, {"-page-limit", "100"});
  const Output want = vantrel(sim.origin(), args, "plain");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ms(20, 700);
  for (int i = 0; i < 8; ++i) {
    const std::string delay = std::to_string(ms(rng) / 1000.0);
    SCOPED_TRACE(delay);
    Strings argv = command(sim.origin(), withStore(args));
    argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", delay});
    std::filesystem::create_directories(dir_ / "killed");
    const Finished f = runProgram(argv, dir_ / "killed");
    EXPECT_TRUE(f.Status == 0 || f.Status == 128 + 9) << f.Status << f.Stderr;
    if (onPostgres()) continue;
    const Finished check =
        runProgram({"/usr/bin/sqlite3", store_, "PRAGMA integrity_check"}, dir_.path());
    EXPECT_EQ(check.Stdout, "ok\n") << check.Stderr;
  }
  expectSame(want, vantrel(sim.origin(), withStore(args), "after"));
  expectSame(want, vantrel(sim.origin(), withStore(args, "-offline"), "offline"));
}

// One store, two exchanges: a run against another origin than the store's is refused at
// start-up naming both, before any file is made, and the first origin's candles replay as
// they were kept.
TEST_F(Store, ARunAgainstAnotherExchangeIsRefused) {
  Sim first({});
  const Output filled = vantrel(first.origin(), withStore(historyArgs), "first");
  ASSERT_EQ(filled.Status, 0) << filled.Stderr;
  Sim second({"--seed=2"});
  const Output plain = vantrel(second.origin(), historyArgs, "plain");
  ASSERT_EQ(plain.Status, 0) << plain.Stderr;
  ASSERT_NE(plain.Rows, filled.Rows);  // another market indeed

  std::filesystem::create_directories(dir_ / "second");
  const Finished refused =
      runProgram(command(second.origin(), withStore(historyArgs)), dir_ / "second");
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Stderr, "store " + shown() + " holds candles of " + first.origin() +
                                "; this run fetches from " + second.origin() + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second" / "rows.jsonl"));

  // A proxy's path prefix is no other origin.
  const Output again = vantrel(first.origin() + "/", withStore(historyArgs), "again");
  expectSame(filled, again);
  expectSame(filled, vantrel(first.origin(), withStore(historyArgs, "-offline"), "offline"));
}

// A store that holds series of several origins (as a copy of two stores would) replays each
// series from where it was kept, and says so in one line.
TEST_F(Store, OfflineNamesTheOriginsOfAStoreOfSeveral) {
  Sim sim({});
  const Output want = vantrel(sim.origin(), withStore(recentArgs), "online");
  ASSERT_EQ(want.Status, 0) << want.Stderr;
  {
    Result<std::unique_ptr<CandleStore>> other = CandleStore::open(store_, false);
    ASSERT_TRUE(other) << other.error().Message;
    other.value()->fetchFrom("http://elsewhere:8080");
    CandlePage page;
    page.Candles = {Candle{t0, 1, 2, 0.5, 1.5, 10}};
    page.Rows = 1;
    other.value()->savePage("ZZZ-USDT-SWAP", "1m", page, std::nullopt, 100, false);
    ASSERT_TRUE(other.value()->takingWrites());
  }
  Output got = vantrel(sim.origin(), withStore(recentArgs, "-offline"), "offline");
  EXPECT_EQ(got.Stderr, "vantrel: store " + shown() + " holds candles of " + sim.origin() +
                            ", http://elsewhere:8080; each series is replayed from the one it "
                            "was kept from\n");
  got.Stderr.clear();
  expectSame(want, got);
}

// Funding comes from where the candles come from. A funded run with a store, cold and warm, and
// an offline one write what a run without a store writes; warm, the store costs one funding
// request per instrument, offline none. A window older than the exchange's funding history is
// never booked as paying nothing: its series are failure rows, and the run says so.
TEST_F(Store, FundedRunsWriteTheSameFromEverySource) {
  Sim sim({"--instruments=3"});
  const Strings args = {"-intervals", "1h,2h", "-funding"};
  const Output plain = vantrel(sim.origin(), args, "plain");
  ASSERT_EQ(plain.Status, 0) << plain.Stderr;
  EXPECT_EQ(plain.Stderr, "");
  const auto booked = [](const Strings& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("\"funding_roi_pct\"") != std::string::npos;
    });
  };
  EXPECT_GT(booked(plain.Rows), 0);
  EXPECT_GT(booked(plain.Trades), 0);
  EXPECT_NE(plain.Summary.find("\"funding_roi_pct\""), std::string::npos) << plain.Summary;

  expectSame(plain, vantrel(sim.origin(), withStore(args), "cold"));
  const Requests cold = sim.requests();
  expectSame(plain, vantrel(sim.origin(), withStore(args), "warm"));
  const Requests warm = sim.requests();
  EXPECT_EQ(warm.Funding - cold.Funding, 2);  // the listing's two USDT swaps
  expectSame(plain, vantrel(sim.origin(), withStore(args, "-offline"), "offline"));
  EXPECT_EQ(sim.requests().Funding, warm.Funding);

  // A download with -funding fills a store that an offline run then funds from alone.
  store_ = onPostgres() ? freshStoreURI() : (dir_ / "downloaded.db").string();
  std::filesystem::create_directories(dir_ / "download");
  const Finished filled =
      runProgram(command(sim.origin(), withStore(with(args, {"-download"}))), dir_ / "download");
  ASSERT_EQ(filled.Status, 0) << filled.Stderr;
  EXPECT_NE(filled.Stdout.find("and the funding history of 2 of 2 symbols"), std::string::npos)
      << filled.Stdout;
  const Requests downloaded = sim.requests();
  expectSame(plain, vantrel(sim.origin(), withStore(args, "-offline"), "offline-downloaded"));
  EXPECT_EQ(sim.requests().Funding, downloaded.Funding);

  Sim shallow({"--instruments=3", "--funding-days=5"});
  const Strings old = {"-intervals",           "2h",      "-funding",
                       "-candle-mode",         "history", "-from",
                       "2025-05-01T00:00:00Z", "-to",     "2025-05-05T00:00:00Z",
                       "-min-candles",         "10"};
  const Output unfunded = vantrel(shallow.origin(), old, "old");
  ASSERT_EQ(unfunded.Status, 0) << unfunded.Stderr;
  EXPECT_NE(unfunded.Stderr.find("2 of 2 series could not be funded"), std::string::npos)
      << unfunded.Stderr;
  ASSERT_EQ(unfunded.Rows.size(), 2u);
  for (const std::string& row : unfunded.Rows) {
    EXPECT_NE(row.find("funding history does not reach back to 2025-05-01T02:00:00Z"),
              std::string::npos)
        << row;
  }
}

// A page with cells that are no numbers is not kept, and the span it answered for is proven no
// more: the offline run right after fails that series with a row that says so, rather than
// replay a shorter series. Online, with the store or without, the rows are the same.
struct JunkCase {
  std::string Name;
  Strings Args;
  bool NewestPage;  // the junk is on the newest page, else on every older page
  bool CleanFill;   // a run with the store against the clean exchange comes first
};

class JunkCells : public Store, public ::testing::WithParamInterface<JunkCase> {};

constexpr std::string_view junkListing = R"({"code":"0","msg":"","data":[
 {"instId":"BTC-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear"}]})";

TEST_P(JunkCells, OfflineAfterOnlineFailsTheSeriesRatherThanShortenIt) {
  const JunkCase& c = GetParam();
  const Market market;
  std::atomic<bool> junkOn = !c.CleanFill;
  ScriptedServer exchange([&](const RecordedRequest& r) {
    if (r.Path == "/api/v5/public/instruments") return Reply{200, std::string(junkListing)};
    std::vector<std::vector<std::string>> rows = market.rows(r.Target);
    const bool newest = queryValue(r.Target, "after").empty();
    if (junkOn && newest == c.NewestPage && rows.size() > 40) {
      const char* junk[] = {"NaN", "inf", "1e400", "abc", ""};
      for (size_t i = 0; i < std::size(junk); ++i) rows[3 + 7 * i][1 + i % 4] = junk[i];
    }
    return Reply{200, Market::body(rows)};
  });
  if (c.CleanFill) {
    ASSERT_EQ(vantrel(exchange.base(), withStore(c.Args), "clean").Status, 0);
    junkOn = true;
  }
  const Output want = vantrel(exchange.base(), c.Args, "plain");
  const Output online = vantrel(exchange.base(), withStore(c.Args), "store");
  expectSame(want, online);
  const Output offline = vantrel(exchange.base(), withStore(c.Args, "-offline"), "offline");
  ASSERT_EQ(offline.Status, 0) << offline.Stderr;
  ASSERT_EQ(offline.Rows.size(), 1u);
  simdjson::dom::parser p;
  std::string_view error;
  ASSERT_EQ(p.parse(offline.Rows[0])["error"].get(error), simdjson::SUCCESS) << offline.Rows[0];
  EXPECT_TRUE(std::regex_search(std::string(error),
                                std::regex("^store .* does not hold BTC-USDT-SWAP 5m whole before "
                                           "open time [0-9]+ \\(a page there was not kept or "
                                           "never fetched\\)$")))
      << error;
}

const Strings junkHistory = {"-intervals",  "5m",  "-candle-mode", "history", "-history-days", "2",
                             "-page-limit", "200", "-min-candles", "10"};
const JunkCase junkCases[] = {
    {"history, older pages", junkHistory, false, false},
    // A clean run kept the page before: it is proven no more.
    {"history, the newest page", junkHistory, true, true},
    {"recent", {"-intervals", "5m", "-page-limit", "250", "-min-candles", "10"}, true, true},
};

void PrintTo(const JunkCase& c, std::ostream* os) { *os << c.Name; }

INSTANTIATE_TEST_SUITE_P(Store, JunkCells, ::testing::ValuesIn(junkCases), caseName<JunkCase>);
// The candles of a run's first row, or its error.
std::string firstRow(const Output& o) {
  if (o.Rows.empty()) return "no rows";
  simdjson::dom::parser p;
  simdjson::dom::element row = p.parse(o.Rows[0]);
  std::string_view error;
  if (row["error"].get(error) == simdjson::SUCCESS && !error.empty()) return std::string(error);
  return std::to_string(int64_t(row["candles"])) + " candles";
}

// A window of more pages than the automatic budget's 240 is walked whole from every source; an
// explicit budget short of it fails the series alike everywhere, rather than cut it.
TEST_F(Store, AWindowLongerThanTheAutomaticBudgetIsWalkedWhole) {
  Sim sim({});
  const Strings args = {"-max-symbols", "1",          "-intervals",  "5m",
                        "-candle-mode", "history",    "-page-limit", "10",
                        "-from",        "2025-05-01", "-to",         "2025-05-12"};
  const int64_t to = t0 - 86'400'000, from = to - 11 * 86'400'000;
  struct Case {
    Strings Args;
    std::string Says;
  };
  const Case cases[] = {
      {args, "3168 candles"},
      {with(args, {"-max-pages", "50"}),
       "window cut by the page budget: 50 pages reach back to open time " +
           std::to_string(to - 50 * 10 * 300'000) + ", not to its start at " +
           std::to_string(from)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Says);
    if (!onPostgres()) std::filesystem::remove(store_);
    const Output want = inProcess(sim.origin(), c.Args);
    EXPECT_EQ(firstRow(want), c.Says);
    expectSame(want, inProcess(sim.origin(), withStore(c.Args)));
    const Requests cold = sim.requests();
    expectSame(want, inProcess(sim.origin(), withStore(c.Args)));
    EXPECT_EQ(sim.requests().Candles, cold.Candles);
    expectSame(want, inProcess(sim.origin(), withStore(c.Args, "-offline")));
    if (onPostgres()) store_ = freshStoreURI();
  }
}

// A window ending past the exchange's newest candle: the store vouches for what the exchange
// answered, not for what the machine's clock says has passed. The same window half a day later
// gives the candles there are then, with the store, offline and without it, and the store is
// sound in between.
TEST_F(Store, AWindowEndingPastTheNewestCandleVouchesOnlyForWhatWasAnswered) {
  const Strings args = {"-max-symbols", "1",          "-intervals",   "5m",
                        "-candle-mode", "history",    "-from",        "2025-05-12",
                        "-to",          "2025-05-14", "-min-candles", "10"};
  Front front;
  const std::string origin = front.origin();
  {
    Sim sim({"--forming=0", nowFlag(t0)});
    front.to(sim);
    const Output first = vantrel(origin, withStore(args), "first");
    ASSERT_EQ(first.Status, 0) << first.Stderr;
    EXPECT_EQ(firstRow(first), "288 candles");
    Result<std::unique_ptr<AdminStore>> s = AdminStore::open(store_, false);
    ASSERT_TRUE(s) << s.error().Message;
    Result<CheckReport> checked = s.value()->check();
    ASSERT_TRUE(checked) << checked.error().Message;
    EXPECT_TRUE(checked.value().Problems.empty()) << checked.value().Problems.front().What;
  }
  Sim halfADay({"--forming=0", nowFlag(t0 + 12 * 3'600'000)});
  front.to(halfADay);
  const Output want = vantrel(origin, args, "plain");
  EXPECT_EQ(firstRow(want), "432 candles");
  expectSame(want, vantrel(origin, withStore(args), "store"));
  expectSame(want, vantrel(origin, withStore(args, "-offline"), "offline"));
}

// A stored newest page shorter than the offline run's page limit is the whole history only where
// a short answer to a request for more proved it: otherwise each series is a failure row naming
// its newest candle, never a series cut at the page.
struct ShortCase {
  std::string Name;
  Strings Fill, Offline;
  bool Prune = false;  // the store's candles before 12 h before the newest go after the fill
};

class ShortNewest : public Store, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortNewest, OfflineFailsASeriesTheStoreHoldsOnlyAPageOf) {
  const ShortCase& c = GetParam();
  Sim sim({});
  ASSERT_EQ(vantrel(sim.origin(), withStore(c.Fill), "fill").Status, 0);
  if (c.Prune) {
    Result<std::unique_ptr<AdminStore>> s = AdminStore::open(store_, false, true);
    ASSERT_TRUE(s) << s.error().Message;
    Result<PruneReport> pruned = s.value()->prune({{}, {}, t0 - 12 * 3'600'000});
    ASSERT_TRUE(pruned) << pruned.error().Message;
    EXPECT_GT(pruned.value().Candles, 0);
  }
  const Output want = vantrel(sim.origin(), c.Offline, "plain");
  ASSERT_EQ(want.Status, 0) << want.Stderr;
  ASSERT_FALSE(want.Rows.empty());
  const Output offline = vantrel(sim.origin(), withStore(c.Offline, "-offline"), "offline");
  ASSERT_EQ(offline.Status, 0) << offline.Stderr;
  ASSERT_EQ(offline.Rows.size(), 2u);
  simdjson::dom::parser p;
  for (const std::string& row : offline.Rows) {
    std::string_view error;
    ASSERT_EQ(p.parse(row)["error"].get(error), simdjson::SUCCESS) << row;
    EXPECT_TRUE(std::regex_search(std::string(error),
                                  std::regex("^store .* does not hold [A-Z]+-USDT-SWAP 5m whole "
                                             "before open time [0-9]+ \\(a page there was not "
                                             "kept or never fetched\\)$")))
        << error;
  }
}

const Strings shortFill = {"-max-symbols", "2", "-intervals", "5m", "-page-limit", "100"};
const Strings shortHistory = {"-max-symbols", "2",       "-intervals",    "5m",
                              "-candle-mode", "history", "-history-days", "3"};
const ShortCase shortCases[] = {
    {"history from a store filled with a smaller page limit", shortFill, shortHistory},
    {"recent from a store filled with a smaller page limit",
     shortFill,
     {"-max-symbols", "2", "-intervals", "5m"}},
    {"history after a prune", shortHistory, shortHistory, true},
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.Name; }

INSTANTIATE_TEST_SUITE_P(Store, ShortNewest, ::testing::ValuesIn(shortCases), caseName<ShortCase>);

// SIGINT to a worker in the middle of its run: every line whole, the summary marked and counting
// every row written, the manifest interrupted, exit 130.
TEST_F(Store, AnInterruptedRunSaysHowFarItGot) {
  const std::filesystem::path dir = dir_ / "stopped";
  std::filesystem::create_directories(dir);
  // Sent while the worker waits for its fourth page, whatever the machine's load: the listing
  // is behind it and most series are still to come.
  std::atomic<int> pages = 0;
  Front front([&](const RecordedRequest& r) {
    if (r.Path.find("candles") == std::string::npos || ++pages != 4) return;
    std::string pid;
    for (int i = 0; i < 6000 && pid.find('\n') == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      pid = readFile(dir / "pid");
    }
    ::kill(std::stoi(pid), SIGINT);
  });
  Sim sim({});
  front.to(sim);
  const Finished f = runProgram(
      // Job control, so that the shell leaves SIGINT to the worker rather than ignore it there.
      {"/bin/bash", "-c", "set -m; \"$@\" >summary.json 2>err.txt & echo $! >pid; wait $!", "stop",
       vantrelExe, "-base-url", front.origin(), "-out", "rows.jsonl", "-trades-out", "trades.jsonl",
       "-intervals", "1m,5m,1h", "-store", store_},
      dir);
  ASSERT_GE(pages.load(), 4) << f.Stderr;
  EXPECT_EQ(f.Status, 130);
  const std::string said = readFile(dir_ / "stopped" / "err.txt");
  EXPECT_TRUE(std::regex_match(said, std::regex("vantrel: stopped by SIGINT after symbols \\d/6, "
                                                "series \\d+/18; the summary counts the series "
                                                "written\n")))
      << said;
  const std::vector<std::string> rows = wholeLines(dir_ / "stopped" / "rows.jsonl");
  const std::vector<std::string> trades = wholeLines(dir_ / "stopped" / "trades.jsonl");
  simdjson::dom::parser p;
  const std::string summary = readFile(dir_ / "stopped" / "summary.json");
  simdjson::dom::element sum = p.parse(summary);
  EXPECT_EQ(bool(sum["interrupted"]), true);
  EXPECT_EQ(int64_t(sum["combos"]) + int64_t(sum["failed"]), static_cast<int64_t>(rows.size()));
  EXPECT_EQ(int64_t(sum["trades"]), static_cast<int64_t>(trades.size()));
  EXPECT_LT(rows.size(), 18u * 11u);
  simdjson::dom::element m = p.parse(readFile(dir_ / "stopped" / "rows.jsonl.run.json"));
  EXPECT_EQ(std::string_view(m["state"]), "interrupted");
  // The manifest masks every query value of a server's URI too.
  EXPECT_EQ(std::string_view(m["store"]), maskedStoreName(store_));
  EXPECT_TRUE(shown().starts_with(std::string_view(m["store"]).substr(0, 20)));
}

// A stop while the threads of an offline run replay: whole series, in order, then nothing.
TEST_F(Store, AStopEndsAnOfflineRunOnManyThreadsBetweenSeries) {
  Sim sim({});
  const Strings fill = with(historyArgs, {"-max-symbols", "4", "-intervals", "1m,5m,2h"});
  ASSERT_EQ(vantrel(sim.origin(), withStore(fill)).Status, 0);
  const auto offline = [&](int stopAfter) {
    std::ostringstream out, err;
    Platform p = fixedPlatform(out, err);
    auto asked = std::make_shared<std::atomic<int>>(0);
    p.stopSignal = [asked, stopAfter] {
      return stopAfter > 0 && ++*asked > stopAfter ? SIGTERM : 0;
    };
    const std::filesystem::path rows = dir_ / ("offline-" + std::to_string(stopAfter) + ".jsonl");
    const int status =
        run(withStore(with(fill, {"-jobs", "4", "-out", rows.string()}), "-offline"), p);
    return std::make_tuple(status, readFile(rows), out.str());
  };
  const auto [wholeStatus, wholeRows, wholeSummary] = offline(0);
  ASSERT_EQ(wholeStatus, 0);
  for (const int stopAfter : {1, 9, 20}) {
    SCOPED_TRACE(stopAfter);
    const auto [status, rows, summary] = offline(stopAfter);
    EXPECT_EQ(status, 143);
    EXPECT_TRUE(wholeRows.starts_with(rows));
    EXPECT_LT(rows.size(), wholeRows.size());
    EXPECT_NE(summary.find("\"interrupted\": true"), std::string::npos) << summary;
  }
}

}  // namespace
}  // namespace vantrel
