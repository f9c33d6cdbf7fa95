// vantrel-report as a whole: options, exit status, nothing written on failure, -skip-bad, and a
// page that is either complete or not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "report/internal.h"
#include "store/store.h"
#include "tests/support/process.h"
#include "tests/support/time_texts.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Runs the whole command in-process through runReport, with string streams in place of the
// standard ones, and compares the exit status, both outputs and the files left on disk with exact
// expectations. runTool turns one call into an Outcome, and afterHeader cuts off what a run says
// about its inputs, so that runs over different files can be compared by their tables. The tests
// share nothing but the sample data under fixtures, which they only read; pages and altered inputs
// go into a TempDir of the test.
const std::string fixtures = std::string(VANTREL_TEST_DATA) + "/report";

struct Outcome {
  int Status;
  std::string Stdout, Stderr;
};

// ReportIO holds pointers to the three streams, so they have to live until runReport returns; the
// texts are then copied into the Outcome.
Outcome runTool(const Strings& args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  const int status = runReport(args, ReportIO{&in, &out, &err});
  return {status, out.str(), err.str()};
}

// The text output after its header (what was read, one line per run).
std::string afterHeader(const std::string& text) {
  // The header ends at the first blank line, and + 2 steps over both line feeds: "read 3\n\nrun
  // A\n" has them at 6 and 7 and gives "run A\n". A text without a blank line comes back whole.
  const std::size_t at = text.find("\n\n");
  return at == std::string::npos ? text : text.substr(at + 2);
}

