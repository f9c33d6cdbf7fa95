// Reading inputs: rows and trades told apart by their members, summaries, bad lines named by
// file and line, -skip-bad, directories, standard input, and lines read twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "report/internal.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// Makes one line with the program's own encoder, so the reader is tested on the form the program
// writes. With the default runAt all rows belong to one run; another value puts the row in another
// run.
std::string row(std::string_view inst, std::string_view interval, double roi,
                std::string_view runAt = "2026-01-05T10:00:00Z") {
  Row r;
  r.Key.RunAt = runAt;
  r.Key.Host = "h";
  r.Key.Provider = "okx_public";
  r.Key.InstID = inst;
  r.Key.Interval = interval;
  r.Key.Strategy = "strategy1_baseline";
  r.Key.Threshold = 0.3;
  r.Candles = 300;
  r.Metrics.Trades = 1;
  r.Metrics.RealizedROI = roi;
  return encodeRow(r).value() + "\n";
}

// The key has the same run, strategy and threshold as row() gives, so a trade and a 5m row with
// the same instrument describe one series. Trades of one series differ by entryIndex.
std::string trade(std::string_view inst, int64_t entryIndex, double roi) {
  Trade t;
  SeriesKey k;
  k.RunAt = "2026-01-05T10:00:00Z";
  k.Host = "h";
  k.Provider = "okx_public";
  k.InstID = inst;
  k.Interval = "5m";
  k.Strategy = "strategy1_baseline";
  k.Threshold = 0.3;
  t.Side = Side::Long;
  t.EntryIndex = entryIndex;
  t.RealizedROI = roi;
  t.ExitReason = ExitReason::TpFull;
  return encodeTrade(k, t).value() + "\n";
}

TEST(ReadInputs, TellsRowsTradesAndSummariesApart) {
  Inputs in;
  const std::string mixed = row("A-USDT-SWAP", "5m", 1.5) + trade("A-USDT-SWAP", 40, 1.5) +
                            row("B-USDT-SWAP", "5m", -2) + trade("B-USDT-SWAP", 41, -2);
  ASSERT_TRUE(readText(in, "mixed.jsonl", mixed, false));
  // A summary is one object spread over several lines, so it cannot be read line by line as rows
  // and trades are.
  ASSERT_TRUE(readText(in, "summary.json",
                       "{\n  \"run_at\": \"2026-01-05T10:00:00Z\",\n  \"host\": \"h\",\n  "
                       "\"shard\": 1,\n  \"shards\": 3,\n  \"combos\": 2\n}\n",
                       false));
  ASSERT_EQ(in.Rows.size(), 2u);
  ASSERT_EQ(in.Trades.size(), 2u);
  ASSERT_EQ(in.Summaries.size(), 1u);
  EXPECT_EQ(in.Runs.size(), 1u);  // the same (run_at, host) everywhere
  // Rows and trades do not show their texts directly; these are looked up through Texts.
  EXPECT_EQ(in.Texts[in.Rows[1].InstID], "B-USDT-SWAP");
  EXPECT_EQ(in.Rows[1].Metrics.RealizedROI, -2);
  EXPECT_EQ(in.where(in.Rows[1].Origin), "mixed.jsonl:3");
  EXPECT_EQ(in.Texts[in.Trades[0].ExitReason], "tp_full");
  EXPECT_EQ(in.where(in.Trades[1].Origin), "mixed.jsonl:4");
  EXPECT_EQ(in.Summaries[0].Summary.Shards, 3);
  // The summary must get the same run as the rows though it comes from another file, because
  // run_at and host agree.
  EXPECT_EQ(in.Summaries[0].Run, in.Rows[0].Run);
  EXPECT_TRUE(in.Warnings.empty());
}

