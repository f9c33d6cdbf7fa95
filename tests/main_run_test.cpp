// Whole runs in-process against a scripted exchange on 127.0.0.1, in a temporary directory.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/core.h"
#include "main/run.h"
#include "tests/support/fixed_platform.h"
#include "tests/support/funding_source.h"
#include "tests/support/market.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Runs the whole program inside the test process against a small scripted exchange and checks the
// exit status, both output streams, the recorded pauses and the files left behind. A test builds
// an Exchange and usually a TempDir, passes options to runWith, and reads the results back through
// readRows, parseSummary or a byte comparison. runWith replaces clock, sleeping and streams, so
// times and texts are exact and no pause is really waited out. An Exchange keeps its request log
// across runs, so request counts in tests that run more than once are cumulative.
constexpr std::string_view listingBody = R"({"code":"0","msg":"","data":[
 {"instId":"ETH-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear","lever":"100","x":true},
 {"instId":"BTC-USD-SWAP","state":"live","settleCcy":"BTC","ctType":"inverse","n":1.5},
 {"instId":"BTC-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear","o":{"a":[1,null]}},
 {"instId":"XRP-USDT-SWAP","state":"suspend","settleCcy":"USDT","ctType":"linear"}]})";

// 300 rows, newest first, whatever the request's limit and cursor.
std::string candleBody(const std::string& bar) {
  // The query is built here from the bar alone, so a cursor or smaller limit in the real request
  // changes nothing: a second page repeats the first one's 300 rows.
  return Market::body(Market{300}.rows("bar=" + bar + "&limit=300"));
}

// A small exchange: the listing above, candles for every instrument, and per-instrument faults.
struct Exchange {
  // Looked up for any request that is not the listing, and by instrument only, so a fault hits all
  // intervals of that instrument. Fill it before the run starts.
  std::map<std::string, Reply> Faults;  // by instId
  // Of the four instruments listed, runs pick up just BTC-USDT-SWAP and ETH-USDT-SWAP: the inverse
  // contract and the suspended one are passed over. The odd extra fields check that unknown keys
  // do no harm. A test may replace the reply to make start-up fail.
  Reply Listing{200, std::string(listingBody)};
  // Declared last so that it is built after the two members its handler reads and destroyed before
  // them. The handler holds this, so an Exchange must stay where it was built.
  ScriptedServer Server{[this](const RecordedRequest& r) {
    // The listing is told apart by path and answered first, so an instrument's fault cannot reach
    // it.
    if (r.Path == "/api/v5/public/instruments") return Listing;
    const auto fault = Faults.find(queryValue(r.Query, "instId"));
    if (fault != Faults.end()) return fault->second;
    // No other path is distinguished: whatever is not the listing and has no fault gets candles,
    // with an empty bar if the query names none.
    return Reply{200, candleBody(queryValue(r.Query, "bar"))};
  }};
  // Gives the full targets in the order received, with the listing requests left out. Retries
  // count as well, and so do requests of earlier runs against the same Exchange.
  Strings candleTargets() const {
    Strings out;
    for (const RecordedRequest& r : Server.requests()) {
      if (r.Path != "/api/v5/public/instruments") out.push_back(r.Target);
    }
    return out;
  }
};

// What one run left in memory. Pauses holds the lengths the run asked to sleep, in order, in place
// of any real sleeping.
struct Outcome {
  int Status = 0;
  std::string Stdout, Stderr;
  std::vector<std::chrono::milliseconds> Pauses;
};

// Runs the program once with a fixed host name, start time and clock. Options given by the test
// come after the server's address, and setUp is applied last, so both can override what is
// prepared here.
Outcome runWith(const Exchange& ex, Strings args, bool terminal = false,
                const std::function<void(Platform&)>& setUp = nullptr) {
  std::ostringstream out, err;
  Outcome o;
  Platform p = fixedPlatform(out, err, "2026-12-15T19:16:21+01:00");
  // Every reading of the clock is ten seconds after the previous one.
  auto ticks = std::make_shared<int>(0);
  // The counter sits behind a shared_ptr so that copies of this function go on from one count. The
  // first reading is 0 s, the second 10 s, the third 20 s, which makes the elapsed times in the
  // progress texts exact.
  p.now = [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(10 * (*ticks)++));
  };
  p.StderrIsTerminal = terminal;
  // Holds a reference to the local outcome, which is sound because the platform is used only until
  // run returns.
  p.sleepFor = [&o](std::chrono::milliseconds d) { o.Pauses.push_back(d); };
  if (setUp) setUp(p);
  // Put in front so that a -base-url among the test's own arguments is read later than this one;
  // the case with an ftp address depends on it.
  args.insert(args.begin(), {"-base-url", ex.Server.base()});
  o.Status = run(args, p);
  o.Stdout = out.str();
  o.Stderr = err.str();
  return o;
}

// The fields of a result line that the tests compare. Error stays empty for a line without an
// error key.
struct RowView {
  std::string InstID, Interval, Strategy, Error;
  double Threshold = 0;
  int64_t Candles = 0, Trades = 0;
};

// Parses one JSON object per line. A missing key or a wrong type throws from simdjson and so fails
// the test, except for the error key, which may be absent.
std::vector<RowView> readRowsOf(const std::string& text) {
  std::vector<RowView> rows;
  simdjson::dom::parser parser;
  for (const std::string& line : lines(text)) {
    // The parser is reused, and a parsed element is valid only until the next parse, so the texts
    // below are copied into strings before the loop goes on.
    simdjson::dom::element e = parser.parse(line);
    RowView r;
    r.InstID = std::string(std::string_view(e["inst_id"]));
    r.Interval = std::string(std::string_view(e["interval"]));
    r.Strategy = std::string(std::string_view(e["strategy"]));
    r.Threshold = double(e["threshold"]);
    r.Candles = int64_t(e["candles"]);
    r.Trades = int64_t(e["metrics"]["trades"]);
    std::string_view error;
    // Asking through get returns a code where the conversions above would throw, because
    // successful rows carry no error key.
    if (e["error"].get(error) == simdjson::SUCCESS) r.Error = std::string(error);
    rows.push_back(r);
  }
  return rows;
}

std::vector<RowView> readRows(const std::filesystem::path& p) { return readRowsOf(readFile(p)); }

// The element points into the parser's memory, so the caller owns the parser and must not parse
// anything else with it while still reading the summary.
simdjson::dom::element parseSummary(simdjson::dom::parser& parser, const std::string& text) {
  return parser.parse(text);
}

// Walks the expected nesting of symbol, interval, strategy and threshold beside the rows written,
// so one row out of place shows up with its index.
TEST(Run, RowsComeBySymbolThenIntervalThenStrategyThenThreshold) {
  Exchange ex;
  TempDir dir;
  const auto out = dir / "rows.jsonl";
  const auto trades = dir / "trades.jsonl";
  Outcome o = runWith(ex, {"-intervals", "5m,1h", "-out", out, "-trades-out", trades});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stderr, "");

  // BTC sorts before ETH; 1h goes out as the exchange's 1H.
  EXPECT_EQ(ex.candleTargets(),
            (Strings{"/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=5m&limit=300",
                     "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1H&limit=300",
                     "/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=5m&limit=300",
                     "/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1H&limit=300"}));
  // One pause of 80 ms for each of the four series, two symbols by two intervals, the last one
  // included.
  EXPECT_EQ(o.Pauses, std::vector<std::chrono::milliseconds>(4, 80ms));

  const std::vector<RowView> rows = readRows(out);
  // A 5m series gives 8 baseline rows, 1 refined row and 8 rows of the second strategy, 17 in all.
  // A 1h series has no refined row, hence 16.
  ASSERT_EQ(rows.size(), 17u + 16u + 17u + 16u);
  // The built-in thresholds in the order the rows use them.
  const double th[] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};
  size_t k = 0;
  int64_t tradeSum = 0;
  for (const std::string symbol : {"BTC-USDT-SWAP", "ETH-USDT-SWAP"}) {
    // Intervals come in the order the option gave them, not by length or name.
    for (const std::string interval : {"5m", "1h"}) {
      for (const std::string strategy :
           {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
        for (const double t : th) {
          // The refined strategy runs at one threshold per interval: for 5m that is 0.25, and for
          // 1h there is none.
          if (strategy == "strategy1_refined" && !(interval == "5m" && t == 0.25)) continue;
          SCOPED_TRACE(testing::Message() << "row " << k);
          // Stops before reading past the end should the rows be fewer than the loops expect.
          ASSERT_LT(k, rows.size());
          EXPECT_EQ(rows[k].InstID, symbol);
          EXPECT_EQ(rows[k].Interval, interval);
          EXPECT_EQ(rows[k].Strategy, strategy);
          // Exact equality of doubles is meant: the number written must read back as the very same
          // value.
          EXPECT_EQ(rows[k].Threshold, t);
          EXPECT_EQ(rows[k].Candles, 300);
          EXPECT_EQ(rows[k].Error, "");
          tradeSum += rows[k].Trades;
          ++k;
        }
      }
    }
  }

  // Each combination's trade lines follow in row order and carry the combination's identity.
  simdjson::dom::parser parser;
  const Strings tradeLines = lines(readFile(trades));
  // The trades counted in the rows' metrics must equal the lines in the trade file, otherwise the
  // walk below would pair lines with the wrong rows.
  EXPECT_EQ(static_cast<int64_t>(tradeLines.size()), tradeSum);
  EXPECT_GT(tradeSum, 0);
  // Runs on across rows: a row with 3 trades takes the next 3 lines, and a row with none takes no
  // line.
  size_t t = 0;
  for (const RowView& r : rows) {
    for (int64_t n = 0; n < r.Trades; ++n, ++t) {
      simdjson::dom::element e = parser.parse(tradeLines[t]);
      EXPECT_EQ(std::string_view(e["run_at"]), "2026-12-15T19:16:21+01:00");
      EXPECT_EQ(std::string_view(e["host"]), "worker-7");
      EXPECT_EQ(std::string_view(e["provider"]), "okx_public");
      EXPECT_EQ(std::string_view(e["inst_id"]), r.InstID);
      EXPECT_EQ(std::string_view(e["interval"]), r.Interval);
      EXPECT_EQ(std::string_view(e["strategy"]), r.Strategy);
      EXPECT_EQ(double(e["threshold"]), r.Threshold);
    }
  }

  simdjson::dom::element sum = parseSummary(parser, o.Stdout);
  EXPECT_EQ(int64_t(sum["symbols"]), 2);
  // The sum of the row counts above, 17 + 16 + 17 + 16.
  EXPECT_EQ(int64_t(sum["combos"]), 66);
  EXPECT_EQ(int64_t(sum["failed"]), 0);
  EXPECT_EQ(int64_t(sum["trades"]), tradeSum);
  // A trade is either a win or a loss, so the two counts leave no third kind over.
  EXPECT_EQ(int64_t(sum["wins"]) + int64_t(sum["losses"]), tradeSum);
  EXPECT_EQ(std::string_view(sum["output"]), out.string());
  EXPECT_EQ(std::string_view(sum["candle_mode"]), "recent");
  EXPECT_TRUE(o.Stdout.ends_with("\n}\n"));
}