TEST(ReportCommand, BadOptionsEndWithStatus2) {
  struct Case {
    Strings Args;
    std::string Want;
  };
  const Case cases[] = {
      {{"-top", "x", "a.jsonl"}, "invalid value \"x\" for -top: a whole number from 0 up"},
      {{"-top=-1", "a.jsonl"}, "invalid value \"-1\" for -top: a whole number from 0 up"},
      {{"-sort", "roi", "a.jsonl"},
       "option -sort: unknown column roi (one of strategy, threshold, interval, series, trades, "
       "win_rate, mean_roi, median_roi, total_roi, mean_max_dd, positive_share, sharpe, sortino, "
       "max_drawdown_time, profit_factor, expectancy, exposure, mean_hold_bars, "
       "mean_hold_seconds, psr, dsr)"},
      {{"-split", "2026-13-01", "a.jsonl"},
       "invalid value \"2026-13-01\" for -split: a date (2026-01-05) or an RFC 3339 time"},
      {{"a.jsonl", "-html"}, "option -html needs a value"},
      {{"-html=", "a.jsonl"}, "option -html needs a file name"},
      {{"-latest=1", "a.jsonl"}, "option -latest takes no value"},
      {{"-latest", "-by-run", "a.jsonl"}, "-latest and -by-run exclude each other"},
      {{"-colour", "a.jsonl"}, "unknown option -colour"},
      {{"-top", "3"},
       "no input: name result files, trade files, directories, or - for standard "
       "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    const Outcome o = runTool(c.Args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stderr, "vantrel-report: " + c.Want + "\nrun vantrel-report -h for help\n");
    EXPECT_EQ(o.Stdout, "");
  }
  const Outcome help = runTool({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Stdout, reportUsage());
  EXPECT_EQ(help.Stdout.rfind("Usage: vantrel-report [options] INPUT...\n", 0), 0u);
}

// -split reads times by the rule of every program.
TEST(ReportCommand, SplitTakesTheTimesEveryProgramTakes) {
  const std::string rows = fixtures + "/results-0.jsonl";
  for (const TimeTextCase& c : timeTextCases) {
    SCOPED_TRACE(c.In);
    const std::string in(c.In);
    const Outcome o = runTool({"-split", in, rows});
    const std::string refused = "vantrel-report: invalid value \"" + in +
                                "\" for -split: a date (2026-01-05) or an RFC 3339 time\n";
    EXPECT_EQ(o.Stderr.starts_with(refused), !c.accepted()) << o.Stderr;
    EXPECT_EQ(o.Status == 2, !c.accepted());
  }
}

TEST(ReportCommand, OptionsMayFollowTheInputsAndDashReadsStandardInput) {
  const std::string rows = readFile(fixtures + "/results-0.jsonl");
  // Options stand between two inputs, one with its value as the next argument and one with "=".
  // The 16 rows come from standard input; the trade file after "--" adds no result rows to that
  // number.
  const Outcome o =
      runTool({"-", "-top", "1", "--sort=mean_roi", "--", fixtures + "/trades-0.jsonl"}, rows);
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stderr, "");
  EXPECT_EQ(afterHeader(o.Stdout).rfind(
                "16 result rows in 8 combinations of strategy, threshold and interval, "
                "ranked by mean_roi, highest first; the first 1\n",
                0),
            0u);
}

// A bad line stops everything: status 2, the place on standard error, no table, no page.
// With -skip-bad the line is named in a warning and the rest goes on.
TEST(ReportCommand, BadInputWritesNothingUnlessSkipped) {
  TempDir dir;
  const std::string good = readFile(fixtures + "/results-0.jsonl");
  const std::string bad = dir / "bad.jsonl";
  writeFile(bad, good.substr(0, good.find('\n') + 1) + "{\"metrics\":{}\n" +
                     good.substr(good.find('\n') + 1));
  const std::string page = dir / "page.html";

  const Outcome o = runTool({bad, "-html", page});
  EXPECT_EQ(o.Status, 2);
  EXPECT_EQ(o.Stderr, "vantrel-report: " + bad +
                          ":2: not valid JSON: The JSON document has an improper structure: "
                          "missing or superfluous commas, braces, missing keys, etc.\n");
  EXPECT_EQ(o.Stdout, "");
  EXPECT_FALSE(fs::exists(page));
  EXPECT_FALSE(fs::exists(page + ".tmp"));

  // The readable directory comes first, so good input has already been read when the missing file
  // fails; still no page may appear.
  const Outcome missing = runTool({fixtures, dir / "missing.jsonl", "-html", page});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_EQ(missing.Stderr, "vantrel-report: " + (dir / "missing.jsonl").string() +
                                ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(page));

  // The same file is reached by name and through its directory. Both ways give the same path text,
  // so the message names one place twice.
  const Outcome twice = runTool({fixtures + "/results-0.jsonl", fixtures});
  EXPECT_EQ(twice.Status, 2);
  EXPECT_EQ(twice.Stderr, "vantrel-report: " + fixtures + "/results-0.jsonl:1: duplicate of " +
                              fixtures + "/results-0.jsonl:1 (read twice)\n");

  // Both faults from above in one run: each becomes a warning, in the order of the inputs, and the
  // status is 0.
  const Outcome skipped = runTool({bad, dir / "missing.jsonl", "-skip-bad", "-html", page});
  EXPECT_EQ(skipped.Status, 0);
  EXPECT_EQ(skipped.Stderr, "vantrel-report: skipped " + bad +
                                ":2: not valid JSON: The JSON document has an improper "
                                "structure: missing or superfluous commas, braces, missing keys, "
                                "etc.\nvantrel-report: skipped " +
                                (dir / "missing.jsonl").string() + ": No such file or directory\n");
  // Without its bad line the file holds the rows of results-0.jsonl, so the tables have to be
  // equal; the headers are cut off because the inputs differ.
  EXPECT_EQ(afterHeader(skipped.Stdout),
            afterHeader(runTool({fixtures + "/results-0.jsonl"}).Stdout));
  EXPECT_TRUE(fs::exists(page));
}

// A rerun of shard 0 shares its combinations: ranked apart by default, or chosen from.
TEST(ReportCommand, RunsSharingCombinationsAreRankedApartUnlessChosen) {
  TempDir dir;
  std::string rerun = readFile(fixtures + "/results-0.jsonl");
  // The new time is as long as the old one and does not match the search text, so looking again
  // from the same position moves on and the loop ends. With the host and combinations unchanged,
  // only the run time makes this another run.
  for (std::size_t at = rerun.find("10:00:00Z"); at != std::string::npos;
       at = rerun.find("10:00:00Z", at)) {
    rerun.replace(at, 9, "12:00:00Z");
  }
  writeFile(dir / "rerun.jsonl", rerun);
  const Strings inputs = {fixtures, dir / "rerun.jsonl"};

  Outcome o = runTool(inputs);
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  // Shards 0 and 1 merge (same settings, no combination in common); the rerun stands apart.
  EXPECT_NE(
      o.Stdout.find(
          "\n2 runs: 2026-01-05T10:00:00Z on worker-a, 2026-01-05T10:00:00Z "
          "on worker-b\nfee 0 bps, slippage 0 bps, recent candles, newest page\n32 result rows"),
      std::string::npos)
      << o.Stdout;
  EXPECT_NE(o.Stdout.find("\nrun 2026-01-05T12:00:00Z on worker-a\nsettings not recorded (no "
                          "manifest or summary read)\n16 result rows"),
            std::string::npos);

  Strings args = inputs;
  // Picking the rerun by its time has to give the ranking that its file gives when read alone,
  // with no trace of the other runs.
  args.insert(args.end(), {"-run", "2026-01-05T12:00:00Z"});
  o = runTool(args);
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(afterHeader(o.Stdout), afterHeader(runTool({dir / "rerun.jsonl"}).Stdout));

  args = inputs;
  // Of the 48 rows read, 16 combinations are there twice; taking those from the newer run leaves
  // 16 + 16 = 32.
  args.push_back("-latest");
  o = runTool(args);
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  // shard 1, and shard 0 from the rerun
  EXPECT_EQ(afterHeader(o.Stdout).rfind("32 result rows", 0), 0u) << o.Stdout;

  args = inputs;
  // Even the two shards that merge by default get a heading each.
  args.push_back("-by-run");
  o = runTool(args);
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_NE(o.Stdout.find("run 2026-01-05T10:00:00Z on worker-a\n"), std::string::npos);
  EXPECT_NE(o.Stdout.find("run 2026-01-05T10:00:00Z on worker-b\n"), std::string::npos);
  EXPECT_NE(o.Stdout.find("run 2026-01-05T12:00:00Z on worker-a\n"), std::string::npos);
}

// The page goes to a new file beside FILE and is renamed when complete: whatever fails, FILE is
// the old page or absent, never a part of one, and no temporary file is left behind. The
// temporary name cannot be guessed, and a link planted where one might be is never followed.
TEST(ReportCommand, PageIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  writeFile(dir / "file", "x");
  fs::create_directory(dir / "directory");
  writeFile(dir / "old.html", "the old page");
  struct Case {
    std::string Page;
    std::string Want;
  };
  const Case cases[] = {
      {dir / "missing" / "page.html",
       "open " + (dir / "missing" / "page.html").string() + ": No such file or directory"},
      {dir / "file" / "page.html",
       "open " + (dir / "file" / "page.html").string() + ": Not a directory"},
      {dir / "directory", "rename " + (dir / "directory").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Page);
    const Outcome o = runTool({fixtures, "-html", c.Page});
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stderr, "vantrel-report: " + c.Want + "\n");
    EXPECT_EQ(o.Stdout, "");
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir / "directory"));
  EXPECT_EQ(readFile(dir / "old.html"), "the old page");

  // A link at the name an older writer used leads nowhere now.
  writeFile(dir / "victim", "someone else's file");
  fs::create_symlink(dir / "victim", dir / "old.html.tmp");
  const Outcome o = runTool({fixtures, "-html", dir / "old.html"});
  EXPECT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(readFile(dir / "old.html").rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(readFile(dir / "victim"), "someone else's file");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("old.html.tmp.")) << name;
  }
  EXPECT_EQ(entries, 5u);  // file, directory, old.html, victim and the link
}