// A sweep's standard output: one summary a cost pair, one after another, each read as its own
// and named by the line it starts on.
TEST(ReadInputs, SummariesOneAfterAnother) {
  // Each text made here is seven lines long, which the line numbers expected below rest on.
  const auto summary = [](const std::string& output, const std::string& fee) {
    return "{\n  \"run_at\": \"2026-01-05T10:00:00Z\",\n  \"host\": \"h\",\n  \"combos\": 2,\n  "
           "\"fee_bps\": " +
           fee + ",\n  \"output\": \"" + output + "\"\n}\n";
  };
  Inputs in;
  ASSERT_TRUE(readText(in, "summary.json",
                       summary("rows.fee0-slip0.jsonl", "0") +
                           summary("rows.fee5-slip0.jsonl", "5") + "\n" +
                           summary("rows.fee7-slip0.jsonl", "7"),
                       false));
  ASSERT_EQ(in.Summaries.size(), 3u);
  EXPECT_EQ(in.Summaries[1].Summary.Output, "rows.fee5-slip0.jsonl");
  EXPECT_EQ(in.Summaries[2].Summary.FeeBps, 7);
  EXPECT_EQ(in.where(in.Summaries[1].Origin), "summary.json:8");
  EXPECT_EQ(in.where(in.Summaries[2].Origin), "summary.json:16");
  // A bad one is named where it starts.
  Inputs bad;
  const Result<void> r =
      readText(bad, "s.json", summary("a.jsonl", "0") + "{\n  \"combos\": x\n}\n", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message.starts_with("s.json:8: ")) << r.error().Message;
}

// The first bad line stops reading, named by file and line; a last line without its line feed
// is fine when it parses and "truncated" when it does not (and no manifest says its run is
// still going).
TEST(ReadInputs, BadLinesAreNamedByFileAndLine) {
  const std::string good = row("A-USDT-SWAP", "5m", 1);
  struct Case {
    std::string Text;
    std::string Want;  // "" when the text reads without error
  };
  // The third and fourth texts both lack the last line feed. Cutting at 40 characters breaks the
  // JSON, while dropping only the final character leaves a whole object, which must be read
  // without complaint. An empty text is no error either.
  const Case cases[] = {
      {good + "{\"host\":\"h\"}\n" + good,
       R"(r.jsonl:2: neither a result row nor a trade line: no "metrics", "side" or "exit_reason")"},
      {good + "\n" + good, "r.jsonl:2: empty line"},
      {good + good.substr(0, 40),
       "r.jsonl:2: truncated last line (no line feed at the end): not valid JSON: JSON document "
       "ended early in the middle of an object or array."},
      {good + good.substr(0, good.size() - 1), ""},
      {"garbage\n", "r.jsonl:1: not a JSON object"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Inputs in;
    Result<void> r = readText(in, "r.jsonl", c.Text, false);
    // An error from readText is kept as it is. Otherwise the runs are resolved first, because
    // whether a cut last line is an error depends on its run, and only then does settleCutLines
    // decide.
    if (r) {
      resolveRuns(in);
      r = settleCutLines(in, false);
    }
    if (c.Want.empty()) {
      EXPECT_TRUE(r) << r.error().Message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message, c.Want);
    }
  }
  Inputs in;
  std::istringstream none;
  // A path that does not exist is an error with the system's own wording and no line number.
  const Result<void> missing = readPath(in, "/nonexistent/results.jsonl", none, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "/nonexistent/results.jsonl: No such file or directory");
}

// With the last argument true a bad line becomes a warning and reading goes on, so rows after it
// still arrive.
TEST(ReadInputs, SkipBadWarnsPerLineAndKeepsTheRest) {
  Inputs in;
  const std::string text = row("A-USDT-SWAP", "5m", 1) + "{\"metrics\":7}\n" +
                           row("B-USDT-SWAP", "5m", 2) + "[]\n" + row("C-USDT-SWAP", "5m", 3);
  ASSERT_TRUE(readText(in, "r.jsonl", text, true));
  std::istringstream none;
  // A file that cannot be opened is also only a warning here, and the call still succeeds.
  ASSERT_TRUE(readPath(in, "/nonexistent/t.jsonl", none, true));
  EXPECT_EQ(in.Rows.size(), 3u);
  // Warnings stay in reading order, across files too.
  EXPECT_EQ(in.Warnings,
            (Strings{R"(r.jsonl:2: "metrics" is not an object)", "r.jsonl:4: not a JSON object",
                     "/nonexistent/t.jsonl: No such file or directory"}));
}

