// Keeping runs apart: runs sharing a combination are ranked apart unless -run or -latest
// chooses; shards of one run merge; runs started in one second are told apart by manifest or
// by file; each run's completeness; the counts of what was read and kept.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "report/internal.h"
#include "tests/support/process.h"
#include "tests/support/time_texts.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// The two run times are picked so that text order and time order disagree: this one is 10:00 UTC,
// half an hour after runB, yet it sorts first as a string. A selection that compared the texts
// would fail the order checks below.
constexpr std::string_view runA = "2026-01-05T10:00:00Z";
// Later as a text, earlier as a time: 09:30 UTC.
constexpr std::string_view runB = "2026-01-05T10:30:00+01:00";

// Interval, strategy and threshold are fixed, so two rows belong to the same combination exactly
// when their instruments match. The line feed is part of the record: a last line without one
// counts as truncated when a file is read.
std::string row(std::string_view runAt, std::string_view host, std::string_view inst) {
  Row r;
  r.Key.RunAt = runAt;
  r.Key.Host = host;
  r.Key.InstID = inst;
  r.Key.Interval = "5m";
  r.Key.Strategy = "strategy1_baseline";
  r.Key.Threshold = 0.3;
  return encodeRow(r).value() + "\n";
}

// The key repeats the one row() builds, field for field, so that a trade belongs to the
// combination of the row with the same run, host and instrument. If the two helpers drift apart,
// the trade checks no longer test what they mean to.
std::string trade(std::string_view runAt, std::string_view host, std::string_view inst) {
  Trade t;
  SeriesKey k;
  k.RunAt = runAt;
  k.Host = host;
  k.InstID = inst;
  k.Interval = "5m";
  k.Strategy = "strategy1_baseline";
  k.Threshold = 0.3;
  t.ExitReason = ExitReason::TpFull;
  return encodeTrade(k, t).value() + "\n";
}

// Run A has A and B, run B has A and C: A-USDT-SWAP is in both.
Inputs overlapping() {
  // EXPECT is used here instead of ASSERT because a fatal gtest assertion expands to a bare
  // return, which does not compile in a function that returns a value.
  Inputs in;
  EXPECT_TRUE(readText(in, "a.jsonl",
                       row(runA, "w", "A-USDT-SWAP") + row(runA, "w", "B-USDT-SWAP") +
                           trade(runA, "w", "A-USDT-SWAP"),
                       false));
  // The trades are written C before A, the reverse of the rows, so trade order in this file cannot
  // be mistaken for row order.
  EXPECT_TRUE(readText(in, "b.jsonl",
                       row(runB, "w", "A-USDT-SWAP") + row(runB, "w", "C-USDT-SWAP") +
                           trade(runB, "w", "C-USDT-SWAP") + trade(runB, "w", "A-USDT-SWAP"),
                       false));
  return in;
}

// Turns row indices into readable "instrument@run time" texts. A row holds an index into Texts for
// its instrument and an index into Runs for its run, whose RunAt is again an index into Texts. The
// order of the indices is kept, so comparing the result also checks the order within a group.
Strings instruments(const Inputs& in, const std::vector<uint32_t>& rows) {
  Strings out;
  for (const uint32_t i : rows) {
    out.push_back(in.Texts[in.Rows[i].InstID] + "@" + in.Texts[in.Runs[in.Rows[i].Run].RunAt]);
  }
  return out;
}

// The same two-step lookup as instruments(), but the indices point into Trades. Passing row
// indices here would name the wrong records without failing.
Strings tradeRuns(const Inputs& in, const std::vector<uint32_t>& trades) {
  Strings out;
  for (const uint32_t i : trades) {
    out.push_back(in.Texts[in.Trades[i].InstID] + "@" + in.Texts[in.Runs[in.Trades[i].Run].RunAt]);
  }
  return out;
}