// One run's result file read under two names in its folder (a link to it, a hard link), or
// named with bytes that are not UTF-8 (its manifest carries U+FFFD for them), is one run with
// its manifest, as the file alone is; -latest takes it.
TEST(ReportCommand, AFileUnderTwoNamesOrANameNotUTF8IsOneRun) {
  TempDir dir;
  const std::string rows = readFile(fixtures + "/results-0.jsonl");
  const auto withManifest = [&](const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    writeFile(folder / name, rows);
    Manifest m;
    m.RunID = "0123456789abcdef0123456789abcdef";
    m.RunAt = "2026-01-05T10:00:00Z";
    m.Host = "worker-a";
    m.State = "complete";
    m.Output = (folder / name).string();
    m.Combos = 17;
    const Result<std::string> text = encodeManifest(m);
    ASSERT_TRUE(text) << text.error().Message;
    writeFile(folder / (name + ".run.json"), text.value() + "\n");
  };
  withManifest(dir / "alone", "r.jsonl");
  withManifest(dir / "linked", "r.jsonl");
  fs::create_symlink("r.jsonl", dir / "linked" / "a-latest.jsonl");
  fs::create_hard_link(dir / "linked" / "r.jsonl", dir / "linked" / "z-copy.jsonl");
  withManifest(dir / "bytes", "r\xff\xfe.jsonl");
  const Outcome alone = runTool({dir / "alone", "-json"});
  ASSERT_EQ(alone.Status, 0) << alone.Stderr;
  ASSERT_NE(alone.Stdout.find(R"("runs_read":1,)"), std::string::npos) << alone.Stdout;
  ASSERT_NE(alone.Stdout.find(R"("complete":true)"), std::string::npos) << alone.Stdout;
  for (const std::string folder : {"linked", "bytes"}) {
    SCOPED_TRACE(folder);
    for (const Strings& more : {Strings{}, Strings{"-latest"}}) {
      Strings args = {dir / folder, "-json"};
      args.insert(args.end(), more.begin(), more.end());
      const Outcome o = runTool(args);
      EXPECT_EQ(o.Status, 0) << o.Stderr;
      EXPECT_EQ(o.Stderr, "");
      EXPECT_NE(o.Stdout.find(R"("runs_read":1,)"), std::string::npos) << o.Stdout;
      EXPECT_NE(o.Stdout.find(R"("complete":true)"), std::string::npos) << o.Stdout;
      EXPECT_EQ(afterHeader(o.Stdout).substr(o.Stdout.find("\"ranking\"")),
                afterHeader(alone.Stdout).substr(alone.Stdout.find("\"ranking\"")));
    }
  }
  // Named alone, the file finds its manifest beside it.
  const Outcome named = runTool({dir / "bytes" / "r\xff\xfe.jsonl", "-json"});
  EXPECT_EQ(named.Status, 0) << named.Stderr;
  EXPECT_NE(named.Stdout.find(R"("complete":true)"), std::string::npos) << named.Stdout;
}