TEST(ReadInputs, DirectoriesGiveTheirJsonlFilesByName) {
  TempDir dir;
  // Written before a.jsonl, so a result in order of creation would show.
  writeFile(dir / "b.jsonl", row("B-USDT-SWAP", "5m", 2));
  writeFile(dir / "a.jsonl", row("A-USDT-SWAP", "5m", 1) + trade("A-USDT-SWAP", 40, 1));
  writeFile(dir / "notes.txt", "not read\n");
  // A directory whose name ends like a data file must be neither opened as one nor searched for
  // files, so the row for C must not turn up.
  std::filesystem::create_directory(dir / "sub.jsonl");
  writeFile(dir / "sub.jsonl" / "c.jsonl", row("C-USDT-SWAP", "5m", 3));
  Inputs in;
  std::istringstream none;
  ASSERT_TRUE(readPath(in, dir.path().string(), none, false));
  EXPECT_EQ(in.Files, (Strings{(dir / "a.jsonl").string(), (dir / "b.jsonl").string()}));
  ASSERT_EQ(in.Rows.size(), 2u);
  EXPECT_EQ(in.Texts[in.Rows[0].InstID], "A-USDT-SWAP");
  EXPECT_EQ(in.Trades.size(), 1u);

  TempDir empty;
  Inputs none2;
  const Result<void> r = readPath(none2, empty.path().string(), none, false);
  ASSERT_FALSE(r);
  // A directory with nothing to read is an error, since an empty report could hide a mistyped
  // path.
  EXPECT_EQ(r.error().Message, empty.path().string() + ": no *.jsonl file in the directory");
}

TEST(ReadInputs, DashIsStandardInput) {
  Inputs in;
  // An empty object is valid JSON but has none of the members that tell a row from a trade. The
  // message names the source "stdin", not the dash.
  std::istringstream stdinText(row("A-USDT-SWAP", "5m", 1) + "{}\n");
  const Result<void> r = readPath(in, "-", stdinText, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message,
      R"(stdin:2: neither a result row nor a trade line: no "metrics", "side" or "exit_reason")");
}

// A file named twice gives every line twice; a different line under the key of an earlier one
// of the same run is a conflict. The first in reading order is the error; -skip-bad keeps the
// first of each key.
TEST(ReadInputs, RepeatedKeysOfOneRunAreDuplicatesOrConflicts) {
  const std::string rows = row("A-USDT-SWAP", "5m", 1) + row("B-USDT-SWAP", "5m", 2);
  const std::string trades = trade("A-USDT-SWAP", 40, 1) + trade("A-USDT-SWAP", 52, 3);
  {
    Inputs in;
    ASSERT_TRUE(readText(in, "r.jsonl", rows, false));
    // The same name and text again, so the message names r.jsonl:1 on both sides.
    ASSERT_TRUE(readText(in, "r.jsonl", rows, false));
    const Result<void> r = removeDuplicates(in, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "r.jsonl:1: duplicate of r.jsonl:1 (read twice)");
  }
  {
    Inputs in;
    ASSERT_TRUE(readText(in, "r.jsonl", rows + trades, false));
    ASSERT_TRUE(readText(
        in, "again.jsonl",
        trade("A-USDT-SWAP", 52, 3) + row("B-USDT-SWAP", "5m", 2.5) + trade("A-USDT-SWAP", 40, -1),
        false));
    ASSERT_TRUE(readText(in, "other-run.jsonl", row("A-USDT-SWAP", "5m", 1, "2026-01-06T10:00:00Z"),
                         false));
    const Result<void> r = removeDuplicates(in, false);
    ASSERT_FALSE(r);
    // The first repeat in reading order is a trade, so it is reported before the conflicting row
    // after it; rows are not all checked ahead of trades.
    EXPECT_EQ(r.error().Message, "again.jsonl:1: duplicate of r.jsonl:4 (read twice)");
    // Runs on the same inputs as the failed call, which must therefore leave all three repeats in
    // place for this one to find.
    ASSERT_TRUE(removeDuplicates(in, true));
    EXPECT_EQ(in.Warnings,
              (Strings{"again.jsonl:1: duplicate of r.jsonl:4 (read twice)",
                       "again.jsonl:2: conflicts with r.jsonl:2: the same combination of the "
                       "same run",
                       "again.jsonl:3: conflicts with r.jsonl:3: the same trade (entry index 40) "
                       "of the same run"}));
    ASSERT_EQ(in.Rows.size(), 3u);  // the other run's row is no repeat
    // The values that came first survive: 2 for B and 1 for trade 40, not the later 2.5 and -1.
    EXPECT_EQ(in.Rows[1].Metrics.RealizedROI, 2);
    ASSERT_EQ(in.Trades.size(), 2u);
    EXPECT_EQ(in.Trades[0].RealizedROI, 1);
  }
}

}  // namespace
}  // namespace vantrel