// The bytes of a whole run are pinned: any change to a figure, a key or the layout shows here.
// VANTREL_UPDATE_GOLDEN=1 rewrites the files after a deliberate change.
TEST(Run, OutputMatchesGoldenFilesByteForByte) {
  Exchange ex;
  TempDir dir;
  const auto rows = dir / "rows.jsonl";
  const auto trades = dir / "trades.jsonl";
  Outcome o = runWith(ex, {"-max-symbols", "1", "-intervals", "5m,1h", "-fee-bps", "5",
                           "-slippage-bps", "2", "-out", rows, "-trades-out", trades});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  std::string summary = o.Stdout;
  // The temporary directory differs from run to run, so its path is swapped for a fixed word
  // before comparing. If the path were not in the summary, replace would throw and fail the test.
  summary.replace(summary.find(rows.string()), rows.string().size(), "ROWS");
  const std::filesystem::path golden = std::filesystem::path(VANTREL_TEST_DATA) / "golden";
  const std::pair<std::string, std::string> files[] = {{"run_rows.jsonl", readFile(rows)},
                                                       {"run_trades.jsonl", readFile(trades)},
                                                       {"run_summary.json", summary}};
  for (const auto& [name, got] : files) {
    SCOPED_TRACE(name);
    // Writing happens before reading, so an updating run then compares the output with what it has
    // just stored.
    if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) writeFile(golden / name, got);
    const std::string want = readFile(golden / name);
    // Without this an empty golden file would agree with an empty output and the test would prove
    // nothing.
    ASSERT_FALSE(want.empty());
    // Comparing line by line first names the line that differs. The whole-text check after the
    // loop still catches what splitting hides, such as a missing final newline.
    const Strings gotLines = lines(got), wantLines = lines(want);
    ASSERT_EQ(gotLines.size(), wantLines.size());
    for (size_t i = 0; i < gotLines.size(); ++i)
      EXPECT_EQ(gotLines[i], wantLines[i]) << "line " << i;
    EXPECT_EQ(got, want);
  }
}

// Online runs replay one series at a time whatever -jobs says: same bytes, same pauses.
TEST(Run, JobsLeaveAnOnlineRunAsItIs) {
  const std::filesystem::path golden = std::filesystem::path(VANTREL_TEST_DATA) / "golden";
  // Zero and a negative count must be accepted just like 4.
  for (const char* jobs : {"4", "0", "-3"}) {
    SCOPED_TRACE(jobs);
    Exchange ex;
    TempDir dir;
    const auto rows = dir / "rows.jsonl";
    const auto trades = dir / "trades.jsonl";
    Outcome o =
        runWith(ex, {"-max-symbols", "1", "-intervals", "5m,1h", "-fee-bps", "5", "-slippage-bps",
                     "2", "-out", rows, "-trades-out", trades, "-jobs", jobs});
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    EXPECT_EQ(readFile(rows), readFile(golden / "run_rows.jsonl"));
    EXPECT_EQ(readFile(trades), readFile(golden / "run_trades.jsonl"));
    // One symbol by two intervals gives two series and so two pauses, which would differ if the
    // series' requests were spread over jobs.
    EXPECT_EQ(o.Pauses, std::vector<std::chrono::milliseconds>(2, 80ms));
  }
}

// Pins how a series that cannot be fetched is reported: the run goes on to the next symbol and
// still ends with status 0.
TEST(Run, AFailedSeriesBecomesOneFailureRowWithoutPause) {
  Exchange ex;
  // Both the HTTP status and the exchange's own code signal the error; the row's text is made from
  // the code and message in the body.
  ex.Faults["BTC-USDT-SWAP"] =
      Reply{400, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})"};
  TempDir dir;
  Outcome o = runWith(
      ex, {"-intervals", "1h", "-strategies", "strategy2_baseline", "-out", dir / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  // Three attempts with their pauses for BTC, then ETH's series and its 80 ms.
  EXPECT_EQ(o.Pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 1500ms, 80ms}));
  const Strings got = lines(readFile(dir / "r.jsonl"));
  // One failure row for BTC, then the 8 thresholds of the one strategy for ETH.
  ASSERT_EQ(got.size(), 1u + 8u);
  // A failure row keeps the full shape of a result line, with an empty strategy, threshold 0 and
  // zero metrics, so that readers need no second format.
  EXPECT_EQ(got[0],
            R"({"run_at":"2026-12-15T19:16:21+01:00","host":"worker-7","provider":"okx_public",)"
            R"("inst_id":"BTC-USDT-SWAP","interval":"1h","strategy":"","threshold":0,"candles":0,)"
            R"("metrics":{"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
            R"("max_drawdown_pct":0},"error":"okx code=51001 msg=Instrument ID does not exist"})");
  simdjson::dom::parser parser;
  simdjson::dom::element sum = parseSummary(parser, o.Stdout);
  EXPECT_EQ(int64_t(sum["failed"]), 1);
  // Failed series are counted apart: combos covers only the 8 rows that hold results.
  EXPECT_EQ(int64_t(sum["combos"]), 8);
}

// Milliseconds in an hour, the unit of the market's and the settlements' times.
constexpr int64_t hourMs = 3'600'000;
// The newest 1h candle of the market, and the first settlement its 300-bar series can book.
constexpr int64_t newestHour = 1765000000000 / hourMs * hourMs;
// The 300 hourly bars open from newestHour - 299 h up to newestHour. A settlement can be booked
// from the second bar's open on, hence 298 and not 299.
constexpr int64_t firstNeeded = newestHour - 298 * hourMs;

// Hourly settlements over the whole market, paid now by longs, now by shorts.
FundingHistory marketFunding() {
  // The span reaches 102 hours before the first settlement needed and 10 hours past the newest
  // candle, so coverage is never what limits a test that uses it unchanged.
  return regularFunding(newestHour - 400 * hourMs, newestHour + 10 * hourMs, hourMs, [](int64_t t) {
    // The hour number modulo 7, less 3, runs from -3 to 3, so rates run from -0.0015 to 0.0015 and
    // include 0. At newestHour, hour 490277, the remainder is 4 and the rate 0.0005.
    return static_cast<double>((t / hourMs) % 7 - 3) * 0.0005;
  });
}

// Reads a figure that may be left out of a line; a missing key counts as 0 here instead of
// throwing.
double numberOr0(simdjson::dom::element e, const char* key) {
  double v = 0;
  return e[key].get(v) == simdjson::SUCCESS ? v : 0;
}