// The shard count in the summaries (or manifests) tells which shards a merge lacks: the table,
// the page and -json name each of them, and the status is 1 though everything is written.
TEST(ReportCommand, NamesTheShardsAMergeLacks) {
  struct Case {
    std::vector<int> Shards;  // which of the fixture's two shards are read
    int Count;                // the shard count their summaries give
    std::string Want;         // "" when none is missing
    std::string WantJSON;
  };
  const Case cases[] = {
      {{0, 1}, 2, "", ""},
      {{0},
       2,
       "incomplete: 1 of 2 shards missing, shard 1",
       R"("incomplete":[{"runs":[0],"shards":2,"missing":[1]}])"},
      {{1},
       2,
       "incomplete: 1 of 2 shards missing, shard 0",
       R"("incomplete":[{"runs":[0],"shards":2,"missing":[0]}])"},
      {{0, 1},
       4,
       "incomplete: 2 of 4 shards missing, shards 2, 3",
       R"("incomplete":[{"runs":[0,1],"shards":4,"missing":[2,3]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    TempDir dir;
    for (const int i : c.Shards) {
      const std::string n = std::to_string(i);
      for (const std::string& f : {"results-" + n + ".jsonl", "trades-" + n + ".jsonl"}) {
        fs::copy_file(fixtures + "/" + f, dir / f);
      }
      std::string summary = readFile(fixtures + "/summary-" + n + ".json");
      const std::string from = "\"shards\": 2,";
      summary.replace(summary.find(from), from.size(),
                      "\"shards\": " + std::to_string(c.Count) + ",");
      writeFile(dir / ("summary-" + n + ".json"), summary);
    }
    const Outcome text = runTool({dir.path(), "-html", dir / "page.html"});
    const Outcome json = runTool({dir.path(), "-json"});
    const std::string page = readFile(dir / "page.html");
    EXPECT_EQ(text.Stderr, "");
    if (c.Want.empty()) {
      EXPECT_EQ(text.Status, 0);
      EXPECT_EQ(json.Status, 0);
      EXPECT_EQ(text.Stdout.find("incomplete"), std::string::npos) << text.Stdout;
      EXPECT_EQ(json.Stdout.find("\"incomplete\""), std::string::npos);
      EXPECT_EQ(page.find("shards missing"), std::string::npos);
      continue;
    }
    EXPECT_EQ(text.Status, 1);
    EXPECT_EQ(json.Status, 1);
    EXPECT_NE(text.Stdout.find("\n" + c.Want + "\n"), std::string::npos) << text.Stdout;
    EXPECT_NE(json.Stdout.find(c.WantJSON), std::string::npos) << json.Stdout;
    EXPECT_NE(page.find("<strong>" + c.Want + "</strong>"), std::string::npos);
  }
}

// -store: per interval, the series with a result row held over the window, one margin each at
// the strategies' leverage. A 3-day window from 1 January; A at 5m gains 10 %, stands still over
// a day without candles and loses 10 %; B's first candle opens on day 2 and gains 25 %. C's row
// is a failure, so its candles count for nothing, and the store lacks A at 1h.
TEST(ReportCommand, BuyAndHoldFromTheStore) {
  constexpr int64_t jan1 = 1767225600000, minute = 60'000, day = 1440 * minute;
  TempDir dir;
  const std::string db = dir / "candles.db";
  {
    Result<std::unique_ptr<CandleStore>> store = CandleStore::open(db, false);
    ASSERT_TRUE(store) << store.error().Message;
    const auto save = [&](std::string_view inst, std::vector<Candle> candles) {
      CandlePage p;
      p.Candles = std::move(candles);
      p.Rows = p.Candles.size();
      store.value()->savePage(inst, "5m", p, std::nullopt, 300, true);
    };
    save("A", {{jan1 - 5 * minute, 100, 100, 100, 100, 1},
               {jan1 + 720 * minute, 100, 110, 100, 110, 1},
               {jan1 + 2 * day + 600 * minute, 110, 110, 99, 99, 1}});
    save("B", {{jan1 + day, 20, 25, 20, 25, 1}});
    save("C", {{jan1, 1, 9, 1, 9, 1}});
  }
  std::string rows;
  using Line = std::tuple<std::string, std::string, std::string>;
  for (const auto& [inst, interval, error] : std::vector<Line>{
           {"A", "5m", ""}, {"B", "5m", ""}, {"A", "1h", ""}, {"C", "5m", "no candles"}}) {
    Row r;
    r.Key.RunAt = "2026-01-05T10:00:00Z";
    r.Key.Host = "h";
    r.Key.InstID = inst;
    r.Key.Interval = interval;
    r.Error = error;
    if (r.Error.empty()) {
      r.Key.Strategy = "s1";
      r.Key.Threshold = 0.3;
    }
    rows += encodeRow(r).value() + "\n";
  }
  writeFile(dir / "r.jsonl", rows);
  writeFile(dir / "s.json",
            "{\n  \"run_at\": \"2026-01-05T10:00:00Z\",\n  \"host\": \"h\",\n  \"candle_mode\": "
            "\"history\",\n  \"history_days\": 30,\n  \"from\": \"2026-01-01T00:00:00Z\",\n  "
            "\"to\": \"2026-01-04T00:00:00Z\",\n  \"combos\": 3,\n  \"output\": \"r.jsonl\"\n}\n");
  const Strings inputs = {dir / "r.jsonl", dir / "s.json"};

  // The book: the mean of A's and B's returns times 5, summed day by day.
  const double a0 = 110.0 / 100 - 1, a2 = 99.0 / 110 - 1, b1 = 25.0 / 20 - 1;
  const double e0 = a0 / 2 * 5, e1 = e0 + b1 / 2 * 5, e2 = e1 + a2 / 2 * 5;
  const auto num = [](double x) { return encodeNumber(x).value(); };
  const std::string missing =
      "vantrel-report: 1 series is not in the store " + db + ", left out of buy and hold\n";

  const Outcome json = runTool({inputs[0], inputs[1], "-json", "-store", db});
  ASSERT_EQ(json.Status, 0) << json.Stderr;
  EXPECT_EQ(json.Stderr, missing);
  EXPECT_NE(json.Stdout.find(R"("buy_and_hold":[{"interval":"5m","series":2,"equity":[)" + num(e0) +
                             "," + num(e1) + "," + num(e2) + "],\"total\":" + num(e2) +
                             R"(},{"interval":"1h","series":0,"equity":[0,0,0],"total":0}])"),
            std::string::npos)
      << json.Stdout;

  const Outcome text = runTool({inputs[0], inputs[1], "-store", db, "-html", dir / "page.html"});
  ASSERT_EQ(text.Status, 0) << text.Stderr;
  EXPECT_EQ(text.Stderr, missing);
  EXPECT_NE(text.Stdout.find("\nbuy and hold 5m: total " + signedPercent(e2 * 100) +
                             " % over 2 series\nbuy and hold 1h: total +0.00 % over 0 series\n"),
            std::string::npos)
      << text.Stdout;
  EXPECT_EQ(signedPercent(e2 * 100), "+62.50");
  const std::string page = readFile(dir / "page.html");
  EXPECT_NE(page.find("</span>buy and hold 5m</td>"), std::string::npos);
  EXPECT_NE(page.find("</span>buy and hold 1h</td>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);

  // Without -store nothing of it; a store that cannot be opened ends it, its secret masked.
  const Outcome plain = runTool({inputs[0], inputs[1], "-json"});
  EXPECT_EQ(plain.Stdout.find("buy_and_hold"), std::string::npos);
  const Outcome none = runTool({inputs[0], inputs[1], "-store", dir / "none.db"});
  EXPECT_EQ(none.Stderr,
            "vantrel-report: store " + (dir / "none.db").string() + " does not exist\n");
  for (const std::string& bad :
       {(dir / "none.db").string(), std::string("postgresql://u:secret@127.0.0.1:1/db")}) {
    SCOPED_TRACE(bad);
    const Outcome o = runTool({inputs[0], inputs[1], "-store", bad});
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr.rfind("vantrel-report: ", 0), 0u) << o.Stderr;
    EXPECT_EQ(o.Stderr.find("secret"), std::string::npos) << o.Stderr;
  }
}

}  // namespace
}  // namespace vantrel
