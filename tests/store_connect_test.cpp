// tests/store_connect_test.cpp: a PostgreSQL store's connection: libpq's keyword strings; a
// server that stops answering mid-run, a server process stopped (SIGSTOP) or tables locked by
// another session, given up within the time-outs the URI sets while the run writes what a run
// without a store writes; writers of one store taking turns on its lock and merging coverage
// whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

struct RunOutput {
  Finished Done;
  Strings Rows;  // run times removed
};

RunOutput runVantrel(const Simulator& sim, const std::filesystem::path& dir, const Strings& more) {
  std::filesystem::create_directories(dir);
  Strings argv = {VANTREL_EXE,  "-base-url",    sim.origin(), "-out",
                  "rows.jsonl", "-candle-mode", "history",    "-history-days",
                  "2",          "-intervals",   "5m,15m,1h",  "-max-symbols",
                  "3"};
  argv.insert(argv.end(), more.begin(), more.end());
  RunOutput r;
  r.Done = runProgram(argv, dir);
  static const std::regex runAt(R"re("run_at":"[^"]*",)re");
  for (const std::string& l : lines(readFile(dir / "rows.jsonl"))) {
    r.Rows.push_back(std::regex_replace(l, runAt, ""));
  }
  return r;
}

// The server process serving the run's connection, once the run is past start-up and writing.
std::string backendOf(const std::string& store, const std::string& name) {
  TestConnection admin(testPostgres().URI), watch(store);
  for (int i = 0; i < 6000; ++i) {
    if (watch.scalar("SELECT to_regclass('series') IS NOT NULL") == "t" &&
        watch.scalar("SELECT count(*) > 0 FROM series") == "t") {
      const auto pids =
          admin.rows("SELECT pid FROM pg_stat_activity WHERE application_name = $1", {name});
      if (pids.size() == 1) return pids[0][0];
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the run never wrote to the store";
  return "";
}

struct StallCase {
  std::string Name;
  // Stalls the server for the run's backend pid; the returned function ends the stall.
  std::function<std::function<void()>(const std::string& store, const std::string& pid)> Stall;
  std::string Says;
};

TEST(StoreConnect, AServerThatStopsAnsweringIsGivenUpAndRowsStayTheSame) {
  VANTREL_REQUIRE_POSTGRES();
  TempDir dir;
  Simulator sim(VANTREL_SIM_EXE, {"--latency-ms", "100"}, dir.path());
  const auto plainFrom = std::chrono::steady_clock::now();
  const RunOutput plain = runVantrel(sim, dir / "plain", {});
  const auto plainTook = std::chrono::steady_clock::now() - plainFrom;
  ASSERT_EQ(plain.Done.Status, 0) << plain.Done.Stderr;
  const StallCase cases[] = {
      {"a stopped server process",
       [](const std::string&, const std::string& pid) -> std::function<void()> {
         ::kill(std::stoi(pid), SIGSTOP);
         return [pid] { ::kill(std::stoi(pid), SIGCONT); };
       },
       "no answer from the server in 2000 ms"},
      {"tables locked by another session",
       [](const std::string& store, const std::string&) -> std::function<void()> {
         auto locker = std::make_shared<TestConnection>(store);
         locker->rows("BEGIN");
         locker->rows("LOCK TABLE blocks, forming, coverage, series IN ACCESS EXCLUSIVE MODE");
         return [locker] { locker->rows("ROLLBACK"); };
       },
       "canceling statement due to lock timeout"},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Time-outs of a second or so: the server cancels a statement after 1 s or a lock wait
    // after 0.5 s, the client waits 1 s + connect_timeout for a silent server.
    const std::string name = "stall-" + std::to_string(::getpid());
    const std::string store = freshStoreURI();
    const std::string uri = store + "%20-cstatement_timeout%3D1000%20-clock_timeout%3D500" +
                            "&connect_timeout=1&application_name=" + name;
    RunOutput got;
    std::thread run([&] { got = runVantrel(sim, dir / "stalled", {"-store", uri}); });
    const std::string pid = backendOf(store, name);
    std::function<void()> resume = pid.empty() ? [] {} : c.Stall(store, pid);
    const auto stalled = std::chrono::steady_clock::now();
    run.join();
    const auto after = std::chrono::steady_clock::now() - stalled;
    resume();
    EXPECT_EQ(got.Done.Status, 0) << got.Done.Stderr;
    EXPECT_EQ(got.Rows, plain.Rows);
    const Strings said = lines(got.Done.Stderr);
    ASSERT_EQ(said.size(), 1u) << got.Done.Stderr;
    EXPECT_TRUE(said[0].starts_with("vantrel: store " + maskedPostgresURI(uri) +
                                    " stopped taking writes: "))
        << said[0];
    EXPECT_NE(said[0].find(c.Says), std::string::npos) << said[0];
    // The rest of the run costs what a run without a store costs, and one time-out: a store
    // waited for again and again would take many times that (a hang check, as loose as the
    // load of a busy machine needs).
    EXPECT_LT(after, 10 * (plainTook + 2s));
  }
}

// libpq's keyword form reaches the server as it is, and is shown with every value masked.
TEST(StoreConnect, AKeywordStringIsPassedToLibpq) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string uri = freshStoreURI();
  const std::string schema = uri.substr(uri.rfind("%3D") + 3);
  const std::string keywords = "host=127.0.0.1 port=" + testPostgres().Port +
                               " user=vantrel dbname=postgres password='" +
                               testPostgres().Password + "' options='-csearch_path=" + schema + "'";
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(keywords, false);
  ASSERT_TRUE(s) << s.error().Message;
  EXPECT_EQ(s.value()->path(), "host=*** port=*** user=*** dbname=*** password=*** options=***");
  s.value()->saveListing({{"BTC-USDT-SWAP", "live", "USDT", "linear"}});
  EXPECT_TRUE(s.value()->takingWrites());
  EXPECT_EQ(TestConnection(uri).scalar("SELECT count(*) FROM listing"), "1");
}

CandlePage pageBefore(int64_t after, int64_t n) {
  constexpr int64_t minute = 60'000;
  CandlePage page;
  for (int64_t t = after - n * minute; t < after; t += minute) {
    const double x = static_cast<double>(t / minute);
    page.Candles.push_back({t, x, x + 1, x - 1, x, 1});
  }
  page.Rows = page.Candles.size();
  return page;
}

// The coverage rules read a series' ranges, then replace them: a writer that read them before
// another writer committed would merge with ranges as they were. Writers are held on the
// store's lock until all wait there, then let go at once; the server's default isolation is
// serializable, so a snapshot taken before the lock would be stale.
TEST(StoreConnect, WritersTakeTurnsOnTheStoresLockAndMergeCoverageWhole) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string store = freshStoreURI();
  const std::string uri = store + "%20-cdefault_transaction_isolation%3Dserializable";
  ASSERT_TRUE(CandleStore::open(uri, false));
  TestConnection holder(store);
  const std::string oid = holder.scalar("SELECT 'store_meta'::regclass::oid::int8");
  const std::string key = holder.scalar("SELECT (x'7674'::int8 << 32) | $1::int8", {oid});
  holder.rows("SELECT pg_advisory_lock($1::int8)", {key});

  constexpr int writers = 4;
  constexpr int64_t limit = 100, t0 = int64_t{1'000'000} * 60'000;
  std::vector<std::string> errors(writers);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Result<std::unique_ptr<CandleStore>> s = CandleStore::open(uri, false);
      std::string& error = errors[static_cast<size_t>(w)];
      if (!s) {
        error = s.error().Message;
      } else {
        s.value()->onWriteFailure([&error](const Error& e) { error = e.Message; });
        const int64_t after = t0 - w * 60 * 60'000;  // overlapping pages
        s.value()->savePage("XRP-USDT-SWAP", "1m", pageBefore(after, limit), after, limit, true);
      }
      ++done;
    });
  }
  TestConnection admin(testPostgres().URI);
  std::string waiting;
  for (int i = 0; i < 6000 && waiting != std::to_string(writers); ++i) {
    std::this_thread::sleep_for(10ms);
    waiting = admin.scalar(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = "
        "$1::oid",
        {oid});
  }
  EXPECT_EQ(waiting, std::to_string(writers)) << "writers did not wait on the store's lock";
  EXPECT_EQ(done.load(), 0);
  holder.rows("SELECT pg_advisory_unlock($1::int8)", {key});
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  const int64_t oldest = t0 - (writers - 1) * 60 * 60'000 - limit * 60'000;
  EXPECT_EQ(holder.rows("SELECT lo, hi FROM coverage"),
            (std::vector<std::vector<std::string>>{{std::to_string(oldest), std::to_string(t0)}}));
}

}  // namespace
}  // namespace vantrel