// Every trade nets gross - cost + funding; every row books the rounded sum of its trades'
// funding, in closing order, and the summary the rounded sum of the rows'.
TEST(Run, FundingIsBookedPerTradeRowAndSummaryAndMarksTheRun) {
  // Recomputes the funding from the trade lines upwards, through rows to summary, then repeats the
  // run without the option to show that funding leaves no trace.
  Exchange ex;
  HeldFunding funding;
  for (const char* inst : {"BTC-USDT-SWAP", "ETH-USDT-SWAP"})
    funding.Held.emplace(inst, marketFunding());
  TempDir dir;
  const auto out = dir / "r.jsonl", trades = dir / "t.jsonl";
  const Strings args = {"-intervals", "1h,5m", "-fee-bps", "5", "-out", out, "-trades-out", trades};
  Strings funded = args;
  funded.push_back("-funding");
  // The platform only gets a pointer, so the source must outlive the run. The same object serves
  // both runs of this test.
  const Outcome o = runWith(ex, funded, false, [&](Platform& p) { p.Funding = &funding; });
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stderr, "");
  // One request a symbol, from the first settlement its earliest series can book.
  const std::vector<HeldFunding::Asked> asked = {{"BTC-USDT-SWAP", firstNeeded},
                                                 {"ETH-USDT-SWAP", firstNeeded}};
  // The 1h series reaches back further than the 5m one, so its first settlement decides the start
  // asked for, and one request covers both intervals.
  EXPECT_EQ(funding.asked(), asked);

  simdjson::dom::parser parser;
  // Keyed by instrument, interval, strategy and threshold joined into one text, built the same way
  // from trade lines and from rows.
  std::map<std::string, std::vector<double>> tradeFunding;  // by row, in closing order
  int64_t withFunding = 0;
  for (const std::string& line : lines(readFile(trades))) {
    simdjson::dom::element t = parser.parse(line);
    const double f = numberOr0(t, "funding_roi_pct");
    // Exact equality needs the same order of operations as here: gross minus cost, then plus
    // funding, and rounding only at the end.
    EXPECT_EQ(numberOr0(t, "realized_roi_pct"),
              round2(numberOr0(t, "gross_realized_roi_pct") - numberOr0(t, "cost_roi_pct") + f))
        << line;
    const std::string row = std::string(std::string_view(t["inst_id"])) + " " +
                            std::string(std::string_view(t["interval"])) + " " +
                            std::string(std::string_view(t["strategy"])) + " " +
                            std::to_string(double(t["threshold"]));
    tradeFunding[row].push_back(f);
    withFunding += f != 0 ? 1 : 0;
  }
  // Guards against a run in which hardly any trade crosses a settlement, where the sums below
  // would agree trivially.
  EXPECT_GT(withFunding, 10);
  double rowsTotal = 0;
  for (const std::string& line : lines(readFile(out))) {
    simdjson::dom::element r = parser.parse(line);
    const std::string row = std::string(std::string_view(r["inst_id"])) + " " +
                            std::string(std::string_view(r["interval"])) + " " +
                            std::string(std::string_view(r["strategy"])) + " " +
                            std::to_string(double(r["threshold"]));
    double sum = 0;
    // Added in closing order because floating-point sums depend on the order; another order could
    // round differently. A row without trades finds an empty list and sums to 0.
    for (const double f : tradeFunding[row]) sum = sum + f;
    const double rowFunding = numberOr0(r["metrics"], "funding_roi_pct");
    EXPECT_EQ(rowFunding, round2(sum)) << line;
    // Adds the already rounded row figures, since the summary is defined over those and not over
    // the raw trades.
    rowsTotal += rowFunding;
  }
  EXPECT_EQ(numberOr0(parseSummary(parser, o.Stdout), "funding_roi_pct"), round2(rowsTotal));
  EXPECT_NE(readFile(dir / "r.jsonl.run.json").find(R"("offline":false,"funding":true,)"),
            std::string::npos);

  // Without -funding nothing of it is asked or written.
  const Outcome plain = runWith(ex, args, false, [&](Platform& p) { p.Funding = &funding; });
  ASSERT_EQ(plain.Status, 0) << plain.Stderr;
  // The two requests are those of the first run; the count standing still shows that the source,
  // though supplied again, was not asked.
  EXPECT_EQ(funding.asked().size(), 2u);
  // The second run has overwritten the files of the first, so these texts are all its own.
  for (const std::string& text :
       {readFile(out), readFile(trades), plain.Stdout, readFile(dir / "r.jsonl.run.json")}) {
    EXPECT_EQ(text.find("funding"), std::string::npos) << text;
  }
}

// A history that does not reach back far enough, or that could not be had, never books as 0:
// each series it cannot vouch for is one failure row, and the run says how many once.
TEST(Run, FundingTheHistoryCannotVouchForFailsTheSeries) {
  // One symbol gets a history that starts too late, the other an error in place of a history, to
  // cover both ways a series can go unfunded.
  Exchange ex;
  HeldFunding funding;
  FundingHistory late = marketFunding();
  // 100 hours before the newest candle, while the 300-bar series needs settlements from 298 hours
  // before it.
  late.From = newestHour - 100 * hourMs;
  // The rates before the new start are dropped too, so that the history's stated start and its
  // contents agree.
  std::erase_if(late.Rates, [&late](const FundingRate& r) { return r.Time < late.From; });
  funding.Held.emplace("BTC-USDT-SWAP", late);
  funding.Held.emplace("ETH-USDT-SWAP", Error{"GET funding-rate-history: status 503"});
  TempDir dir;
  const Outcome o = runWith(ex,
                            {"-intervals", "1h", "-strategies", "strategy2_baseline", "-funding",
                             "-out", dir / "r.jsonl"},
                            false, [&](Platform& p) { p.Funding = &funding; });
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stderr,
            "vantrel: 2 of 2 series could not be funded: the funding history does not cover them "
            "(their rows say from when) or could not be had; they are failure rows, not booked as "
            "paying nothing\n");
  const std::vector<RowView> rows = readRows(dir / "r.jsonl");
  // One row a series and not one a threshold: no strategy is booked for a series that could not be
  // funded.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].InstID, "BTC-USDT-SWAP");
  // The first time is newestHour, 2025-12-06T05:00Z, less 298 hours; the second is the same hour
  // less 100 hours.
  EXPECT_EQ(rows[0].Error,
            "funding history does not reach back to 2025-11-23T19:00:00Z: the history found "
            "begins at 2025-12-02T01:00:00Z");
  EXPECT_EQ(rows[1].Error, "funding history: GET funding-rate-history: status 503");
  simdjson::dom::parser parser;
  EXPECT_EQ(int64_t(parseSummary(parser, o.Stdout)["failed"]), 2);
  EXPECT_EQ(int64_t(parseSummary(parser, o.Stdout)["combos"]), 0);
}