TEST(SelectRuns, RunsSharingACombinationAreRankedApart) {
  const Inputs in = overlapping();
  const Result<Selection> sel = selectRuns(in, RunChoice{});
  ASSERT_TRUE(sel) << sel.error().Message;
  const std::vector<Group>& groups = sel.value().Groups;
  ASSERT_EQ(groups.size(), 2u);
  // Groups come in time order, so the 09:30 UTC run is group 0 although it was read second and its
  // text sorts last. The one shared instrument, A-USDT-SWAP, is enough to split the runs
  // completely: B and C are not pooled either.
  EXPECT_TRUE(groups[0].OneRun);
  EXPECT_EQ(in.runName(groups[0].Run), "2026-01-05T10:30:00+01:00 on w");
  EXPECT_EQ(instruments(in, groups[1].Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z"}));
}

TEST(SelectRuns, ShardsOfOneRunOrOfManyHostsMergeWhenTheyDoNotOverlap) {
  Inputs in;
  ASSERT_TRUE(readText(in, "0.jsonl", row(runA, "w0", "A-USDT-SWAP"), false));
  ASSERT_TRUE(readText(in, "1.jsonl", row(runA, "w1", "B-USDT-SWAP"), false));
  ASSERT_TRUE(readText(in, "2.jsonl", row(runA, "w1", "C-USDT-SWAP"), false));
  const Result<Selection> sel = selectRuns(in, RunChoice{});
  ASSERT_TRUE(sel) << sel.error().Message;
  // Three files make two runs, since 1.jsonl and 2.jsonl share both run time and host. The two
  // runs have no combination in common, so they form one group of three rows, and OneRun is false
  // because that group spans w0 and w1.
  EXPECT_EQ(sel.value().Runs.size(), 2u);
  ASSERT_EQ(sel.value().Groups.size(), 1u);
  EXPECT_FALSE(sel.value().Groups[0].OneRun);
  EXPECT_EQ(sel.value().Groups[0].Rows.size(), 3u);
}

TEST(SelectRuns, RunTakesOnlyTheNamedRuns) {
  const Inputs in = overlapping();
  RunChoice choice;
  choice.RunAts = {std::string(runA)};
  const Result<Selection> sel = selectRuns(in, choice);
  ASSERT_TRUE(sel) << sel.error().Message;
  ASSERT_EQ(sel.value().Groups.size(), 1u);
  const Group& g = sel.value().Groups[0];
  EXPECT_EQ(instruments(in, g.Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z"}));
  // Trades are filtered along with the rows: run B also has a trade for A-USDT-SWAP, and it must
  // not slip in through the shared instrument.
  EXPECT_EQ(tradeRuns(in, g.Trades), (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z"}));
  EXPECT_EQ(sel.value().Runs.size(), 1u);

  // One known and one unknown name together must fail as a whole, not fall back to the known run.
  // The message lists the runs that were read in time order, so run B stands first.
  choice.RunAts = {std::string(runA), "2026-01-07T00:00:00Z"};
  const Result<Selection> unknown = selectRuns(in, choice);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message,
            "-run 2026-01-07T00:00:00Z: no run has this run_at or run id; the runs read are:\n"
            "  2026-01-05T10:30:00+01:00 on w\n"
            "  2026-01-05T10:00:00Z on w");
}

// By time, not by text: 10:30+01:00 is before 10:00Z. Trades follow their combination's run.
TEST(SelectRuns, LatestTakesEachCombinationFromItsLatestRun) {
  // Not const, unlike in the neighbouring tests, because a third file is read into the same inputs
  // further down to create the tie.
  Inputs in = overlapping();
  RunChoice choice;
  choice.Latest = true;
  const Result<Selection> sel = selectRuns(in, choice);
  ASSERT_TRUE(sel) << sel.error().Message;
  const Group& g = sel.value().Groups[0];
  // Only A-USDT-SWAP is contested, and 10:00 UTC beats 09:30 UTC. C exists in run B alone and is
  // kept from there, so one group can hold rows of different runs.
  EXPECT_EQ(instruments(in, g.Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z",
                     "C-USDT-SWAP@2026-01-05T10:30:00+01:00"}));
  EXPECT_EQ(tradeRuns(in, g.Trades),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "C-USDT-SWAP@2026-01-05T10:30:00+01:00"}));

  // Another host at the same instant: -latest cannot choose.
  ASSERT_TRUE(readText(in, "c.jsonl", row("2026-01-05T11:00:00+01:00", "v", "A-USDT-SWAP"), false));
  // 11:00+01:00 is the same instant as 10:00Z, so runs on w and v tie for A-USDT-SWAP and the
  // selection fails. Run B also has that combination, but at 09:30 UTC it is not part of the tie
  // and the message leaves it out.
  const Result<Selection> tie = selectRuns(in, choice);
  ASSERT_FALSE(tie);
  EXPECT_EQ(tie.error().Message,
            "1 combination appears in runs of the same or an unreadable run time, for example "
            "A-USDT-SWAP 5m strategy1_baseline 0.3; the runs:\n"
            "  2026-01-05T10:00:00Z on w (first read from a.jsonl:1)\n"
            "  2026-01-05T11:00:00+01:00 on v (first read from c.jsonl:1)\n"
            "choose with -run RUN_AT, or leave out -latest to rank them apart");
}

TEST(SelectRuns, ByRunRanksEveryRunApartInTimeOrder) {
  const Inputs in = overlapping();
  RunChoice choice;
  // The groups equal those of the default choice on these inputs, because the overlap already
  // splits them; here the split is asked for explicitly.
  choice.ByRun = true;
  const Result<Selection> sel = selectRuns(in, choice);
  ASSERT_TRUE(sel) << sel.error().Message;
  const std::vector<Group>& groups = sel.value().Groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].OneRun);
  EXPECT_EQ(in.runName(groups[0].Run), "2026-01-05T10:30:00+01:00 on w");
  EXPECT_EQ(instruments(in, groups[0].Rows), (Strings{"A-USDT-SWAP@2026-01-05T10:30:00+01:00",
                                                      "C-USDT-SWAP@2026-01-05T10:30:00+01:00"}));
  // Both trades of run B stay with it, including the one for the instrument it shares with run A,
  // which keeps its single trade in the next group.
  EXPECT_EQ(groups[0].Trades.size(), 2u);
  EXPECT_EQ(instruments(in, groups[1].Rows),
            (Strings{"A-USDT-SWAP@2026-01-05T10:00:00Z", "B-USDT-SWAP@2026-01-05T10:00:00Z"}));
  EXPECT_EQ(groups[1].Trades.size(), 1u);
}

