// The built vantrel against the local exchange simulator, as users run it.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/process.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// Rows and Trades hold the output files line by line. Trades stays empty unless the run was asked
// to write them.
struct Outcome {
  Finished Done;
  Strings Rows, Trades;
};

class EndToEnd : public ::testing::Test {
 protected:
  // Puts the fixed flags first, appends the test's own, runs the program and only then reads the
  // files it left. Repeated calls in one test use the same paths, so Rows shows whatever
  // rows.jsonl holds at that moment, including text from before a run that did not touch it.
  Outcome vantrel(const Simulator& sim, Strings args, bool withTrades = false) {
    // A rate file of the test's own, so that tests running side by side do not pace each other.
    Strings argv = {VANTREL_EXE,           "-base-url",  sim.origin(),   "-out",
                    (dir_ / "rows.jsonl"), "-rate-file", (dir_ / "rate")};
    if (withTrades) argv.insert(argv.end(), {"-trades-out", (dir_ / "trades.jsonl")});
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    r.Done = runProgram(argv, dir_.path());
    r.Rows = lines(readFile(dir_ / "rows.jsonl"));
    if (withTrades) r.Trades = lines(readFile(dir_ / "trades.jsonl"));
    return r;
  }
  Simulator simulator(const Strings& flags = {}) {
    return Simulator(VANTREL_SIM_EXE, flags, dir_.path());
  }

  // Outlives the simulators, which are locals of the test bodies, so the directory handed to them
  // still exists while they shut down.
  TempDir dir_;
  // Elements obtained from this parser point into its memory and die with the next parse, so a
  // summary must be read out before another line is parsed.
  simdjson::dom::parser parser_;
};

// Gives "" for a missing key, a value that is not a string and a line that does not parse alike.
// The result is a copy, so it survives the next parse.
std::string field(simdjson::dom::parser& p, const std::string& line, const char* key) {
  std::string_view v;
  if (p.parse(line)[key].get(v) != simdjson::SUCCESS) return "";
  return std::string(v);
}

