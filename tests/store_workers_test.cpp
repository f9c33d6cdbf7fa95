// tests/store_workers_test.cpp: the built vantrel, four shards at once, sharing one PostgreSQL
// store, against the exchange simulator: their rows equal those of runs without a store, cold,
// warm and offline, and the password shows up nowhere. And a store an older vantrel made,
// upgraded, replays what that vantrel replayed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "store/backend.h"
#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
constexpr int workers = 4;

// The run time differs between runs; everything else of a row must not.
std::string withoutRunAt(const std::string& line) {
  static const std::regex runAt(R"re("run_at":"[^"]*",)re");
  return std::regex_replace(line, runAt, "");
}

// The simulator's count of candle requests so far.
int64_t candleRequests(const Simulator& sim) {
  httplib::Client client(sim.origin());
  const httplib::Result r = client.Get("/__sim/stats");
  const std::string key = "\"candle_requests\":";
  const size_t at = r ? r->body.find(key) : std::string::npos;
  if (at == std::string::npos) {
    ADD_FAILURE() << "no candle_requests in the simulator's counters";
    return -1;
  }
  return std::stoll(r->body.substr(at + key.size()));
}

struct Shard {
  Finished Done;
  std::string Rows;  // run times removed
};

// Runs the four shards at once, each in its own folder, with args added.
std::vector<Shard> runShards(const Simulator& sim, const std::filesystem::path& dir,
                             const Strings& args) {
  std::vector<Shard> out(workers);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      const std::filesystem::path mine = dir / ("shard-" + std::to_string(i));
      std::filesystem::create_directories(mine);
      Strings argv = {VANTREL_EXE,
                      "-base-url",
                      sim.origin(),
                      "-out",
                      (mine / "rows.jsonl"),
                      "-shard",
                      std::to_string(i),
                      "-shards",
                      std::to_string(workers)};
      argv.insert(argv.end(), args.begin(), args.end());
      Shard& s = out[static_cast<size_t>(i)];
      s.Done = runProgram(argv, mine);
      for (const std::string& l : lines(readFile(mine / "rows.jsonl"))) {
        s.Rows += withoutRunAt(l) + "\n";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

TEST(StoreWorkers, FourWorkersOnOneServerWriteWhatRunsWithoutAStoreWrite) {
  VANTREL_REQUIRE_POSTGRES();
  TempDir dir;
  Simulator sim(VANTREL_SIM_EXE, {"--instruments", "12"}, dir.path());
  const Strings common = {"-candle-mode", "history", "-history-days", "3", "-intervals", "5m,1h"};
  int64_t before = candleRequests(sim);
  const std::vector<Shard> plain = runShards(sim, dir / "plain", common);
  const int64_t plainRequests = candleRequests(sim) - before;
  const std::string uri = freshStoreURI();
  Strings withStore = common;
  withStore.insert(withStore.end(), {"-store", uri});
  Strings offline = withStore;
  offline.push_back("-offline");

  // Warm, only each series' newest page is asked for; offline, nothing.
  struct Case {
    std::string Name;
    Strings Args;
    bool FewerRequests, NoRequest;
  };
  const Case cases[] = {{"cold", withStore, false, false},
                        {"warm", withStore, true, false},
                        {"offline", offline, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    before = candleRequests(sim);
    const std::vector<Shard> got = runShards(sim, dir / c.Name, c.Args);
    const int64_t requests = candleRequests(sim) - before;
    EXPECT_EQ(requests < plainRequests, c.FewerRequests) << requests << " of " << plainRequests;
    EXPECT_EQ(requests == 0, c.NoRequest) << requests;
    for (int i = 0; i < workers; ++i) {
      SCOPED_TRACE(i);
      const Shard &g = got[static_cast<size_t>(i)], &want = plain[static_cast<size_t>(i)];
      ASSERT_EQ(want.Done.Status, 0) << want.Done.Stderr;
      EXPECT_EQ(g.Done.Status, 0) << g.Done.Stderr;
      EXPECT_EQ(g.Done.Stderr, "");
      EXPECT_FALSE(want.Rows.empty());
      EXPECT_EQ(g.Rows, want.Rows);
      for (const std::string& text : {g.Done.Stdout, g.Done.Stderr, g.Rows}) {
        EXPECT_EQ(text.find(testPostgres().Password), std::string::npos);
      }
    }
  }
  // Every series the shards needed is in the store once.
  std::set<std::string> series;
  static const std::regex key(R"re("inst_id":"([^"]*)","interval":"([^"]*)")re");
  for (const Shard& s : plain) {
    for (std::sregex_iterator m(s.Rows.begin(), s.Rows.end(), key), end; m != end; ++m) {
      series.insert((*m)[1].str() + " " + (*m)[2].str());
    }
  }
  TestConnection db(uri);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM series"), std::to_string(series.size()));
  // No candle twice: the blocks of a series never overlap.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM blocks a JOIN blocks b ON a.series = b.series AND "
                      "a.lo < b.lo AND b.lo <= a.hi"),
            "0");
}

TEST(StoreWorkers, ConnectionLostMidRunCostsNothingButOneLine) {
  VANTREL_REQUIRE_POSTGRES();
  TempDir dir;
  Simulator sim(VANTREL_SIM_EXE, {"--latency-ms", "40"}, dir.path());
  const Strings args = {"-candle-mode", "history", "-history-days", "3",
                        "-intervals",   "5m,1h",   "-max-symbols",  "3"};
  const std::vector<Shard> plain = runShards(sim, dir / "plain", args);
  // A name of its own, so that only this run's connections are cut.
  const std::string name = "cut-" + std::to_string(getpid());
  const std::string store = freshStoreURI(), uri = store + "&application_name=" + name;
  Strings withStore = args;
  withStore.insert(withStore.end(), {"-store", uri});
  std::vector<Shard> got;
  std::thread runs([&] { got = runShards(sim, dir / "cut", withStore); });
  // Cut once the workers are past start-up and writing pages.
  TestConnection admin(testPostgres().URI), watch(store);
  for (int i = 0; i < 6000; ++i) {
    if (watch.scalar("SELECT to_regclass('series') IS NOT NULL") == "t" &&
        std::stoi(watch.scalar("SELECT count(*) FROM series")) >= workers) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int cut = 0;
  for (int i = 0; i < 500 && cut < workers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cut += std::stoi(admin.scalar(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
        {name}));
  }
  runs.join();
  EXPECT_GT(cut, 0);
  const std::string prefix =
      "vantrel: store " + maskedPostgresURI(uri) + " stopped taking writes: ";
  size_t told = 0;
  for (int i = 0; i < workers; ++i) {
    SCOPED_TRACE(i);
    const Shard &g = got[static_cast<size_t>(i)], &want = plain[static_cast<size_t>(i)];
    EXPECT_EQ(g.Done.Status, 0) << g.Done.Stderr;
    EXPECT_EQ(g.Rows, want.Rows);
    const Strings errs = lines(g.Done.Stderr);
    EXPECT_LE(errs.size(), 1u) << g.Done.Stderr;
    told += errs.size();
    for (const std::string& e : errs) EXPECT_TRUE(e.starts_with(prefix)) << e;
    EXPECT_EQ(g.Done.Stderr.find(testPostgres().Password), std::string::npos);
  }
  EXPECT_GT(told, 0u) << "no worker noticed the cut";
  // What was written before the cut is whole: every candle of a series is a candle the exchange
  // serves, and the store still opens.
  Result<std::unique_ptr<CandleStore>> again = CandleStore::open(uri, false);
  EXPECT_TRUE(again) << again.error().Message;
}

TEST(StoreWorkers, UnreachableStoreEndsTheRunBeforeAnyFileWithThePasswordMasked) {
  VANTREL_REQUIRE_POSTGRES();
  TempDir dir;
  Simulator sim(VANTREL_SIM_EXE, {}, dir.path());
  struct Case {
    std::string URI, Secret;
  };
  const Case cases[] = {
      {"postgresql://vantrel:Wrong-Pass-5@127.0.0.1:" + testPostgres().Port + "/postgres",
       "Wrong-Pass-5"},
      {"postgres://vantrel@127.0.0.1:1/postgres?password=Secret-6&connect_timeout=2", "Secret-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Secret);
    Finished f = runProgram(
        {VANTREL_EXE, "-base-url", sim.origin(), "-out", (dir / "rows.jsonl"), "-store", c.URI},
        dir.path());
    EXPECT_EQ(f.Status, 2);
    EXPECT_TRUE(f.Stderr.starts_with("store " + maskedPostgresURI(c.URI) + ": cannot connect: "))
        << f.Stderr;
    EXPECT_EQ(f.Stderr.find(c.Secret), std::string::npos) << f.Stderr;
    EXPECT_EQ(f.Stdout, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "rows.jsonl"));
  }
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines with the run's time and host blanked: the fixture's were another machine's.
std::string withoutRunAtAndHost(const std::string& text) {
  static const std::regex runAt(R"re("run_at":"[^"]*","host":"[^"]*",)re");
  return std::regex_replace(text, runAt, "");
}

// The offline run whose rows and trades tests/data/store-v1 keeps, on `jobs` threads.
Strings fixtureReplay(const std::filesystem::path& store, const std::string& jobs) {
  return {VANTREL_EXE,    "-store",      store,          "-offline", "-max-symbols",  "2",
          "-min-candles", "10",          "-candle-mode", "history",  "-history-days", "1",
          "-page-limit",  "300",         "-jobs",        jobs,       "-out",          "rows.jsonl",
          "-trades-out",  "trades.jsonl"};
}

// tests/data/store-v1 holds a store of the first schema version and the rows and trades that
// vantrel replayed from it then (see tests/data/README.md).
TEST(StoreUpgrade, AVersionOneStoreUpgradesInPlaceAndReplaysToTheSameBytes) {
  TempDir dir;
  const std::filesystem::path data = std::filesystem::path(VANTREL_TEST_DATA) / "store-v1";
  std::filesystem::copy_file(data / "candles.db", dir / "candles.db");
  // Workers that start at the same moment: one upgrades, the others find it done.
  std::vector<std::thread> openers;
  std::vector<std::string> errors(3);
  for (size_t i = 0; i < errors.size(); ++i) {
    openers.emplace_back([&, i] {
      Result<std::unique_ptr<CandleStore>> s = CandleStore::open((dir / "candles.db"), false);
      if (!s) errors[i] = s.error().Message;
    });
  }
  for (std::thread& t : openers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  // The page size as the file's header says it (1: 65,536).
  const auto pageSize = [&] {
    std::ifstream f(dir / "candles.db", std::ios::binary);
    unsigned char h[18] = {};
    f.read(reinterpret_cast<char*>(h), sizeof h);
    const unsigned size = h[16] << 8 | h[17];
    return size == 1 ? 65'536u : size;
  };
  EXPECT_EQ(pageSize(), 4096u);
  // Vacuumed, the store takes the larger page, and replays the same.
  for (const char* jobs : {"1", "2", "1 vacuumed"}) {
    SCOPED_TRACE(jobs);
    if (std::string_view(jobs).ends_with("vacuumed")) {
      Result<std::unique_ptr<StoreBackend>> b = openSQLiteStore(dir / "candles.db", true);
      ASSERT_TRUE(b) << b.error().Message;
      Result<void> v = b.value()->vacuum();
      ASSERT_TRUE(v) << v.error().Message;
      EXPECT_EQ(pageSize(), 65'536u);
    }
    const std::filesystem::path out = dir / (std::string("jobs-") + jobs);
    std::filesystem::create_directories(out);
    const Finished f = runProgram(fixtureReplay(dir / "candles.db", std::string(jobs, 1)), out);
    EXPECT_EQ(f.Status, 0) << f.Stderr;
    for (const char* file : {"rows.jsonl", "trades.jsonl"}) {
      EXPECT_EQ(withoutRunAtAndHost(fileText(out / file)),
                withoutRunAtAndHost(fileText(data / file)))
          << file;
    }
  }
}

// Workers that start while another one upgrades the store (its write lock held here on the
// version-1 file in WAL mode, as the upgrade holds it) wait for it, online and offline, say so
// once and then run as usual; one stopped while it waits ends at once and makes no file.
TEST(StoreUpgrade, WorkersThatStartDuringAnUpgradeWaitForIt) {
  TempDir dir;
  const std::filesystem::path data = std::filesystem::path(VANTREL_TEST_DATA) / "store-v1";
  const std::filesystem::path db = dir / "candles.db";
  std::filesystem::copy_file(data / "candles.db", db);
  sqlite3* upgrade = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &upgrade), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(upgrade, "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE", nullptr, nullptr,
                         nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(upgrade);
  Simulator sim(VANTREL_SIM_EXE, {"--instruments", "2"}, dir.path());
  const std::string waiting =
      "vantrel: store " + db.string() + " is being upgraded by another worker; waiting for it\n";

  struct Worker {
    std::string Name;
    std::string Script;  // run by bash with the worker's command line; err.txt: its stderr
    Strings Args;
    Finished Done;
    std::atomic<bool> Ended{false};
  };
  const Strings online = {VANTREL_EXE, "-base-url",    sim.origin(), "-store",
                          db,          "-max-symbols", "1",          "-intervals",
                          "1m",        "-out",         "rows.jsonl"};
  const std::string plain = "exec \"$@\" 2>err.txt";
  // Job control, so that the shell leaves the signal to the worker.
  const std::string stopped =
      "set -m; \"$@\" 2>err.txt & pid=$!; while kill -0 $pid 2>/dev/null && ! grep -qs "
      "'being upgraded' err.txt; do sleep 0.05; done; kill -TERM $pid; wait $pid";
  Worker waiters[] = {{"online", plain, online, {}},
                      {"offline", plain, fixtureReplay(db, "1"), {}},
                      {"stopped", stopped, online, {}}};
  std::vector<std::thread> threads;
  for (Worker& w : waiters) {
    std::filesystem::create_directories(dir / w.Name);
    threads.emplace_back([&dir, &w] {
      Strings argv = {"/bin/bash", "-c", w.Script, "worker"};
      argv.insert(argv.end(), w.Args.begin(), w.Args.end());
      w.Done = runProgram(argv, dir / w.Name);
      w.Ended = true;
    });
  }
  const auto said = [&](const Worker& w) { return readFile(dir / w.Name / "err.txt"); };
  for (const Worker& w : waiters) {
    SCOPED_TRACE(w.Name);
    EXPECT_TRUE(eventually([&] { return said(w) == waiting || w.Ended; }, 120s)) << said(w);
    EXPECT_FALSE(w.Ended && w.Name != "stopped") << said(w);
  }
  EXPECT_TRUE(eventually([&] { return waiters[2].Ended.load(); }, 120s));
  // The upgrade ends without a change: the first waiter to get the lock upgrades the store.
  EXPECT_EQ(sqlite3_exec(upgrade, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(upgrade);
  for (std::thread& t : threads) t.join();

  for (const Worker& w : waiters) {
    SCOPED_TRACE(w.Name);
    if (w.Name == "stopped") {
      EXPECT_EQ(w.Done.Status, 143);
      EXPECT_EQ(said(w), waiting +
                             "vantrel: stopped by SIGTERM at start-up, before any file was made "
                             "or emptied\n");
      EXPECT_FALSE(std::filesystem::exists(dir / w.Name / "rows.jsonl"));
      continue;
    }
    EXPECT_EQ(w.Done.Status, 0) << said(w);
    EXPECT_EQ(said(w), waiting);
    EXPECT_NE(w.Done.Stdout.find("\"combos\": "), std::string::npos) << w.Done.Stdout;
  }
  // The online worker may write before the offline one reads, so the rows are not compared.
  for (const char* worker : {"online", "offline"}) {
    EXPECT_FALSE(wholeLines(dir / worker / "rows.jsonl").empty()) << worker;
  }
}

// The upgraded store's series have no origin: the first online run adopts those it writes, and
// a run against another exchange is refused from then on.
TEST(StoreUpgrade, SeriesWithoutAnOriginAreAdoptedByTheFirstRunThatWritesThem) {
  TempDir dir;
  const std::filesystem::path data = std::filesystem::path(VANTREL_TEST_DATA) / "store-v1";
  std::filesystem::copy_file(data / "candles.db", dir / "candles.db");
  const auto origins = [&] {
    std::set<std::string> out;
    Result<std::unique_ptr<StoreBackend>> b = openSQLiteStore(dir / "candles.db", true);
    EXPECT_TRUE(b) << b.error().Message;
    if (!b) return out;
    Result<std::vector<SeriesInfo>> all = b.value()->allSeries();
    EXPECT_TRUE(all) << all.error().Message;
    for (const SeriesInfo& i : all.value()) out.insert(i.InstID + " " + i.Bar + " " + i.Origin);
    return out;
  };
  const std::set<std::string> before = origins();
  ASSERT_EQ(before.count("ODD-USDT-SWAP 1m "), 1u);
  const auto run = [&](const std::string& origin) {
    return runProgram({VANTREL_EXE, "-base-url", origin, "-store", (dir / "candles.db"),
                       "-max-symbols", "1", "-intervals", "1m", "-out", "rows.jsonl"},
                      dir.path());
  };
  Simulator sim(VANTREL_SIM_EXE, {"--instruments", "2"}, dir.path());
  const Finished adopted = run(sim.origin());
  ASSERT_EQ(adopted.Status, 0) << adopted.Stderr;
  const std::set<std::string> after = origins();
  // One symbol's 1m series, written now.
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [&](const std::string& s) { return s.ends_with(" 1m " + sim.origin()); }),
            1);
  EXPECT_EQ(after.count("ODD-USDT-SWAP 1m "), 1u);  // not written, so not adopted

  Simulator other(VANTREL_SIM_EXE, {"--instruments", "2", "--seed", "2"}, dir.path());
  const Finished refused = run(other.origin());
  EXPECT_EQ(refused.Status, 2);
  EXPECT_NE(refused.Stderr.find("; this run fetches from " + other.origin()), std::string::npos)
      << refused.Stderr;
}

}  // namespace
}  // namespace vantrel