// Run times and windows are read back with the shared reader, leniently: every form it takes
// reads alike, and a record from an older program may hold a time before 1970 or a finer fraction.
TEST(RecordTimes, ReadAsEveryProgramReadsThemAndOlderFormsToo) {
  for (const TimeTextCase& c : timeTextCases) {
    SCOPED_TRACE(c.In);
    const Result<int64_t> strict = parseTimeText(c.In);
    const Result<int64_t> lenient = parseTimeText(c.In, TimeReading::Lenient);
    // The strict reader has to agree with the shared table on each case. Where it accepts a text,
    // the lenient reader must give the same value, so leniency can add accepted forms but never
    // change a reading.
    ASSERT_EQ(static_cast<bool>(strict), c.accepted());
    if (strict) {
      ASSERT_TRUE(lenient);
      EXPECT_EQ(lenient.value(), strict.value());
    } else {
      // These two reasons for refusal are the ones leniency lifts. A text the table refuses for
      // another reason must be refused by the lenient reader as well. The comparison is by the
      // exact wording in the table, so rewording a reason there means changing it here.
      const bool older = c.Want == "before 1970" || c.Want == "finer than a millisecond";
      EXPECT_EQ(static_cast<bool>(lenient), older) << strict.error().Message;
    }
  }
  struct Case {
    std::string_view Text;
    int64_t Millis;
  };
  // Milliseconds since 1970, rounded down and not towards zero. 23:59:59.9999 lies 0.1 ms before
  // the epoch and gives -1, not 0. In the last case 11:00+01:00 is 10:00 UTC and the 0.9 ms are
  // cut, leaving 1767607200000; the case before it is the same second with .123456789 cut to 123
  // ms.
  const Case older[] = {
      {"1969-12-31T23:59:59Z", -1000},
      {"1969-12-31T23:59:59.9999Z", -1},  // cut towards the earlier millisecond
      {"1900-01-01", -2208988800000},
      {"2026-01-05T10:00:00.123456789Z", 1767607200123},
      {"2026-01-05t11:00:00.0009+01:00", 1767607200000},
  };
  for (const Case& c : older) {
    SCOPED_TRACE(c.Text);
    const Result<int64_t> t = parseTimeText(c.Text, TimeReading::Lenient);
    ASSERT_TRUE(t) << t.error().Message;
    EXPECT_EQ(t.value(), c.Millis);
  }
}

// What one run of the tool leaves behind: its exit status and the full text of both output
// streams, kept apart so that a test can require one of them to be empty.
struct Outcome {
  int Status;
  std::string Stdout, Stderr;
};

// Runs the report inside the test process with string streams in place of the real ones and an
// empty standard input. The arguments start with the first real one; no program name goes in
// front.
Outcome runTool(const Strings& args) {
  std::istringstream in;
  std::ostringstream out, err;
  const int status = runReport(args, ReportIO{&in, &out, &err});
  return {status, out.str(), err.str()};
}

constexpr std::string_view sweepAt = "2026-05-01T12:00:00Z";

// One run of a cost sweep at fee bps: two instruments at two thresholds, one trade each
// (0.1 % of margin per bps), its result file r<fee>.jsonl and trade file t<fee>.jsonl.
void writeSweepRun(const std::filesystem::path& dir, int fee) {
  std::string rows, trades;
  for (const char* inst : {"A-USDT-SWAP", "B-USDT-SWAP"}) {
    // Two instruments at two thresholds give four rows and four trade lines. The manifest's
    // "combos" and "trades" and the default count in summary() state the same four, so a change to
    // these loops has to be made there too, or finished runs turn into interrupted ones.
    for (const double th : {0.1, 0.3}) {
      Row r;
      // The key is the same whatever the fee, so the records of two sweep runs cannot be told
      // apart by run time, host or combination. What separates them must come from a manifest, a
      // summary or the file they stand in.
      r.Key = SeriesKey{std::string(sweepAt), "lab", "okx_public", inst, "5m",
                        "strategy1_baseline", th};
      r.Candles = 300;
      // Fees of 0, 5 and 10 bps give 4, 3.5 and 3, so each of these runs wins its single trade.
      // The win branch below would turn to a loss from 40 bps on.
      const double roi = 4 - 0.1 * fee;
      r.Metrics.Trades = 1;
      r.Metrics.Wins = roi > 0 ? 1 : 0;
      r.Metrics.Losses = 1 - r.Metrics.Wins;
      r.Metrics.WinRate = static_cast<double>(r.Metrics.Wins);
      r.Metrics.RealizedROI = roi;
      rows += encodeRow(r).value() + "\n";
      Trade t;
      t.Side = Side::Long;
      t.EntryIndex = 40;
      t.EntryTime = 1000;
      t.ExitTime = 2000;
      t.RealizedROI = roi;
      t.ExitReason = ExitReason::TpFull;
      trades += encodeTrade(r.Key, t).value() + "\n";
    }
  }
  writeFile(dir / ("r" + std::to_string(fee) + ".jsonl"), rows);
  writeFile(dir / ("t" + std::to_string(fee) + ".jsonl"), trades);
}