// The run time differs between runs; everything else of a row must not.
std::string withoutRunAt(const std::string& line) {
  // The pattern takes the comma after the value too, so {"run_at":"x","a":1} becomes {"a":1}. It
  // therefore needs another field to follow run_at. Being static, it is compiled once for all
  // lines.
  static const std::regex runAt(R"re("run_at":"[^"]*",)re");
  return std::regex_replace(line, runAt, "");
}

TEST_F(EndToEnd, RowsFollowSymbolIntervalStrategyThreshold) {
  Simulator sim = simulator();
  // The intervals are given as 3m before 1m so that the order check below can tell the order of
  // the flag from a sorted one.
  Outcome r = vantrel(sim, {"-max-symbols", "2", "-intervals", "3m,1m"}, true);
  ASSERT_EQ(r.Done.Status, 0) << r.Done.Stderr;
  EXPECT_EQ(r.Done.Stderr, "");
  // The listing's first selected symbols in byte order are ADA and BTC.
  ASSERT_EQ(r.Rows.size(), 2u * (17 + 16));
  // Only neighbouring repeats are collapsed: a symbol and interval whose rows were split by others
  // would appear twice and fail the comparison.
  Strings order;
  for (const std::string& line : r.Rows) {
    const std::string key =
        field(parser_, line, "inst_id") + " " + field(parser_, line, "interval");
    if (order.empty() || order.back() != key) order.push_back(key);
    EXPECT_EQ(field(parser_, line, "error"), "");
  }
  EXPECT_EQ(order, (Strings{"ADA-USDT-SWAP 3m", "ADA-USDT-SWAP 1m", "BTC-USDT-SWAP 3m",
                            "BTC-USDT-SWAP 1m"}));
  // Row 8 still lies in the block of the first symbol and interval, so this checks the order of
  // strategies inside a block.
  EXPECT_EQ(field(parser_, r.Rows[8], "strategy"), "strategy1_refined");
  EXPECT_NE(r.Done.Stdout.find("\"combos\": 66,"), std::string::npos) << r.Done.Stdout;
  EXPECT_FALSE(r.Trades.empty());
  for (const std::string& t : r.Trades) EXPECT_TRUE(t.starts_with("{") && t.ends_with("}"));
}

TEST_F(EndToEnd, ShardsTogetherEqualOneWorker) {
  Simulator sim = simulator();
  Outcome whole = vantrel(sim, {"-intervals", "5m"});
  ASSERT_EQ(whole.Done.Status, 0) << whole.Done.Stderr;
  // Multisets ignore the order in which shards deliver rows but keep counts, so a series done by
  // two shards fails just like one done by none.
  std::multiset<std::string> want, got;
  for (const std::string& l : whole.Rows) want.insert(withoutRunAt(l));
  int64_t symbols = 0;
  for (int shard = 0; shard < 3; ++shard) {
    Outcome part =
        vantrel(sim, {"-intervals", "5m", "-shards", "3", "-shard", std::to_string(shard)});
    ASSERT_EQ(part.Done.Status, 0) << part.Done.Stderr;
    for (const std::string& l : part.Rows) got.insert(withoutRunAt(l));
    simdjson::dom::element sum = parser_.parse(part.Done.Stdout);
    symbols += int64_t(sum["symbols"]);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(symbols, 6);
}

// Workers started side by side on one machine share its address: together they keep within the
// exchange's allowance, meet no refusal and lose no series.
TEST_F(EndToEnd, WorkersSideBySideStayWithinTheExchangesLimits) {
  // The reference run and the workers all go through this one simulator and the same rate file, so
  // its refusal count at the end covers both.
  Simulator sim = simulator({"--rate-limits=on"});
  const Strings history = {"-candle-mode", "history", "-history-days", "1", "-intervals", "1m"};
  Outcome whole = vantrel(sim, history);
  ASSERT_EQ(whole.Done.Status, 0) << whole.Done.Stderr;
  std::multiset<std::string> want, got;
  for (const std::string& l : whole.Rows) want.insert(withoutRunAt(l));

  constexpr int workers = 3;
  // Sized before any thread starts: each thread writes only its own element, so no lock is needed
  // and nothing reallocates.
  std::vector<Finished> done(workers);
  std::vector<std::thread> running;
  for (int i = 0; i < workers; ++i) {
    Strings argv = {VANTREL_EXE,
                    "-base-url",
                    sim.origin(),
                    "-shard",
                    std::to_string(i),
                    "-shards",
                    std::to_string(workers),
                    "-rate-file",
                    dir_ / "rate",
                    "-out",
                    dir_ / ("rows-" + std::to_string(i) + ".jsonl")};
    argv.insert(argv.end(), history.begin(), history.end());
    // i and argv are captured by value because both change or end with the loop iteration while
    // the thread may still be running.
    running.emplace_back([&, i, argv] { done[i] = runProgram(argv, dir_.path()); });
  }
  // All threads are joined before the first ASSERT, which can return from the test; destroying a
  // joinable thread would terminate the process.
  for (std::thread& t : running) t.join();
  for (int i = 0; i < workers; ++i) {
    ASSERT_EQ(done[i].Status, 0) << done[i].Stderr;
    EXPECT_EQ(done[i].Stderr, "");
    for (const std::string& l : lines(readFile(dir_ / ("rows-" + std::to_string(i) + ".jsonl")))) {
      got.insert(withoutRunAt(l));
    }
  }
  EXPECT_EQ(got, want);
  // Equality alone would also hold if both sides had lost the same rows; 6 symbols with 16 rows
  // each pin the total at 96.
  EXPECT_EQ(want.size(), 6u * 16);
  const std::string stats = sim.stop();
  EXPECT_NE(stats.find(R"("rate_limited":0,)"), std::string::npos) << stats;
}

TEST_F(EndToEnd, SettingsReachTheSummary) {
  Simulator sim = simulator();
  Outcome r =
      vantrel(sim, {"-max-symbols", "1", "-intervals", "2h", "-strategies", "strategy2_baseline",
                    "-fee-bps", "1.23456", "-candle-mode", "History", "-history-days", "20"});
  ASSERT_EQ(r.Done.Status, 0) << r.Done.Stderr;
  simdjson::dom::element sum = parser_.parse(r.Done.Stdout);
  // The summary rounds the fee to four decimals, 1.23456 to 1.2346, and below it the mode given as
  // "History" comes back in lower case.
  EXPECT_EQ(double(sum["fee_bps"]), 1.2346);
  EXPECT_EQ(std::string_view(sum["candle_mode"]), "history");
  EXPECT_EQ(int64_t(sum["max_pages"]), 98);
  EXPECT_EQ(int64_t(sum["symbols"]), 1);
  EXPECT_EQ(int64_t(sum["combos"]), 8);
  ASSERT_EQ(r.Rows.size(), 8u);
  // Twenty days of 2h bars and the newest one more.
  EXPECT_EQ(int64_t(parser_.parse(r.Rows[0])["candles"]), 20 * 12 + 1);
}

TEST_F(EndToEnd, FailuresBecomeRowsAndTheRunGoesOn) {
  Simulator sim = simulator({"--fault-rate=1", "--faults=code"});
  Outcome r = vantrel(sim, {"-max-symbols", "1", "-intervals", "1m"});
  ASSERT_EQ(r.Done.Status, 0) << r.Done.Stderr;
  // A failed series leaves a single error row in place of one row per combination.
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(field(parser_, r.Rows[0], "error"),
            "okx code=50001 msg=Service temporarily unavailable");
  EXPECT_NE(r.Done.Stdout.find("\"failed\": 1,"), std::string::npos) << r.Done.Stdout;

  // 6 symbols at 2 intervals give 12 rows, with the row of the first run replaced. The simulator
  // still faults every request, yet the error names the mode, so the mode decides the outcome.
  Outcome mode = vantrel(sim, {"-candle-mode", "daily", "-intervals", "1m,5m"});
  ASSERT_EQ(mode.Done.Status, 0);
  ASSERT_EQ(mode.Rows.size(), 12u);
  for (const std::string& l : mode.Rows) {
    EXPECT_EQ(field(parser_, l, "error"), "unsupported candle mode: daily");
  }
}

TEST_F(EndToEnd, AFailedListingEndsTheRunAndTouchesNoFile) {
  Simulator sim = simulator({"--listing-fail=3"});
  // Opening the output for writing before the listing has succeeded would wipe this line, which
  // the last check looks for.
  writeFile(dir_ / "rows.jsonl", "earlier\n");
  Outcome r = vantrel(sim, {});
  EXPECT_EQ(r.Done.Status, 2);
  EXPECT_TRUE(r.Done.Stderr.starts_with("fetch instruments failed: http 503 ")) << r.Done.Stderr;
  EXPECT_EQ(r.Done.Stdout, "");
  EXPECT_EQ(r.Rows, Strings{"earlier"});
}

// SIGTERM while every candle request stalls (a pod being moved): the stalled transfer is cut
// and the run ends at once as interrupted, instead of after the request's 20 s time-out.
TEST_F(EndToEnd, SigtermCutsAStalledRequest) {
  Simulator sim = simulator({"--fault-rate=1", "--faults=stall", "--stall-ms=600000"});
  // The signal once the simulator has taken a candle request, whose body then stalls; job
  // control, so that the shell leaves the signals to the worker. took.txt: milliseconds from
  // signal to end.
  const std::string port = sim.origin().substr(sim.origin().rfind(':') + 1);
  // asked() reads the simulator's statistics through bash's /dev/tcp and succeeds once the candle
  // request count is not zero. The kill -0 test ends the loop if the worker dies early. $? is
  // saved right after wait, before another command overwrites it.
  const std::string script =
      "asked() { exec 3<>/dev/tcp/127.0.0.1/" + port +
      " && printf 'GET /__sim/stats HTTP/1.0\\r\\n\\r\\n' >&3 && "
      "grep -q '\"candle_requests\":[1-9]' <&3; } 2>/dev/null; "
      "set -m; \"$@\" >summary.json 2>err.txt & pid=$!; "
      "while kill -0 $pid 2>/dev/null && ! asked; do sleep 0.05; done; "
      "start=$(date +%s%N); kill -TERM $pid; wait $pid; status=$?; "
      "echo $(( ($(date +%s%N) - start) / 1000000 )) >took.txt; exit $status";
  // "stop" becomes $0 of the script, so "$@" starts with the program itself.
  const Finished f =
      runProgram({"/bin/bash", "-c", script, "stop", VANTREL_EXE, "-base-url", sim.origin(), "-out",
                  "rows.jsonl", "-intervals", "5m", "-rate-file", "rate"},
                 dir_.path());
  // 143 is 128 + 15, the shell's status for SIGTERM.
  EXPECT_EQ(f.Status, 143) << readFile(dir_ / "err.txt");
  EXPECT_TRUE(std::regex_match(readFile(dir_ / "err.txt"),
                               std::regex("vantrel: stopped by SIGTERM after symbols 0/\\d+, "
                                          "series 0/\\d+; the summary counts the series "
                                          "written\n")))
      << readFile(dir_ / "err.txt");
  EXPECT_EQ(readFile(dir_ / "rows.jsonl"), "");
  EXPECT_NE(readFile(dir_ / "summary.json").find("\"interrupted\": true"), std::string::npos);
  EXPECT_NE(readFile(dir_ / "rows.jsonl.run.json").find("\"state\":\"interrupted\""),
            std::string::npos);
  // About a second is expected; sitting out the time-out takes 20 s.
  EXPECT_LT(std::stoll("0" + readFile(dir_ / "took.txt")), 15'000);
}

TEST_F(EndToEnd, AFullDiskStillPrintsTheSummaryAndEndsWithStatusOne) {
  Simulator sim = simulator();
  // On Linux, each write to /dev/full fails with "No space left on device", which stands in for a
  // full disk.
  Finished f = runProgram({VANTREL_EXE, "-base-url", sim.origin(), "-out", "/dev/full",
                           "-max-symbols", "1", "-intervals", "5m"},
                          dir_.path());
  EXPECT_EQ(f.Status, 1) << f.Stderr;
  EXPECT_NE(f.Stderr.find("write /dev/full: No space left on device"), std::string::npos)
      << f.Stderr;
  EXPECT_NE(f.Stdout.find("\"combos\": 17,"), std::string::npos) << f.Stdout;
  // The closing brace in the pattern also fixes this field as the last of the summary.
  EXPECT_NE(f.Stdout.find("\"output_stopped_at\": 0\n}"), std::string::npos) << f.Stdout;
}

TEST_F(EndToEnd, RefusesTheSameFileTwice) {
  Simulator sim = simulator();
  // Run directly, since vantrel() sets its own -out. The two spellings differ as text, and neither
  // file exists yet when they must be recognised as the same.
  Finished f = runProgram(
      {VANTREL_EXE, "-base-url", sim.origin(), "-out", "same.jsonl", "-trades-out", "./same.jsonl"},
      dir_.path());
  EXPECT_EQ(f.Status, 2);
  EXPECT_EQ(f.Stderr, "-out and -trades-out name the same file: ./same.jsonl\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "same.jsonl"));
}

}  // namespace
}  // namespace vantrel