// Without a source of its own the run asks the exchange; an exchange that cannot answer costs
// each series its row, never a booking of nothing.
TEST(Run, FundingTheExchangeCannotGiveFailsEachSeries) {
  Exchange ex;
  TempDir dir;
  // No funding source is set here. The scripted exchange has no reply for funding history and
  // answers such a request as it would a candle request.
  const Outcome o = runWith(ex, {"-funding", "-intervals", "1h", "-out", dir / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_NE(o.Stderr.find("series could not be funded"), std::string::npos) << o.Stderr;
  const std::string rows = readFile(dir / "r.jsonl");
  EXPECT_NE(rows.find("\"error\":\"funding history: "), std::string::npos) << rows;
  // A result row names its strategy, while a failure row has an empty one, so this text must not
  // occur at all.
  EXPECT_EQ(rows.find("\"strategy\":\"strategy"), std::string::npos) << rows;
}

// A mode that is not known costs the series and not the run: the status stays 0 and rows are still
// written.
TEST(Run, UnsupportedCandleModeFailsEverySeriesWithoutARequest) {
  Exchange ex;
  TempDir dir;
  // The blanks and the capital check that the value is trimmed and lowered before use; messages,
  // rows and summary show it as daily.
  Outcome o = runWith(ex, {"-candle-mode", " Daily ", "-out", dir / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stderr,
            "vantrel: -candle-mode daily is not a candle mode (recent or history): every series "
            "fails\n");
  // The mode is judged before any candles are asked for; this list leaves out the listing request,
  // which may still be sent.
  EXPECT_TRUE(ex.candleTargets().empty());
  EXPECT_TRUE(o.Pauses.empty());
  const std::vector<RowView> rows = readRows(dir / "r.jsonl");
  // Two symbols by the seven intervals used when -intervals is not given.
  ASSERT_EQ(rows.size(), 14u);
  for (const RowView& r : rows) EXPECT_EQ(r.Error, "unsupported candle mode: daily");
  simdjson::dom::parser parser;
  simdjson::dom::element sum = parseSummary(parser, o.Stdout);
  EXPECT_EQ(std::string_view(sum["candle_mode"]), "daily");
  EXPECT_EQ(int64_t(sum["failed"]), 14);
  EXPECT_EQ(int64_t(sum["combos"]), 0);
}

// Gives settings outside their range and checks the whole summary, to show that it reports the
// values in force and not those typed.
TEST(Run, SummaryShowsSettingsAsTheRecordsDefineThem) {
  Exchange ex;
  TempDir dir;
  const auto out = dir / "r.jsonl";
  // Shard 3 of 3 is outside 0 to 2, so no symbol is selected. The page limit of 500 comes down to
  // 300, no look-back leaves a single page, and the fee is rounded to four decimals.
  Outcome o = runWith(ex, {"-shards", "3", "-shard", "3", "-fee-bps", "1.23456", "-page-limit",
                           "500", "-history-days", "0", "-out", out});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  // The layout is part of the check: two-space indent, fixed key order, and no line for slippage,
  // which is 0 here.
  EXPECT_EQ(o.Stdout,
            "{\n"
            "  \"run_at\": \"2026-12-15T19:16:21+01:00\",\n"
            "  \"host\": \"worker-7\",\n"
            "  \"candle_mode\": \"recent\",\n"
            "  \"page_limit\": 300,\n"
            "  \"max_pages\": 1,\n"
            "  \"min_candles\": 80,\n"
            "  \"shard\": 3,\n"
            "  \"shards\": 3,\n"
            "  \"symbols\": 0,\n"
            "  \"combos\": 0,\n"
            "  \"failed\": 0,\n"
            "  \"trades\": 0,\n"
            "  \"wins\": 0,\n"
            "  \"losses\": 0,\n"
            "  \"fee_bps\": 1.2346,\n"
            "  \"realized_roi_pct\": 0,\n"
            "  \"output\": \"" +
                out.string() + "\"\n}\n");
  // Checked apart from the contents: a run that selects nothing still creates its result file,
  // with no lines in it.
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(readFile(out), "");
  EXPECT_TRUE(ex.candleTargets().empty());
  EXPECT_TRUE(o.Pauses.empty());
}

// JSON has no NaN, so a summary with such a cost cannot be written; the run still ends with status
// 0 and prints only the line end.
TEST(Run, ASummaryThatCannotBeEncodedPrintsAnEmptyLine) {
  Exchange ex;
  TempDir dir;
  Outcome o = runWith(ex, {"-slippage-bps", "NaN", "-max-symbols", "1", "-intervals", "5m", "-out",
                           dir / "r.jsonl"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stdout, "\n");
  // Rows of combinations without trades still encode; those with a NaN cost are left out whole.
  for (const std::string& line : lines(readFile(dir / "r.jsonl"))) {
    // A line must be complete or absent. Neither a bare NaN nor a half-written object may reach
    // the file.
    EXPECT_EQ(line.find("NaN"), std::string::npos);
    EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
  }
}

// Each case fails before any result is written. A file from an earlier run under the -out name
// must keep its contents, so opening it has to come after these checks.
TEST(Run, FatalStartUpFailuresExitTwoAndLeaveFilesAlone) {
  struct Case {
    std::string Name;
    Strings Args;
    // Only the beginning is compared, because some messages go on with a long usage listing.
    std::string WantStderrStart;
    bool ListingFails = false;
  };
  // The first case has a bad interval and a bad strategy, and the interval must be the one
  // reported. The strategy filter of a lone comma names nothing, which is an error and not a
  // choice of all strategies.
  const Case cases[] = {
      {"bad interval first",
       {"-intervals", "5m,4h", "-strategies", "x"},
       "unknown interval: 4h (valid: 1m, 3m, 5m, 15m, 30m, 1h, 2h)\n"},
      {"bad strategy", {"-strategies", " , "}, "empty strategy filter after parsing: ,\n"},
      {"listing fails",
       {},
       "fetch instruments failed: okx code=50011 msg=Too Many Requests\n",
       true},
      {"unknown option", {"-nope", "1"}, "flag provided but not defined: -nope\nUsage of vantrel:"},
      {"base url", {"-base-url", "ftp://example.com"}, "invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange ex;
    // The HTTP status is 200 and only the code in the body tells of the refusal; the code also
    // comes after the message, so the order of keys must not matter.
    if (c.ListingFails) ex.Listing = Reply{200, R"({"msg":"Too Many Requests","code":"50011"})"};
    TempDir dir;
    const auto out = dir / "keep.jsonl";
    writeFile(out, "earlier\n");
    Strings args = c.Args;
    // Added after the case's own options, so an option that cannot be parsed is met before -out
    // is.
    args.insert(args.end(), {"-out", out.string()});
    Outcome o = runWith(ex, args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_TRUE(o.Stderr.starts_with(c.WantStderrStart)) << o.Stderr;
    // After the usage listing the reason comes once more, where a terminal leaves it in sight.
    if (c.WantStderrStart.ends_with("Usage of vantrel:")) {
      EXPECT_TRUE(o.Stderr.ends_with("\nvantrel: flag provided but not defined: -nope\n"))
          << o.Stderr;
    }
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(readFile(out), "earlier\n");
    if (c.ListingFails) {
      // A refused listing is not asked for again, unlike the candles of a series.
      EXPECT_EQ(ex.Server.requestCount(), 1u);
    }
  }
}

// Asking for help is no error: the status is 0, though the text goes to standard error and
// standard output stays empty.
TEST(Run, HelpPrintsTheUsageAndExitsZero) {
  Exchange ex;
  Outcome o = runWith(ex, {"-help"});
  EXPECT_EQ(o.Status, 0);
  EXPECT_TRUE(o.Stderr.starts_with("Usage of vantrel:")) << o.Stderr;
  EXPECT_EQ(o.Stdout, "");
  EXPECT_EQ(ex.Server.requestCount(), 0u);
}

// The build's version and commit on standard output, and nothing sent or written.
TEST(Run, VersionPrintsTheBuildAndExitsZero) {
  Exchange ex;
  Outcome o = runWith(ex, {"-version"});
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(o.Stderr, "");
  // Version as two numbers, then the full 40-digit commit, marked -dirty where that applies, or
  // the word unknown for a build without one.
  EXPECT_TRUE(std::regex_match(
      o.Stdout,
      std::regex(R"(vantrel [0-9]+\.[0-9]+ \(commit ([0-9a-f]{40}(-dirty)?|unknown)\)\n)")))
      << o.Stdout;
  EXPECT_EQ(ex.Server.requestCount(), 0u);
}

// Two writers on one ordinary file would mix their lines, so the run must see through different
// spellings of the same path, even for a file that does not exist yet.
TEST(Run, RefusesOneFileForResultsAndTrades) {
  Exchange ex;
  TempDir dir;
  // The folder has to exist for the path through it and back out again to lead to the same file.
  std::filesystem::create_directory(dir / "sub");
  writeFile(dir / "existing.jsonl", "earlier\n");
  std::filesystem::create_symlink(dir / "existing.jsonl", dir / "link.jsonl");
  // In order: equal text, a detour through a folder, a symbolic link to an existing file, and an
  // absolute path against a relative one.
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "a.jsonl").string(), (dir / "a.jsonl").string()},
      {(dir / "a.jsonl").string(), (dir / "sub" / ".." / "a.jsonl").string()},
      {(dir / "existing.jsonl").string(), (dir / "link.jsonl").string()},
      {(dir / "a.jsonl").string(), std::filesystem::relative(dir / "a.jsonl").string()},
  };
  for (const auto& [out, trades] : cases) {
    SCOPED_TRACE(out + " / " + trades);
    Outcome o = runWith(ex, {"-out", out, "-trades-out", trades});
    EXPECT_EQ(o.Status, 2);
    // The message repeats the trade path as it was typed, not in resolved form.
    EXPECT_EQ(o.Stderr, "-out and -trades-out name the same file: " + trades + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.jsonl"));
    EXPECT_EQ(readFile(dir / "existing.jsonl"), "earlier\n");
  }
  // Holds for all four refusals together, so it must stand before the run below, which does send
  // requests.
  EXPECT_EQ(ex.Server.requestCount(), 0u);

  // A device takes both writers' lines without harm.
  Outcome discard = runWith(ex, {"-out", "/dev/null", "-trades-out", "/dev/null", "-intervals",
                                 "5m", "-max-symbols", "1"});
  EXPECT_EQ(discard.Status, 0) << discard.Stderr;
}

// Compares a run without -progress with one writing to a file or pipe and one on a terminal;
// standard output must be the same in all three.
TEST(Run, ProgressGoesToStandardErrorOnly) {
  Exchange ex;
  TempDir dir;
  // BTC fails throughout, so both of its series count as failed, but they still count as done.
  ex.Faults["BTC-USDT-SWAP"] = Reply{200, R"({"code":"1","msg":"x"})"};
  const Strings args = {"-intervals",         "5m,1m", "-strategies",
                        "strategy2_baseline", "-out",  dir / "r.jsonl"};
  Outcome quiet = runWith(ex, args);
  Strings withProgress = args;
  withProgress.push_back("-progress");

  // This name hides the lines() helper for the rest of the test.
  Outcome lines = runWith(ex, withProgress);
  EXPECT_EQ(lines.Stdout, quiet.Stdout);
  // Off a terminal there is one line a symbol. After the first symbol 2 of 4 series took 10 s, so
  // another 10 s are left; the last line has no time left and no current series.
  EXPECT_EQ(lines.Stderr,
            "vantrel: symbols 1/2, series 2/4 (50%), failed 2, elapsed 0:00:10, left ~0:00:10, "
            "now ETH-USDT-SWAP 5m\n"
            "vantrel: symbols 2/2, series 4/4 (100%), failed 2, elapsed 0:00:20\n");

  // On a terminal there is a redraw after each series. The clock steps 10 s a redraw, so after 1
  // of 4 series the time left is 10 s times 3, and after 3 of 4 it is 30 s divided by 3.
  Outcome redrawn = runWith(ex, withProgress, true);
  EXPECT_EQ(redrawn.Stdout, quiet.Stdout);
  // Within 80 columns, the time left first; the last line is the whole one.
  EXPECT_EQ(redrawn.Stderr,
            "\r\x1b[Kvantrel: series 1/4 (25%), left ~0:00:30, now BTC-USDT-SWAP 1m, failed 1"
            "\r\x1b[Kvantrel: series 2/4 (50%), left ~0:00:20, now ETH-USDT-SWAP 5m, failed 2"
            "\r\x1b[Kvantrel: series 3/4 (75%), left ~0:00:10, now ETH-USDT-SWAP 1m, failed 2"
            "\r\x1b[Kvantrel: symbols 2/2, series 4/4 (100%), failed 2, elapsed 0:00:40\n");
}

// On a terminal the line moves with the pages of a series, the time left too, and keeps within
// its width however narrow; the last line gives the final counts whole.
TEST(Run, ProgressOnATerminalMovesWithPagesWithinItsWidth) {
  Exchange ex;
  TempDir dir;
  // History mode with two pages gives each series something to report between its start and its
  // end.
  const Strings args = {"-intervals", "5m,1h",     "-candle-mode", "history",      "-max-pages",
                        "2",          "-progress", "-out",         dir / "r.jsonl"};
  // Zero stands for a width that is not known, which must be treated as 80 columns.
  for (const int columns : {0, 100, 60, 30}) {
    SCOPED_TRACE(columns);
    const Outcome o =
        runWith(ex, args, true, [columns](Platform& p) { p.StderrColumns = columns; });
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    Strings drawn;
    // Cuts the output into the texts drawn. The control sequence is 4 bytes long, hence the steps
    // of 4; the last piece runs to the end of the output.
    for (size_t at = o.Stderr.find("\r\x1b[K"); at != std::string::npos;) {
      const size_t next = o.Stderr.find("\r\x1b[K", at + 4);
      drawn.push_back(o.Stderr.substr(at + 4, next == std::string::npos ? next : next - at - 4));
      at = next;
    }
    ASSERT_FALSE(drawn.empty()) << o.Stderr;
    // The last 8 characters, such as 0:00:40 and the newline, are taken from the text itself, so
    // the elapsed time is left open and everything before it is fixed.
    EXPECT_EQ(drawn.back(), "vantrel: symbols 2/2, series 4/4 (100%), failed 0, elapsed " +
                                drawn.back().substr(drawn.back().size() - 8));
    EXPECT_TRUE(drawn.back().ends_with("\n"));
    const size_t width = columns > 0 ? static_cast<size_t>(columns) : 80;
    bool paged = false;
    // Leaves out the last text, which is printed whole even where it is wider than the terminal.
    for (size_t i = 0; i + 1 < drawn.size(); ++i) {
      // Strictly less than the width: a line that filled the last column could wrap, and the next
      // redraw would then clear only its second part.
      EXPECT_LT(drawn[i].size(), width) << drawn[i];
      EXPECT_EQ(drawn[i].find('\n'), std::string::npos);
      paged = paged || drawn[i].find(" page 2") != std::string::npos;
    }
    // On narrow terminals the page may be dropped to fit, so it is demanded only from 80 columns
    // up.
    if (columns == 0 || columns >= 80) {
      EXPECT_TRUE(paged) << testing::PrintToString(drawn);
      // Within the first series, its share walked gives the time left.
      EXPECT_TRUE(drawn.front().starts_with("vantrel: series 0/4 (0%), left ~")) << drawn.front();
    }
  }
  // Stopped early, the run still ends on the whole line.
  const Outcome stopped = runWith(ex, args, true, [](Platform& p) {
    auto pauses = std::make_shared<int>(0);
    p.sleepFor = [pauses](std::chrono::milliseconds) { ++*pauses; };
    p.stopSignal = [pauses] { return *pauses >= 3 ? SIGINT : 0; };
  });
  EXPECT_EQ(stopped.Status, 130);
  const size_t last = stopped.Stderr.rfind("\r\x1b[K");
  ASSERT_NE(last, std::string::npos) << stopped.Stderr;
  EXPECT_TRUE(std::regex_match(
      stopped.Stderr.substr(last + 4, stopped.Stderr.find('\n', last) - last - 3),
      std::regex(
          R"(vantrel: symbols 0/2, series 1/4 \(25%\), failed 0, elapsed [0-9:]+, left ~[0-9:]+\n)")))
      << stopped.Stderr;
}

// The limiter's own clock, which moves only when the limiter waits; the run's pauses are
// recorded apart from it.
struct RateTime {
  // Starts above zero, and tests that share one object across runs carry the time on from run to
  // run.
  std::chrono::nanoseconds Now = 5s;
  std::vector<std::chrono::nanoseconds> Waits;
  // Left empty by tests that name a rate file. Calling an empty function throws, so such a test
  // would also fail if the default were asked for.
  std::function<Result<std::string>()> DefaultFile;
  // Gives the setUp step for runWith. The functions it installs point back to this object, which
  // must outlive the run.
  std::function<void(Platform&)> install() {
    return [this](Platform& p) {
      p.rateNow = [this] { return Now; };
      p.rateWait = [this](std::chrono::nanoseconds d) {
        Waits.push_back(d);
        // Moving the clock by the wait makes the limiter find its window passed when it looks
        // again; without this it would not see any time go by.
        Now += d;
      };
      p.defaultRateFile = DefaultFile;
    };
  }
};

// Runs the same work with and without a tight limit. Rows, trades, summary and the run's own
// pauses must agree, and only the limiter's waits may be added.
TEST(Run, TheRateLimitAddsOnlyWaitingOfItsOwn) {
  Exchange ex;
  TempDir dir;
  const Strings args = {"-out", dir / "r.jsonl", "-trades-out", dir / "t.jsonl", "-progress"};
  Outcome unlimited = runWith(ex, args);
  ASSERT_EQ(unlimited.Status, 0) << unlimited.Stderr;
  const std::string rows = readFile(dir / "r.jsonl"), trades = readFile(dir / "t.jsonl");

  // 14 recent-candle requests at 2 per window (a share of 0.05 of 40): every other one waits.
  RateTime rt;
  Strings limitedArgs = args;
  limitedArgs.insert(limitedArgs.end(), {"-rate-share", "0.05", "-rate-file", dir / "rate"});
  Outcome limited = runWith(ex, limitedArgs, false, rt.install());
  ASSERT_EQ(limited.Status, 0) << limited.Stderr;
  // Seven windows of two requests: the first starts at once and the other six each wait 2 s.
  EXPECT_EQ(rt.Waits, std::vector<std::chrono::nanoseconds>(6, 2s));
  // The fixed pauses between series are neither shortened nor replaced by the limiter's waiting.
  EXPECT_EQ(limited.Pauses, unlimited.Pauses);
  EXPECT_EQ(limited.Stdout, unlimited.Stdout);
  EXPECT_EQ(readFile(dir / "r.jsonl"), rows);
  EXPECT_EQ(readFile(dir / "t.jsonl"), trades);
  // After the first symbol 7 requests have filled three windows and begun a fourth, so three waits
  // of 2 s make 6 s; at the end six waits make 12 s. The elapsed time follows the run's own clock
  // and does not include them.
  EXPECT_EQ(limited.Stderr,
            "vantrel: symbols 1/2, series 7/14 (50%), failed 0, elapsed 0:00:10, waited for the "
            "rate limit 0:00:06, left ~0:00:09, now ETH-USDT-SWAP 1m\n"
            "vantrel: symbols 2/2, series 14/14 (100%), failed 0, elapsed 0:00:20, waited for the "
            "rate limit 0:00:12\n");
}

// A rate file the user named is a demand, so a run that cannot use it ends with status 2 and does
// not go on with a limit of its own.
TEST(Run, ANamedRateFileThatCannotServeEndsTheRunBeforeAnyRequest) {
  TempDir dir;
  writeFile(dir / "notes", "not ours");
  // A folder that does not exist, a folder in place of a file, and a file with other contents,
  // each with the reason given after the path.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "no" / "rate", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir / "notes", "not a rate file of this program (remove it to start afresh)"}};
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    Exchange ex;
    RateTime rt;
    Outcome o = runWith(ex, {"-out", dir / "r.jsonl", "-rate-file", path}, false, rt.install());
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stderr, "rate file " + path.string() + ": " + why + "\n");
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(ex.Server.requestCount(), 0u);
    // The rate file is checked before the result file is created, so a refused run leaves no empty
    // output behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "r.jsonl"));
  }
  // A file that is not recognised must be left as it was, not overwritten or emptied.
  EXPECT_EQ(readFile(dir / "notes"), "not ours");
}

// The counterpart to a named file: when the default one cannot be had, the run goes on, says so
// once, and keeps to the same limit on its own.
TEST(Run, WithoutItsDefaultRateFileARunLimitsItselfAloneAndSaysSo) {
  Exchange ex;
  TempDir dir;
  const Strings args = {"-out", dir / "r.jsonl", "-rate-share", "0.05"};
  RateTime own;
  own.DefaultFile = [&dir]() -> Result<std::string> { return (dir / "own-rate").string(); };
  Outcome shared = runWith(ex, args, false, own.install());
  EXPECT_EQ(shared.Status, 0);
  EXPECT_EQ(shared.Stderr, "");
  // The default file's name ends in the exchange's address with its slashes written as %2F, so the
  // scheme is cut off here and put back in that form below.
  const std::string origin = ex.Server.base().substr(std::string_view("http://").size());
  // Readable and writable by the owner only.
  EXPECT_EQ(std::filesystem::status(dir / ("own-rate-http:%2F%2F" + origin)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  RateTime alone;
  alone.DefaultFile = []() -> Result<std::string> {
    return errorf("rate folder /tmp/vantrel-7: not a folder of this user alone");
  };
  Outcome o = runWith(ex, args, false, alone.install());
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(o.Stderr,
            "vantrel: rate folder /tmp/vantrel-7: not a folder of this user alone; limiting this "
            "process alone\n");
  EXPECT_EQ(o.Stdout, shared.Stdout);
  // Limiting alone must pace the requests exactly as the shared file does for a single run.
  EXPECT_EQ(alone.Waits, own.Waits);
  EXPECT_EQ(alone.Waits.size(), 6u);
}

// The default rate file holds one exchange's limits: a run against another exchange waits only
// for its own requests. A named file is shared by every run that names it.
TEST(Run, EachExchangeHasADefaultRateFileOfItsOwn) {
  Exchange one, other;
  TempDir dir;
  RateTime rt;  // one clock for every run: each starts where the last one's requests left it
  rt.DefaultFile = [&dir]() -> Result<std::string> { return (dir / "vantrel-rate").string(); };
  struct Case {
    std::string Name;
    const Exchange& Ex;
    Strings More;
    size_t Waits;  // 14 requests at 2 per window: 6 waits alone, 7 behind another run's
  };
  const Strings named = {"-rate-file", dir / "named"};
  // The order matters, since time and files carry over. A run behind another on the same file
  // finds the last window full, so its first pair waits too and all 7 pairs wait instead of 6.
  const Case cases[] = {
      {"the first exchange", one, {}, 6},
      {"the first exchange again", one, {}, 7},
      {"another exchange, right after", other, {}, 6},
      {"a named file", one, named, 6},
      {"the named file, another exchange", other, named, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Strings args = {"-out", dir / "r.jsonl", "-rate-share", "0.05"};
    args.insert(args.end(), c.More.begin(), c.More.end());
    // The waits of all runs pile up in one list, so a run's own count is the difference.
    const size_t before = rt.Waits.size();
    const Outcome o = runWith(c.Ex, args, false, rt.install());
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    EXPECT_EQ(rt.Waits.size() - before, c.Waits);
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files += e.path().filename().string().starts_with("vantrel-rate-http:%2F%2F127.0.0.1:");
  }
  // One default file for each exchange. The named file does not begin with this prefix and is not
  // counted.
  EXPECT_EQ(files, 2u);
}

// Output files that cannot be opened end the run with status 2, the path and the system's reason.
TEST(Run, FilesThatCannotBeCreated) {
  Exchange ex;
  TempDir dir;
  const auto missing = dir / "no" / "such.jsonl";
  Outcome o = runWith(ex, {"-out", missing});
  EXPECT_EQ(o.Status, 2);
  EXPECT_NE(o.Stderr.find(missing.string()), std::string::npos) << o.Stderr;
  EXPECT_NE(o.Stderr.find("No such file or directory"), std::string::npos) << o.Stderr;
  EXPECT_EQ(o.Stdout, "");

  // When only the trade file fails, the result file has been created and stays empty.
  const auto out = dir / "r.jsonl";
  // Here the result path is good and only the trade path is not, which shows that the results are
  // opened first.
  o = runWith(ex, {"-out", out, "-trades-out", missing});
  EXPECT_EQ(o.Status, 2);
  EXPECT_NE(o.Stderr.find(missing.string()), std::string::npos) << o.Stderr;
  EXPECT_EQ(readFile(out), "");
}

// The run goes on and the other file gets every line, but the run ends with status 1 and its
// summary names the file that stopped.
TEST(Run, AFullDiskCostsRowsAndTheRunSaysSo) {
  Exchange ex;
  TempDir dir;
  const auto trades = dir / "t.jsonl";
  // Opening /dev/full succeeds and writing to it fails for want of space, which stands in for a
  // disk that fills up during the run.
  Outcome o = runWith(ex, {"-intervals", "5m", "-out", "/dev/full", "-trades-out", trades});
  ASSERT_EQ(o.Status, 1) << o.Stderr;
  EXPECT_EQ(o.Stderr,
            "vantrel: write /dev/full: No space left on device; /dev/full takes no more lines (it "
            "holds 0); the run goes on and ends with status 1\n");
  simdjson::dom::parser parser;
  simdjson::dom::element sum = parseSummary(parser, o.Stdout);
  // Two symbols with 17 rows each for 5m: the counts are those of the work done, though none of
  // these rows could be stored.
  EXPECT_EQ(int64_t(sum["combos"]), 34);
  // The number of lines the file held when it stopped taking them, so 0 here is a figure and the
  // key must be present.
  EXPECT_EQ(int64_t(sum["output_stopped_at"]), 0);
  EXPECT_EQ(static_cast<int64_t>(lines(readFile(trades)).size()), int64_t(sum["trades"]));
}

// A signal after the first series: that series' lines, whole, and nothing after them; the
// summary counts them and says the run was interrupted, as does the manifest.
TEST(Run, ASignalStopsTheRunBetweenSeriesAndMarksWhatWasDone) {
  struct Case {
    int Signal;
    int Status;
    std::string Name;
  };
  // The status is 128 plus the signal's number: 2 gives 130 and 15 gives 143.
  const Case cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
  Exchange ex;
  TempDir dir;
  const Strings args = {"-intervals",    "5m,1h",       "-out",
                        dir / "r.jsonl", "-trades-out", dir / "t.jsonl"};
  // An undisturbed run with the same options gives the lines against which the interrupted ones
  // are measured.
  const Outcome whole = runWith(ex, args);
  ASSERT_EQ(whole.Status, 0) << whole.Stderr;
  const Strings allRows = lines(readFile(dir / "r.jsonl"));
  const Strings allTrades = lines(readFile(dir / "t.jsonl"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Outcome o = runWith(ex, args, false, [&c](Platform& p) {
      // The pause after the first series is when the signal comes.
      auto paused = std::make_shared<bool>(false);
      // The flag is made anew in each run's set-up and shared by the two functions: the first
      // pause raises it, and from then on the stop signal is reported.
      p.sleepFor = [paused](std::chrono::milliseconds) { *paused = true; };
      p.stopSignal = [paused, &c] { return *paused ? c.Signal : 0; };
    });
    EXPECT_EQ(o.Status, c.Status);
    EXPECT_EQ(o.Stderr, "vantrel: stopped by " + c.Name +
                            " after symbols 0/2, series 1/4; the summary counts the series "
                            "written\n");
    const Strings rows = lines(readFile(dir / "r.jsonl"));
    const Strings trades = lines(readFile(dir / "t.jsonl"));
    ASSERT_FALSE(rows.empty());
    // What was written must be the beginning of the full run's lines, neither changed nor
    // reordered. The row count is taken from the file, so this also holds for any whole number of
    // lines.
    EXPECT_EQ(rows, Strings(allRows.begin(), allRows.begin() + static_cast<long>(rows.size())));
    EXPECT_EQ(trades,
              Strings(allTrades.begin(), allTrades.begin() + static_cast<long>(trades.size())));
    // The first series is 5m and the second 1h, so a last row of 5m shows that the second series
    // wrote nothing.
    EXPECT_NE(rows.back().find(R"("interval":"5m")"), std::string::npos);
    simdjson::dom::parser parser;
    simdjson::dom::element sum = parseSummary(parser, o.Stdout);
    EXPECT_EQ(int64_t(sum["combos"]), static_cast<int64_t>(rows.size()));
    EXPECT_EQ(int64_t(sum["trades"]), static_cast<int64_t>(trades.size()));
    // The mark is the last key of the summary and comes after the output path.
    EXPECT_TRUE(o.Stdout.ends_with("\",\n  \"interrupted\": true\n}\n")) << o.Stdout;
    simdjson::dom::element m = parser.parse(readFile(dir / "r.jsonl.run.json"));
    EXPECT_EQ(std::string_view(m["state"]), "interrupted");
    EXPECT_EQ(int64_t(m["combos"]), static_cast<int64_t>(rows.size()));
  }
  // Unmarked when the run went through, whatever came after the last series.
  EXPECT_EQ(whole.Stdout.find("interrupted"), std::string::npos);
  Outcome late = runWith(ex, args, false, [](Platform& p) {
    auto pauses = std::make_shared<int>(0);
    p.sleepFor = [pauses](std::chrono::milliseconds) { ++*pauses; };
    // Four series make four pauses, so the signal comes when all the work is done; such a run
    // counts as complete and ends with status 0.
    p.stopSignal = [pauses] { return *pauses >= 4 ? SIGINT : 0; };
  });
  EXPECT_EQ(late.Status, 0);
  EXPECT_EQ(late.Stdout, whole.Stdout);
}

// The manifest beside the result file: every setting in its place, written whole and replaced
// at the end; none beside a device; one line on standard error when it cannot be written.
TEST(Run, TheManifestRecordsTheRunBesideItsResults) {
  Exchange ex;
  TempDir dir;
  const auto out = dir / "r.jsonl";
  // Several values are given in a form other than the one recorded: the fee 2.00004 becomes 2, the
  // bare date becomes midnight UTC, and the time at +01:00 becomes 23:00 UTC of the day before,
  // its half second kept as .500.
  const Outcome o =
      runWith(ex, {"-intervals", "1h,5m", "-strategies", "strategy2_baseline", "-fee-bps",
                   "2.00004", "-from", "2025-05-01", "-to", "2026-01-01T00:00:00.5+01:00",
                   "-candle-mode", "history", "-max-pages", "2", "-out", out, "-shards", "1"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(o.Stderr, "");
  const std::string manifest = readFile(dir / "r.jsonl.run.json");
  // The raw strings need a delimiter of their own because the pattern contains a closing bracket
  // followed by a quote, which would end a plain one. Only the id, the folder, the counts and the
  // build are left open.
  const std::regex shape(
      R"re(\{"run_id":"[0-9a-f]{32}","run_at":"2026-12-15T19:16:21\+01:00","host":"worker-7",)re"
      R"re("state":"complete","output":"[^"]*/r.jsonl","candle_mode":"history",)re"
      R"re("history_days":30,"page_limit":300,"max_pages":2,"min_candles":80,)re"
      R"re("from":"2025-05-01T00:00:00Z","to":"2025-12-31T23:00:00.500Z","fee_bps":2,)re"
      R"re("slippage_bps":0,"intervals":\["1h","5m"\],"strategies":\["strategy2_baseline"\],)re"
      R"re("offline":false,"shard":0,"shards":1,"symbols":2,"combos":\d+,"failed":\d+,)re"
      R"re("trades":\d+,"version":"\d+\.\d+","commit":"([0-9a-f]{40}(-dirty)?|unknown)"\}\n)re");
  EXPECT_TRUE(std::regex_match(manifest, shape)) << manifest;
  EXPECT_TRUE(
      o.Stdout.ends_with("\"from\": \"2025-05-01T00:00:00Z\",\n  \"to\": "
                         "\"2025-12-31T23:00:00.500Z\"\n}\n"))
      << o.Stdout;
  // Another run, another id.
  ASSERT_EQ(runWith(ex, {"-intervals", "1h", "-out", out}).Status, 0);
  // The opening key takes 11 characters, the id 32 and its closing quote 1, so the first 44
  // characters are exactly the part with the id.
  EXPECT_NE(readFile(dir / "r.jsonl.run.json").substr(0, 44), manifest.substr(0, 44));
  // A threshold list of its own is recorded after the strategies; the built-in one, given or
  // not, is not.
  const struct {
    std::string Given, Want;
  } lists[] = {
      {"0.7,-0.5,0.25", R"("strategies":["strategy2_baseline"],"thresholds":[0.7,-0.5,0.25],)"
                        R"("offline":false,)"},
      {"0.05,0.1,0.15,0.2,0.25,0.3,0.4,0.5", R"("strategies":["strategy2_baseline"],"offline")"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.Given);
    ASSERT_EQ(runWith(ex, {"-intervals", "1h", "-strategies", "strategy2_baseline", "-thresholds",
                           l.Given, "-out", dir / "th.jsonl"})
                  .Status,
              0);
    const std::string m = readFile(dir / "th.jsonl.run.json");
    EXPECT_NE(m.find(l.Want), std::string::npos) << m;
  }
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  // A manifest path beside /dev/null would lie among the devices; the empty standard error shows
  // that leaving it out is not reported as a failure.
  const Outcome device = runWith(ex, {"-intervals", "1h", "-out", "/dev/null"});
  EXPECT_EQ(device.Status, 0);
  EXPECT_EQ(device.Stderr, "");

  // A folder where the manifest goes: the run loses nothing else.
  const std::string rows = readFile(out);
  std::filesystem::remove(dir / "r.jsonl.run.json");
  // A file cannot be renamed over a folder, so the last step of writing the manifest fails
  // whatever the user's rights are.
  std::filesystem::create_directory(dir / "r.jsonl.run.json");
  const Outcome blocked = runWith(ex, {"-intervals", "1h", "-out", out});
  EXPECT_EQ(blocked.Status, 0);
  EXPECT_TRUE(blocked.Stderr.starts_with("vantrel: manifest " + out.string() +
                                         ".run.json not written: rename "))
      << blocked.Stderr;
  EXPECT_EQ(lines(blocked.Stderr).size(), 1u);
  EXPECT_EQ(readFile(out), rows);

  // A link planted at the temporary name an older writer used is never followed.
  std::filesystem::remove(dir / "r.jsonl.run.json");
  writeFile(dir / "victim", "someone else's file");
  // The run happens inside this process, so its process number is the one that would appear in
  // such a name.
  const auto planted = dir / ("r.jsonl.run.json.tmp." + std::to_string(::getpid()));
  std::filesystem::create_symlink(dir / "victim", planted);
  ASSERT_EQ(runWith(ex, {"-intervals", "1h", "-out", out}).Status, 0);
  EXPECT_EQ(readFile(dir / "victim"), "someone else's file");
  EXPECT_TRUE(readFile(dir / "r.jsonl.run.json").starts_with("{\"run_id\""));
  // The link must also still be there: the run neither wrote through it nor replaced it.
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
}

// The manifest is written whatever the settings: a fee or slippage that is not finite is null
// with its name beside it, one too large to round is recorded as given.
TEST(Run, TheManifestIsWrittenWhateverTheSettings) {
  struct Case {
    Strings Args;
    std::string Want;
  };
  // Infinite values keep their sign in the text beside the null. 1e308 is close to the largest
  // double, about 1.8e308, so scaling it up in order to round would overflow to infinity.
  const Case cases[] = {
      {{"-fee-bps", "NaN"}, R"("fee_bps":null,"fee_bps_text":"NaN","slippage_bps":0,)"},
      {{"-fee-bps", "+Inf"}, R"("fee_bps":null,"fee_bps_text":"+Inf","slippage_bps":0,)"},
      {{"-fee-bps", "-Inf"}, R"("fee_bps":null,"fee_bps_text":"-Inf","slippage_bps":0,)"},
      {{"-fee-bps", "1e308"}, R"("fee_bps":1e+308,"slippage_bps":0,)"},
      {{"-slippage-bps", "-1e308"}, R"("fee_bps":0,"slippage_bps":-1e+308,)"},
      {{"-slippage-bps", "NaN"}, R"("fee_bps":0,"slippage_bps":null,"slippage_bps_text":"NaN",)"},
  };
  Exchange ex;
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    Strings args = {"-intervals",         "1h",   "-strategies",
                    "strategy2_baseline", "-out", dir / "r.jsonl"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Outcome o = runWith(ex, args);
    EXPECT_EQ(o.Status, 0);
    // Unlike the summary, which cannot show a NaN, the manifest is written in all these cases and
    // needs no word on standard error.
    EXPECT_EQ(o.Stderr, "");
    const std::string manifest = readFile(dir / "r.jsonl.run.json");
    EXPECT_NE(manifest.find(c.Want), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(R"("state":"complete")"), std::string::npos) << manifest;
  }
}

// Takes the first list by value, so the caller's list is left as it is.
Strings plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Blanks the id, which differs between runs, so that the rest of two manifests can be compared
// byte for byte.
std::string withoutRunID(const std::string& manifest) {
  static const std::regex id(R"re("run_id":"[0-9a-f]{32}")re");
  return std::regex_replace(manifest, id, "\"run_id\":\"\"");
}

// A cost sweep writes, pair by pair, exactly the files, manifest and summary of a run with that
// pair alone, asking for each series once; a failed series is a row in every pair's file.
TEST(Run, ASweepWritesForEachPairWhatARunOfThatPairAloneWrites) {
  // Runs the sweep first and keeps its files in memory, then repeats each pair as a run of its own
  // under the same file names and compares.
  Exchange ex;
  ex.Faults["ETH-USDT-SWAP"] =
      Reply{400, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})"};
  TempDir dir;
  const Strings common = {"-intervals",  "3m,5m,1h",
                          "-out",        (dir / "rows.jsonl").string(),
                          "-trades-out", (dir / "trades.jsonl").string()};
  // Three fees by two slippages make six pairs from a single pass over the series.
  const Outcome sweep = runWith(ex, plus(common, {"-fee-bps", "0,5,-1.5", "-slippage-bps", "2,0"}));
  ASSERT_EQ(sweep.Status, 0) << sweep.Stderr;
  EXPECT_EQ(sweep.Stderr, "");
  // The requests of the sweep alone, taken before any other run adds to the log.
  const size_t requests = ex.candleTargets().size();
  // With more than one pair the names given are only patterns, and no file is made under them.
  EXPECT_FALSE(std::filesystem::exists(dir / "rows.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir / "trades.jsonl"));

  struct Pair {
    std::string Fee, Slippage, Tag;
  };
  // Fees outside, slippages inside.
  const Pair pairs[] = {{"0", "2", "fee0-slip2"},       {"0", "0", "fee0-slip0"},
                        {"5", "2", "fee5-slip2"},       {"5", "0", "fee5-slip0"},
                        {"-1.5", "2", "feem1p5-slip2"}, {"-1.5", "0", "feem1p5-slip0"}};
  std::vector<std::array<std::string, 3>> swept;
  for (const Pair& p : pairs) {
    // Has to be read now, because the single runs below write to these same names.
    swept.push_back({readFile(dir / ("rows." + p.Tag + ".jsonl")),
                     readFile(dir / ("trades." + p.Tag + ".jsonl")),
                     withoutRunID(readFile(dir / ("rows." + p.Tag + ".jsonl.run.json")))});
  }
  std::string summaries;
  std::vector<std::chrono::milliseconds> pauses;
  for (size_t k = 0; k < std::size(pairs); ++k) {
    const Pair& p = pairs[k];
    SCOPED_TRACE(p.Tag);
    // Writes to the tagged names themselves, so that the output path recorded in manifest and
    // summary is the same in both runs.
    const Outcome single =
        runWith(ex, {"-intervals", "3m,5m,1h", "-fee-bps", p.Fee, "-slippage-bps", p.Slippage,
                     "-out", (dir / ("rows." + p.Tag + ".jsonl")).string(), "-trades-out",
                     (dir / ("trades." + p.Tag + ".jsonl")).string()});
    ASSERT_EQ(single.Status, 0) << single.Stderr;
    // Each single run asks as often as the whole sweep did: after the first, k = 0, the log holds
    // twice the sweep's requests.
    EXPECT_EQ(ex.candleTargets().size(), requests * (k + 2));
    EXPECT_EQ(readFile(dir / ("rows." + p.Tag + ".jsonl")), swept[k][0]);
    EXPECT_EQ(readFile(dir / ("trades." + p.Tag + ".jsonl")), swept[k][1]);
    EXPECT_EQ(withoutRunID(readFile(dir / ("rows." + p.Tag + ".jsonl.run.json"))), swept[k][2]);
    summaries += single.Stdout;
    // Any of the single runs would serve here; the last one's pauses are kept and must equal those
    // of the whole sweep.
    pauses = single.Pauses;
  }
  // The sweep prints one summary a pair, in the order of the pairs, with nothing between them.
  EXPECT_EQ(sweep.Stdout, summaries);
  EXPECT_EQ(sweep.Pauses, pauses);
  // The costs reach the trades, and the failed symbol is a row in each pair's file.
  EXPECT_NE(swept[0][1], swept[2][1]);
  EXPECT_NE(swept[0][1], "");
  for (const auto& files : swept) {
    // 17 rows for 3m and 17 for 5m, each with one refined row, 16 for 1h, and one failure row for
    // each of the three intervals of the other symbol.
    EXPECT_EQ(std::count(files[0].begin(), files[0].end(), '\n'), 17 + 17 + 16 + 3);
    EXPECT_NE(files[0].find("\"error\":\"okx code=51001"), std::string::npos);
  }
}

// The names of a sweep's files: a device takes every pair as named, and one pair keeps the
// names given.
TEST(Run, ASweepsFilesAreNamedFromTheOptions) {
  Exchange ex;
  TempDir dir;
  const Outcome device = runWith(
      ex, {"-intervals", "1h", "-fee-bps", "0,5", "-out", "/dev/null", "-trades-out", "/dev/null"});
  EXPECT_EQ(device.Status, 0) << device.Stderr;
  EXPECT_EQ(device.Stderr, "");
  EXPECT_FALSE(std::filesystem::exists("/dev/null.fee0-slip0"));
  // A summary is one flat object with a single closing brace, so two braces mean two summaries,
  // one for each fee.
  EXPECT_EQ(std::count(device.Stdout.begin(), device.Stdout.end(), '}'), 2);
  EXPECT_NE(device.Stdout.find("\"fee_bps\": 5,"), std::string::npos) << device.Stdout;

  // A value repeated is dropped: one pair, the files as named.
  const Outcome one = runWith(ex, {"-intervals", "1h", "-fee-bps", "5,5.0", "-slippage-bps", "2",
                                   "-out", (dir / "a.jsonl").string()});
  EXPECT_EQ(one.Status, 0) << one.Stderr;
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.insert(e.path().filename().string());
  }
  // Comparing the whole set also shows that no tagged or temporary file was made.
  EXPECT_EQ(names, (std::set<std::string>{"a.jsonl", "a.jsonl.run.json"}));
}

// Rows of a threshold list: each threshold's rows and trades those of a run at it alone, in the
// list's order; the refined strategy only where the list holds its interval's threshold.
TEST(Run, AThresholdListGivesTheRowsOfEachThresholdAlone) {
  Exchange ex;
  TempDir dir;
  // Runs with files named after the tag, so that runs do not overwrite each other, and returns
  // rows, trades and summary in that order.
  const auto runAt = [&](const std::string& tag, const Strings& more) {
    const auto rows = dir / (tag + "-rows.jsonl");
    const auto trades = dir / (tag + "-trades.jsonl");
    const Outcome o = runWith(
        ex, plus({"-intervals", "3m,5m,1h", "-out", rows.string(), "-trades-out", trades.string()},
                 more));
    EXPECT_EQ(o.Status, 0) << o.Stderr;
    return std::array<std::string, 3>{readFile(rows), readFile(trades), o.Stdout};
  };
  // Reduces the rows to interval, strategy and threshold for comparing order only. Cutting 8
  // characters removes the word strategy; a failure row, whose strategy is empty, would throw
  // here.
  const auto shape = [](const std::string& rows) {
    std::string out;
    for (const RowView& r : readRowsOf(rows)) {
      out += r.Interval + " " + r.Strategy.substr(8) + " " + std::to_string(r.Threshold) + "; ";
    }
    return out;
  };
  // Keeps the lines of one threshold in their order. Exact comparison works because both sides are
  // read from the same decimal text.
  const auto atThreshold = [](const std::string& text, double th) {
    std::string out;
    simdjson::dom::parser parser;
    for (const std::string& line : lines(text)) {
      if (double(parser.parse(line)["threshold"]) == th) out += line + "\n";
    }
    return out;
  };
  const Strings list = {"0.5", "0.1", "0.25", "0.33"};
  const auto many = runAt("list", {"-thresholds", "0.5,0.1,0.25,0.33"});
  std::string want;
  for (const std::string interval : {"3m", "5m", "1h"}) {
    for (const std::string strategy : {"1_baseline", "1_refined", "2_baseline"}) {
      for (const double th : {0.5, 0.1, 0.25, 0.33}) {
        // The refined strategy has its own threshold for each interval: 0.1 for 3m and 0.25 for
        // 5m, with none for 1h.
        if (strategy == "1_refined" &&
            !((interval == "3m" && th == 0.1) || (interval == "5m" && th == 0.25))) {
          continue;
        }
        want += interval + " " + strategy + " " + std::to_string(th) + "; ";
      }
    }
  }
  EXPECT_EQ(shape(many[0]), want + want);  // two symbols
  int64_t combos = 0;
  simdjson::dom::parser parser;
  for (const std::string& th : list) {
    SCOPED_TRACE(th);
    const auto alone = runAt("alone" + th, {"-thresholds", th});
    EXPECT_EQ(alone[0], atThreshold(many[0], std::stod(th)));
    EXPECT_EQ(alone[1], atThreshold(many[1], std::stod(th)));
    combos += int64_t(parser.parse(alone[2])["combos"]);
  }
  // With this list a symbol has 9 rows for 3m, 9 for 5m and 8 for 1h, so 52 for both; the runs
  // alone give 12, 14, 14 and 12, which is the same total.
  EXPECT_EQ(int64_t(parser.parse(many[2])["combos"]), combos);
  EXPECT_NE(many[1], "");

  // The eight written out are the default, byte for byte but for the summary's file names.
  const auto eight = runAt("eight", {"-thresholds", "0.05,0.1,0.15,0.2,0.25,0.3,0.4,0.5"});
  const auto plain = runAt("plain", {});
  EXPECT_EQ(eight[0], plain[0]);
  EXPECT_EQ(eight[1], plain[1]);
  // Without either refined pair, no refined row.
  const auto without = runAt("without", {"-thresholds", "0.2,0.3,0.15"});
  EXPECT_EQ(without[0].find("strategy1_refined"), std::string::npos);
  EXPECT_NE(without[0].find("strategy1_baseline"), std::string::npos);
}

// Settings that run but select nothing or are read otherwise than written: a word on standard
// error at start-up, the rows and the exit status as before.
TEST(Run, OddShardsAndLookBacksAreNamedAtStartUp) {
  struct Case {
    Strings Args;
    std::string Said;
    // Compared with the number of different symbols in the result file, not with the number of its
    // lines.
    size_t Rows;
  };
  // With one shard any shard number selects both symbols, while with two or more a number out of
  // range selects none. The last case is in order and must print nothing.
  const Case cases[] = {
      {{"-shard", "3", "-shards", "2"},
       "vantrel: -shard 3 is outside [0, 2): this worker selects no symbol\n",
       0},
      {{"-shard", "-1", "-shards", "2"},
       "vantrel: -shard -1 is outside [0, 2): this worker selects no symbol\n",
       0},
      {{"-shard", "1"}, "vantrel: -shard 1 is outside [0, 1): one shard selects every symbol\n", 2},
      {{"-shards", "0", "-shard", "4"},
       "vantrel: -shards 0 is below 1: one shard, every symbol\n",
       2},
      {{"-shard", "2", "-shards", "3", "-history-days", "-2"},
       "vantrel: -history-days -2 is negative: taken as 0, no look-back (one page unless "
       "-max-pages)\n",
       1},
      {{"-shard", "2", "-shards", "3"}, "", 1},
  };
  Exchange ex;
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Said);
    Strings args = {"-intervals",         "1h",   "-strategies",
                    "strategy2_baseline", "-out", dir / "r.jsonl"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Outcome o = runWith(ex, args);
    EXPECT_EQ(o.Status, 0);
    // The whole of standard error is compared, so a second notice or a stray line would fail the
    // case.
    EXPECT_EQ(o.Stderr, c.Said);
    std::set<std::string> symbols;
    for (const RowView& r : readRows(dir / "r.jsonl")) symbols.insert(r.InstID);
    EXPECT_EQ(symbols.size(), c.Rows);
  }
}

// The names a filter takes are listed by -h and by the error of one it does not take.
TEST(Run, UnknownNamesListTheValidOnes) {
  Exchange ex;
  // A name that differs only in capitals gets a suggestion; 4h resembles nothing in the list and
  // gets the valid names alone. Names are not corrected silently, so both end with status 2.
  const std::pair<Strings, std::string> cases[] = {
      {{"-intervals", "5m,1H"},
       "unknown interval: 1H (did you mean 1h? valid: 1m, 3m, 5m, 15m, 30m, 1h, 2h)\n"},
      {{"-intervals", "4h"}, "unknown interval: 4h (valid: 1m, 3m, 5m, 15m, 30m, 1h, 2h)\n"},
      {{"-strategies", "Strategy2_Baseline"},
       "unknown strategy: Strategy2_Baseline (did you mean strategy2_baseline? valid: "
       "strategy1_baseline, strategy1_refined, strategy2_baseline)\n"},
  };
  for (const auto& [args, said] : cases) {
    const Outcome o = runWith(ex, args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stderr, said);
  }
  const Outcome help = runWith(ex, {"-h"});
  // The two lists close the help text, in the same order as in the error messages above.
  EXPECT_TRUE(help.Stderr.ends_with(
      "Intervals (-intervals): 1m, 3m, 5m, 15m, 30m, 1h, 2h\n"
      "Strategies (-strategies): strategy1_baseline, strategy1_refined, strategy2_baseline\n"))
      << help.Stderr;
  // Covers the three refused runs and the help run together: none of them got as far as the
  // listing.
  EXPECT_EQ(ex.Server.requestCount(), 0u);
}

}  // namespace
}  // namespace vantrel