// Builds the manifest as one line of JSON that ends in a closing brace and a line feed;
// stoppedManifest() relies on exactly those last two characters. The output paths include the
// directory, and the run id differs by fee while run time and host do not.
std::string manifest(const std::filesystem::path& dir, int fee, std::string_view state) {
  const std::string f = std::to_string(fee);
  return R"({"run_id":"sweep-)" + f + R"(","run_at":")" + std::string(sweepAt) +
         R"(","host":"lab","state":")" + std::string(state) + R"(","output":")" +
         (dir / ("r" + f + ".jsonl")).string() + R"(","trades_output":")" +
         (dir / ("t" + f + ".jsonl")).string() +
         R"(","candle_mode":"history","history_days":30,"page_limit":300,"max_pages":0,)"
         R"("min_candles":80,"from":"2025-05-01T00:00:00Z","to":"2025-06-01T00:00:00Z",)"
         R"("fee_bps":)" +
         f +
         R"(,"slippage_bps":0,"intervals":["5m"],"strategies":["strategy1_baseline"],)"
         R"("offline":true,"store":"candles.db","shard":0,"shards":1,"symbols":2,)"
         R"("combos":4,"failed":0,"trades":4})"
         "\n";
}

// Unlike the manifest, the summary names its result file without a directory and has no "from" and
// no run id. The "interrupted" key is written only when it is true. Passing a smaller combos makes
// the summary claim fewer rows than the result file holds.
std::string summary(int fee, bool interrupted, int64_t combos = 4) {
  const std::string f = std::to_string(fee);
  return "{\n  \"run_at\": \"" + std::string(sweepAt) +
         "\",\n  \"host\": \"lab\",\n  \"candle_mode\": \"history\",\n  \"history_days\": "
         "30,\n  \"combos\": " +
         std::to_string(combos) + ",\n  \"fee_bps\": " + f + ",\n  \"output\": \"r" + f +
         ".jsonl\"" + (interrupted ? ",\n  \"interrupted\": true" : "") + "\n}\n";
}

// What -json says of each run, and the runs of each ranking row.
struct RunView {
  // These four hold raw JSON, not decoded values: a string keeps its quotes, a flag reads true or
  // false, and an unknown value reads null. That lets a test tell an unknown fee from a fee of 0.
  std::string Label, Complete, Fee, From;
  int64_t TradesRead = 0;
  bool operator==(const RunView&) const = default;
};

// Returns a copy that owns its characters, so the text can outlive the parser the element came
// from.
std::string raw(simdjson::dom::element e) { return std::string(simdjson::minify(e)); }

std::vector<RunView> runsOf(const std::string& json, Strings* rankingRuns = nullptr) {
  // The elements read below point into memory owned by this parser, so it must live until their
  // text has been copied out. JSON that does not parse, or a missing field, throws and fails the
  // calling test.
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parser.parse(json);
  std::vector<RunView> out;
  for (const simdjson::dom::element r : doc["runs"].get_array()) {
    out.push_back(RunView{raw(r["label"]), raw(r["complete"]), raw(r["fee_bps"]), raw(r["from"]),
                          r["trades_read"].get_int64()});
  }
  if (rankingRuns != nullptr) {
    for (const simdjson::dom::element row : doc["ranking"].get_array()) {
      // Each entry is the row's list of positions in the "runs" array, such as "[0,1]" for a row
      // merged from the first two runs. Entries are appended in ranking order, so callers that
      // don't care about rank sort them.
      rankingRuns->push_back(raw(row["runs"]));
    }
  }
  return out;
}

// Three runs of one second on one host with different fees: told apart by their manifests, by
// their summaries, or by their files alone, and each ranked on its own.
TEST(RunsOfOneSecond, ACostSweepMergesAsThreeRuns) {
  struct Case {
    std::string Name;
    bool Manifests, Summaries;
    std::vector<RunView> Want;
  };
  const std::string from = "\"2025-05-01T00:00:00Z\"";
  // The runs are expected in text order of their labels, hence r0, r10, r5. Each must be credited
  // with exactly the four lines of its own trade file, even when no manifest says which trade file
  // goes with which result file; fee and completeness are then null.
  const Case cases[] = {
      {"manifests",
       true,
       false,
       {{"\"r0.jsonl\"", "true", "0", from, 4},
        {"\"r10.jsonl\"", "true", "10", from, 4},
        {"\"r5.jsonl\"", "true", "5", from, 4}}},
      {"summaries",
       false,
       true,
       {{"\"r0.jsonl\"", "true", "0", "null", 4},
        {"\"r10.jsonl\"", "true", "10", "null", 4},
        {"\"r5.jsonl\"", "true", "5", "null", 4}}},
      {"files only",
       false,
       false,
       {{"\"r0.jsonl\"", "null", "null", "null", 4},
        {"\"r10.jsonl\"", "null", "null", "null", 4},
        {"\"r5.jsonl\"", "null", "null", "null", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    for (const int fee : {0, 5, 10}) {
      writeSweepRun(dir.path(), fee);
      const std::string f = std::to_string(fee);
      if (c.Manifests)
        writeFile(dir / ("r" + f + ".jsonl.run.json"), manifest(dir.path(), fee, "complete"));
      if (c.Summaries) writeFile(dir / ("summary-" + f + ".json"), summary(fee, false));
    }
    const Outcome o = runTool({dir.path().string(), "-json"});
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    Strings rankingRuns;
    EXPECT_EQ(runsOf(o.Stdout, &rankingRuns), c.Want) << o.Stdout;
    // One ranking row per (strategy, threshold, interval) and run.
    std::sort(rankingRuns.begin(), rankingRuns.end());
    // One strategy, one interval and two thresholds make two ranking rows per run, six for three
    // runs. A list such as "[0,1]" here would mean that results at different fees had been pooled.
    EXPECT_EQ(rankingRuns, (Strings{"[0]", "[0]", "[1]", "[1]", "[2]", "[2]"}));
  }
}

// The result files named alone still find their manifests beside them.
TEST(RunsOfOneSecond, ManifestsBesideNamedFilesAreRead) {
  TempDir dir;
  for (const int fee : {0, 5}) {
    writeSweepRun(dir.path(), fee);
    writeFile(dir / ("r" + std::to_string(fee) + ".jsonl.run.json"),
              manifest(dir.path(), fee, "complete"));
  }
  // t0.jsonl is deliberately not named. Run 0 therefore has no trade lines read although its
  // manifest counts four, and it must still be reported complete: a trade file that was not given
  // is not the same as one that fell short.
  const Outcome o = runTool({(dir / "r0.jsonl").string(), (dir / "r5.jsonl").string(),
                             (dir / "t5.jsonl").string(), "-json"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(runsOf(o.Stdout),
            (std::vector<RunView>{{"\"r0.jsonl\"", "true", "0", "\"2025-05-01T00:00:00Z\"", 0},
                                  {"\"r5.jsonl\"", "true", "5", "\"2025-05-01T00:00:00Z\"", 4}}));
}

// Two shards of one run merge, unless one booked funding and the other did not: a manifest's
// "funding" (absent in older manifests: off) is a setting like the fee.
TEST(RunsOfOneSecond, FundedAndUnfundedRunsAreRankedApart) {
  // The funding argument is spliced in as raw JSON with its own leading comma, so an empty text
  // leaves the key out altogether. That is how a manifest without the key is imitated.
  const auto shardManifest = [](const std::filesystem::path& out, std::string_view host, int shard,
                                std::string_view funding) {
    return R"({"run_id":")" + std::string(host) + R"(","run_at":")" + std::string(sweepAt) +
           R"(","host":")" + std::string(host) + R"(","state":"complete","output":")" +
           out.string() +
           R"(","candle_mode":"recent","history_days":30,"page_limit":300,"max_pages":0,)"
           R"("min_candles":80,"fee_bps":0,"slippage_bps":0,"intervals":["5m"],)"
           R"("strategies":["strategy1_baseline"],"offline":false)" +
           std::string(funding) + ",\"shard\":" + std::to_string(shard) +
           R"(,"shards":2,"symbols":1,"combos":1,"failed":0,"trades":0})"
           "\n";
  };
  struct Case {
    std::string_view FundingA, FundingB;
    Strings Want;  // the runs of each ranking row
    std::string_view Settings;
  };
  // A missing key and an explicit false count as the same setting and merge; true against missing
  // splits. True on both sides merges again, which shows that the split comes from the difference
  // and not from funding itself. Whether Settings is empty decides if the outputs must mention
  // funding.
  const Case cases[] = {
      {"", "", {"[0,1]"}, ""},
      {",\"funding\":false", "", {"[0,1]"}, ""},
      {",\"funding\":true", "", {"[0]", "[1]"}, ", funding"},
      {",\"funding\":true", ",\"funding\":true", {"[0,1]"}, ", funding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.FundingA) + " / " + std::string(c.FundingB));
    TempDir dir;
    // Different hosts and different instruments, so nothing but the funding setting can keep these
    // two shards from merging.
    writeFile(dir / "a.jsonl", row(sweepAt, "w0", "A-USDT-SWAP"));
    writeFile(dir / "b.jsonl", row(sweepAt, "w1", "B-USDT-SWAP"));
    writeFile(dir / "a.jsonl.run.json", shardManifest(dir / "a.jsonl", "w0", 0, c.FundingA));
    writeFile(dir / "b.jsonl.run.json", shardManifest(dir / "b.jsonl", "w1", 1, c.FundingB));
    const Outcome json = runTool({dir.path().string(), "-json"});
    ASSERT_EQ(json.Status, 0) << json.Stderr;
    Strings rankingRuns;
    runsOf(json.Stdout, &rankingRuns);
    std::sort(rankingRuns.begin(), rankingRuns.end());
    EXPECT_EQ(rankingRuns, c.Want) << json.Stdout;
    EXPECT_EQ(json.Stdout.find("\"funding\":true") != std::string::npos, !c.Settings.empty());
    const Outcome text = runTool({dir.path().string()});
    ASSERT_EQ(text.Status, 0) << text.Stderr;
    // The candle settings may be worded in either way before the funding note; finding one of the
    // two is enough, and neither may appear for an unfunded pair.
    EXPECT_EQ(text.Stdout.find("last 30 days, funding") != std::string::npos ||
                  text.Stdout.find("newest page, funding") != std::string::npos,
              !c.Settings.empty())
        << text.Stdout;
  }
}

// Without manifests, a summary with funding_roi_pct tells a funded run.
TEST(RunsOfOneSecond, SummariesWithFundingTellAFundedRun) {
  const auto shardSummary = [](std::string_view host, std::string_view out,
                               std::string_view funding) {
    return "{\n  \"run_at\": \"" + std::string(sweepAt) + "\",\n  \"host\": \"" +
           std::string(host) +
           "\",\n  \"candle_mode\": \"recent\",\n  \"history_days\": 30,\n  \"combos\": 1" +
           std::string(funding) + ",\n  \"realized_roi_pct\": 0,\n  \"output\": \"" +
           std::string(out) + "\"\n}\n";
  };
  for (const bool funded : {false, true}) {
    SCOPED_TRACE(funded);
    TempDir dir;
    writeFile(dir / "a.jsonl", row(sweepAt, "w0", "A-USDT-SWAP"));
    writeFile(dir / "b.jsonl", row(sweepAt, "w1", "B-USDT-SWAP"));
    // Only the first shard ever gets the key, so the funded case is a funded run beside an
    // unfunded one and must give two ranking rows. Without the key both summaries describe the
    // same settings and the shards merge into one.
    writeFile(dir / "summary-a.json",
              shardSummary("w0", "a.jsonl", funded ? ",\n  \"funding_roi_pct\": -1.5" : ""));
    writeFile(dir / "summary-b.json", shardSummary("w1", "b.jsonl", ""));
    const Outcome json = runTool({dir.path().string(), "-json"});
    ASSERT_EQ(json.Status, 0) << json.Stderr;
    Strings rankingRuns;
    runsOf(json.Stdout, &rankingRuns);
    std::sort(rankingRuns.begin(), rankingRuns.end());
    const Strings want = funded ? Strings{"[0]", "[1]"} : Strings{"[0,1]"};
    EXPECT_EQ(rankingRuns, want) << json.Stdout;
  }
}

// The file without its last line, or with the last line cut to its first 40 bytes.
void dropLastLine(const std::filesystem::path& file, bool cut = false) {
  std::string text = readFile(file);
  // The search starts before the final line feed, so it finds the one that ends the line before.
  // For "a\nbb\n", five bytes, it starts at 3, finds 1 and gives 2, and resizing to 2 keeps "a\n".
  // In a file of one line nothing is found and adding 1 to npos wraps to 0, the start of the file.
  // The text must end in a line feed.
  const size_t last = text.rfind('\n', text.size() - 2) + 1;
  // A cut line keeps 40 bytes and loses its line feed, which is what marks it as truncated. The
  // last line must be longer than 40 bytes, or resize would pad it with zero bytes.
  text.resize(cut ? last + 40 : last);
  writeFile(file, text);
}

// The manifest of a run that stopped writing its result file at `lines`.
std::string stoppedManifest(const std::filesystem::path& dir, int lines) {
  std::string m = manifest(dir, 5, "failed");
  // Two characters from the end is just before the closing brace, so the new key lands inside the
  // object and the line feed stays last.
  m.insert(m.size() - 2, ",\"output_stopped_at\":" + std::to_string(lines));
  return m;
}

// Complete, interrupted or unknown, from the manifest, the summary (which outranks the
// manifest), a file that stopped taking lines, or rows and trade lines beyond or short of what
// was counted; the header says which.
TEST(RunState, InterruptedRunsAreReportedIncomplete) {
  using Edit = void (*)(const std::filesystem::path&);
  struct Case {
    // Manifest and Summary are whole file contents, and an empty one means that the file is not
    // written. Complete is raw JSON as in RunView. Line is the start of the run's header line,
    // without its indent.
    std::string Name, Manifest, Summary, Complete, Line;
    Edit Files = nullptr;
  };
  TempDir dir;
  // Edit is a plain function pointer, so these lambdas cannot capture the directory and take it as
  // an argument instead.
  const Edit lastRowLost = [](const std::filesystem::path& d) { dropLastLine(d / "r5.jsonl"); };
  const Case cases[] = {
      {"rows short of a complete manifest", manifest(dir.path(), 5, "complete"), "", "false",
       "2026-05-01T12:00:00Z on lab: interrupted (3 rows read, the run counted 4); fee 5 bps",
       lastRowLost},
      {"trade lines short of a complete manifest", manifest(dir.path(), 5, "complete"), "", "false",
       "2026-05-01T12:00:00Z on lab: interrupted (3 trade lines read, the run counted 4); fee 5 "
       "bps",
       [](const std::filesystem::path& d) { dropLastLine(d / "t5.jsonl"); }},
      {"rows short of a summary", "", summary(5, false), "false",
       "2026-05-01T12:00:00Z on lab: interrupted (3 rows read, the run counted 4); fee 5 bps",
       lastRowLost},
      {"a summary marked beside a complete manifest", manifest(dir.path(), 5, "complete"),
       summary(5, true), "false",
       "2026-05-01T12:00:00Z on lab: interrupted (its summary says interrupted); fee 5 bps"},
      {"a file that stopped taking lines", stoppedManifest(dir.path(), 3), "", "false",
       "2026-05-01T12:00:00Z on lab: interrupted (r5.jsonl stopped taking lines at 3); fee 5 bps",
       lastRowLost},
      {"a cut last line of a running run", manifest(dir.path(), 5, "running"), "", "false",
       "2026-05-01T12:00:00Z on lab: interrupted (its manifest says \"running\": ended before "
       "finishing, or still going; its last line in " +
           (dir / "r5.jsonl").string() + ":4 was cut); fee 5 bps",
       [](const std::filesystem::path& d) { dropLastLine(d / "r5.jsonl", true); }},
      {"manifest complete", manifest(dir.path(), 5, "complete"), "", "true",
       "2026-05-01T12:00:00Z on lab: complete; fee 5 bps"},
      {"manifest interrupted", manifest(dir.path(), 5, "interrupted"), "", "false",
       "2026-05-01T12:00:00Z on lab: interrupted (stopped by a signal); fee 5 bps"},
      {"manifest running", manifest(dir.path(), 5, "running"), "", "false",
       "2026-05-01T12:00:00Z on lab: interrupted (its manifest says \"running\": ended before "
       "finishing, or still going); fee 5 bps"},
      {"summary marked", "", summary(5, true), "false",
       "2026-05-01T12:00:00Z on lab: interrupted (its summary says interrupted); fee 5 bps"},
      {"rows beyond the summary", "", summary(5, false, 3), "false",
       "2026-05-01T12:00:00Z on lab: interrupted (4 rows read, the run counted 3); fee 5 bps"},
      {"summary unmarked", "", summary(5, false), "true",
       "2026-05-01T12:00:00Z on lab: complete; fee 5 bps"},
      {"nothing", "", "", "null",
       "2026-05-01T12:00:00Z on lab: completeness unknown (no summary or manifest read); "
       "settings not recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from an empty directory, so no manifest or summary of an earlier case can
    // affect it. The path itself must stay the same, because the manifests and expected lines in
    // the table were built from it before the loop.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    writeSweepRun(dir.path(), 5);
    if (c.Files != nullptr) c.Files(dir.path());
    if (!c.Manifest.empty()) writeFile(dir / "r5.jsonl.run.json", c.Manifest);
    if (!c.Summary.empty()) writeFile(dir / "summary.json", c.Summary);
    const Outcome json = runTool({dir.path().string(), "-json"});
    ASSERT_EQ(json.Status, 0) << json.Stderr;
    const std::vector<RunView> runs = runsOf(json.Stdout);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Complete, c.Complete);
    const Outcome text = runTool({dir.path().string(), "-html", (dir / "page.html").string()});
    ASSERT_EQ(text.Status, 0) << text.Stderr;
    // The line break and indent tie the match to the start of a header line. The end is left open,
    // since some lines carry on after the expected text.
    EXPECT_NE(text.Stdout.find("\n  " + c.Line), std::string::npos) << text.Stdout;
    const std::string page = readFile(dir / "page.html");
    std::filesystem::remove(dir / "page.html");
    // The page must carry a note for a run of unknown completeness as well as for an interrupted
    // one.
    if (c.Complete != "true") {
      EXPECT_NE(page.find("<p class=\"note\">2026-05-01T12:00:00Z on lab: "), std::string::npos);
    }
  }
}

// A cut last line is where a killed run got to when its manifest still says "running", and the
// report says so; after a run that finished it is bad input. A file named alone finds the
// manifest beside it too.
TEST(RunState, ACutLastLineEndsARunningRunOnly) {
  TempDir dir;
  writeSweepRun(dir.path(), 5);
  // The cut is in the trade file, while the manifest sits beside the result file and names the
  // trade file in its "trades_output". The report has to connect the two to know that this run was
  // still going.
  dropLastLine(dir / "t5.jsonl", true);
  const std::string cut = (dir / "t5.jsonl").string() + ":4";
  for (const Strings& inputs :
       {Strings{dir.path().string()},
        Strings{(dir / "r5.jsonl").string(), (dir / "t5.jsonl").string()}}) {
    SCOPED_TRACE(inputs[0]);
    writeFile(dir / "r5.jsonl.run.json", manifest(dir.path(), 5, "running"));
    const Outcome running = runTool(inputs);
    ASSERT_EQ(running.Status, 0) << running.Stderr;
    // The whole of standard error is compared, so the cut line must give exactly one warning and
    // nothing else, while the run itself succeeds.
    EXPECT_EQ(running.Stderr, "vantrel-report: " + cut +
                                  ": a cut last line, taken as the end of the run "
                                  "2026-05-01T12:00:00Z on lab, whose manifest says \"running\" "
                                  "(killed, or still going)\n");
    EXPECT_NE(running.Stdout.find("its last line in " + cut + " was cut"), std::string::npos)
        << running.Stdout;

    // The data files are untouched; only the manifest's state changes from running to complete.
    // The same cut line now ends the tool with status 2 and without any report on standard output.
    writeFile(dir / "r5.jsonl.run.json", manifest(dir.path(), 5, "complete"));
    const Outcome complete = runTool(inputs);
    EXPECT_EQ(complete.Status, 2);
    EXPECT_EQ(complete.Stdout, "");
    EXPECT_NE(complete.Stderr.find(cut + ": truncated last line (no line feed at the end)"),
              std::string::npos)
        << complete.Stderr;
  }
}

// -latest drops the older run: the header still counts what was read, and the page does not
// claim that no trades were read.
TEST(RunState, HeaderCountsWhatWasReadAndWhatWasKept) {
  TempDir dir;
  writeSweepRun(dir.path(), 5);
  std::string later = readFile(dir / "r5.jsonl");
  // Moves each run time in the copy one hour on. The replacement has the same nine characters in
  // length and no longer matches, so searching again from the same position moves forward and the
  // loop ends.
  for (std::size_t at = later.find("12:00:00Z"); at != std::string::npos;
       at = later.find("12:00:00Z", at)) {
    later.replace(at, 9, "13:00:00Z");
  }
  writeFile(dir / "later.jsonl", later);
  // The later run repeats all four combinations, so -latest keeps nothing of the 12:00 run. The
  // trade lines belong to that older run alone, which is why 8 rows and 4 trade lines read become
  // 4 rows and 0 trade lines kept.
  const Outcome o = runTool({dir.path().string(), "-latest", "-html", (dir / "p.html").string()});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  // The text up to the first blank line is the whole header. It is compared exactly, so a dropped
  // run must still be listed, with the reason it is missing from the report.
  EXPECT_EQ(o.Stdout.substr(0, o.Stdout.find("\n\n")),
            "read 2 runs from 3 files (8 rows, 4 trade lines); kept 1 run (4 rows, 0 trade lines)\n"
            "  2026-05-01T12:00:00Z on lab: completeness unknown (no summary or manifest read); "
            "settings not recorded (no manifest or summary read); not in the report (its records "
            "were dropped)\n"
            "  2026-05-01T13:00:00Z on lab: completeness unknown (no summary or manifest read); "
            "settings not recorded (no manifest or summary read)");
  const std::string page = readFile(dir / "p.html");
  EXPECT_NE(page.find("read: 2 runs from 3 files, 8 rows, 4 trade lines; kept: 1 run, 4 rows, 0 "
                      "trade lines"),
            std::string::npos);
  // With trades read but none kept, the page has to say that they are not in this section; the
  // wording for inputs without trade lines would be untrue here and must not appear.
  EXPECT_NE(page.find("none of the 4 trade lines read is in this section"), std::string::npos);
  EXPECT_EQ(page.find("no trade lines read"), std::string::npos);
  EXPECT_NE(page.find("<td>0 of 4</td><td class=\"t\">no (dropped)</td>"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
