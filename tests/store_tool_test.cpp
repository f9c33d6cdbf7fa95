// tests/store_tool_test.cpp: vantrel-store on each engine (an SQLite file and a fresh schema of
// the throwaway PostgreSQL cluster): exports that hold exactly the stored final candles of the
// window, a check that names what breaks the store's promise, prunes that keep it, copies that
// replay offline to the same bytes, and the exit status of bad stores and bad usage.
#include "tools/store/store_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

#include "main/run.h"
#include "store/admin.h"
#include "store/backend.h"
#include "store/plan.h"
#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/fixed_platform.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/time_texts.h"
#include "tools/store/format.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;
constexpr int64_t hour = 3'600'000;
constexpr int64_t t0 = 1'747'094'400'000;  // 2025-05-13T00:00:00Z
const std::string btc = "BTC-USDT-SWAP";

struct Said {
  int Status = -1;
  std::string Out, Err;
};

Said storeTool(const Strings& args) {
  std::ostringstream out, err;
  Said s;
  s.Status = runStoreTool(args, StoreToolIO{&out, &err});
  s.Out = out.str();
  s.Err = err.str();
  return s;
}

Candle candleAt(int64_t t) {
  const double x = static_cast<double>(t / hour % 1000);
  return {t, x + 0.5, x + 1.25, x - 0.75, x + 0.125, x * 3};
}

// The page the exchange answers for the cursor after: the n newest candles before it, ascending,
// none before begins.
CandlePage historyPage(int64_t after, int64_t n, int64_t begins = INT64_MIN) {
  CandlePage page;
  for (int64_t t = after - n * hour; t < after; t += hour) {
    if (t >= begins) page.Candles.push_back(candleAt(t));
  }
  page.Rows = page.Candles.size();
  return page;
}

// The store as a walk leaves it: the newest page (its last candle forming at t0), a full page
// before it and a short one that proves the history begins at t0 - 239 h. Final candles open
// from t0 - 239 h to t0 - 1 h, all covered.
void fillStore(CandleStore& s) {
  s.saveListing({{btc, "live", "USDT", "linear"}});
  CandlePage newest = historyPage(t0 + hour, 100);
  newest.Forming = t0;
  s.savePage(btc, "1H", newest, std::nullopt, 100, true);
  s.savePage(btc, "1H", historyPage(t0 - 99 * hour, 100), t0 - 99 * hour, 100, true);
  s.savePage(btc, "1H", historyPage(t0 - 199 * hour, 100, t0 - 239 * hour), t0 - 199 * hour, 100,
             true);
  ASSERT_TRUE(s.takingWrites());
}
constexpr int64_t firstFinal = t0 - 239 * hour;

enum class Engine { SQLite, PostgreSQL };

class StoreTool : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::PostgreSQL) {
      VANTREL_REQUIRE_POSTGRES();
      where_ = freshStoreURI();
    } else {
      where_ = (dir_ / ("store" + std::to_string(stores_++) + ".db")).string();
    }
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
    ASSERT_TRUE(s) << s.error().Message;
    fillStore(*s.value());
  }
  std::unique_ptr<StoreBackend> engine() {
    Result<std::unique_ptr<StoreBackend>> b = GetParam() == Engine::PostgreSQL
                                                  ? openPostgresStore(where_, true)
                                                  : openSQLiteStore(where_, true);
    EXPECT_TRUE(b) << b.error().Message;
    return b ? std::move(b).value() : nullptr;
  }
  // body inside a write transaction on the engine, given the series' id.
  void change(const std::function<Result<void>(StoreBackend&, int64_t)>& body) {
    std::unique_ptr<StoreBackend> b = engine();
    ASSERT_TRUE(b);
    Result<void> r = b->write([&]() -> Result<void> {
      Result<std::optional<int64_t>> id = b->findSeries(btc, "1H");
      if (!id) return id.error();
      return body(*b, id.value().value_or(-1));
    });
    ASSERT_TRUE(r) << r.error().Message;
  }
  // SQL straight to the database, past the store.
  void rawSQL(const std::string& sql) {
    if (GetParam() == Engine::PostgreSQL) {
      TestConnection(where_).rows(sql.c_str());
      return;
    }
    const Finished f = runProgram({"/usr/bin/sqlite3", where_, sql}, dir_.path());
    ASSERT_EQ(f.Status, 0) << f.Stderr;
  }
  Said tool(const std::string& command, Strings more = {}) {
    more.insert(more.begin(), {command, where_});
    return storeTool(more);
  }
  std::string name() const {
    return GetParam() == Engine::PostgreSQL ? maskedPostgresURI(where_) : where_;
  }

  TempDir dir_;
  int stores_ = 0;
  std::string where_;
};

// An hour's open time as the tool writes it, from the calendar of core.
std::string hourText(int64_t ms) {
  const int64_t s = ms / 1000;
  const CivilDate d = civilFromDays(s / 86400);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:00:00Z", static_cast<long long>(d.Year),
                d.Month, d.Day, static_cast<long long>(s % 86400 / 3600));
  return buf;
}

TEST_P(StoreTool, ExportHoldsTheStoredFinalCandlesOfTheWindow) {
  struct Case {
    Strings Args;
    int64_t From, To;  // the window's open times, [From, To)
  };
  const Case cases[] = {
      {{}, firstFinal, t0},
      {{"-from", "2025-05-12"}, t0 - 24 * hour, t0},
      {{"-to", "2025-05-12T00:00:00Z"}, firstFinal, t0 - 24 * hour},
      {{"-from", "2025-05-10T05:30:00Z", "-to", "2025-05-12T02:00:00+02:00"},
       t0 - 66 * hour,
       t0 - 24 * hour},
      {{"-from", "2020-01-01", "-to", "2021-01-01"}, 0, 0},
      {{"-from", "2025-05-13"}, 0, 0},  // the forming candle is not final
  };
  for (const std::string bar : {"1h", "1H"}) {
    for (const Case& c : cases) {
      Strings args = {"-inst", btc, "-bar", bar};
      args.insert(args.end(), c.Args.begin(), c.Args.end());
      SCOPED_TRACE(testing::PrintToString(args));
      const Said csv = tool("export", args);
      ASSERT_EQ(csv.Status, 0) << csv.Err;
      EXPECT_EQ(csv.Err, "");
      std::string want = "open_time,time,open,high,low,close,volume\n";
      for (int64_t t = c.From; t < c.To; t += hour) {
        const Candle k = candleAt(t);
        std::ostringstream line;
        line << t << "," << hourText(t) << "," << k.Open << "," << k.High << "," << k.Low << ","
             << k.Close << "," << k.Volume << "\n";
        want += line.str();
      }
      EXPECT_EQ(csv.Out, want);
      args.insert(args.end(), {"-format", "jsonl"});
      const Said jsonl = tool("export", args);
      ASSERT_EQ(jsonl.Status, 0) << jsonl.Err;
      EXPECT_EQ(lines(jsonl.Out).size(), static_cast<size_t>((c.To - c.From) / hour));
    }
  }
}

TEST_P(StoreTool, ExportWritesEveryValueExactly) {
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
  ASSERT_TRUE(s) << s.error().Message;
  const double inf = std::numeric_limits<double>::infinity();
  CandlePage odd;
  odd.Candles = {{60'000, -0.0, 0.1 + 0.2, 5e-324, 1e21, std::nan("")},
                 {120'000, inf, -inf, 1e-7, 1.7976931348623157e308, 123456789.12345679}};
  odd.Rows = 2;
  s.value()->savePage("ODD", "1m", odd, std::nullopt, 100, false);
  const Said csv = tool("export", {"-inst", "ODD", "-bar", "1m"});
  EXPECT_EQ(csv.Out,
            "open_time,time,open,high,low,close,volume\n"
            "60000,1970-01-01T00:01:00Z,-0,0.30000000000000004,5e-324,1e+21,NaN\n"
            "120000,1970-01-01T00:02:00Z,Infinity,-Infinity,1e-07,1.7976931348623157e+308,"
            "123456789.12345679\n");
  const Said jsonl = tool("export", {"-inst", "ODD", "-bar", "1m", "-format", "jsonl"});
  EXPECT_EQ(jsonl.Out,
            "{\"open_time\":60000,\"time\":\"1970-01-01T00:01:00Z\",\"open\":-0,\"high\":0."
            "30000000000000004,\"low\":5e-324,\"close\":1e+21,\"volume\":\"NaN\"}\n"
            "{\"open_time\":120000,\"time\":\"1970-01-01T00:02:00Z\",\"open\":\"Infinity\","
            "\"high\":\"-Infinity\",\"low\":1e-07,\"close\":1.7976931348623157e+308,"
            "\"volume\":123456789.12345679}\n");
  // A series the store lacks is named.
  const Said none = tool("export", {"-inst", btc, "-bar", "5m"});
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Err, "store " + name() + " has no candles of " + btc + " 5m\n");
}

TEST_P(StoreTool, ListShowsEachSeries) {
  const Said text = tool("ls");
  ASSERT_EQ(text.Status, 0) << text.Err;
  EXPECT_EQ(text.Out,
            "instrument     bar  first                 last                  candles  holes  "
            "forming               origin\n"
            "BTC-USDT-SWAP  1H   2025-05-03T01:00:00Z  2025-05-12T23:00:00Z  239      0      "
            "2025-05-13T00:00:00Z  -\n");
  // A hole: the coverage of a stretch is forgotten, its candles kept.
  change([](StoreBackend& b, int64_t id) -> Result<void> {
    const SeriesEdit e = {edit::CoverageGone{firstFinal},
                          edit::CoverageNew{{firstFinal, t0 - 100 * hour}},
                          edit::CoverageNew{{t0 - 90 * hour, t0}}};
    if (Result<void> r = b.apply(id, e); !r) return r;
    return b.setOrigin(id, "https://www.okx.com");
  });
  const Said json = tool("ls", {"-json"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  EXPECT_EQ(json.Out,
            "{\"store\":" + std::string("\"") + name() +
                "\",\"series\":[{\"instrument\":\"BTC-USDT-SWAP\",\"bar\":\"1H\",\"interval\":"
                "\"1h\",\"first\":\"2025-05-03T01:00:00Z\",\"last\":\"2025-05-12T23:00:00Z\","
                "\"candles\":239,\"holes\":[{\"from\":\"2025-05-08T20:00:00Z\",\"to\":\"2025-05-"
                "09T06:00:00Z\"}],\"coverage\":[{\"from\":\"2025-05-03T01:00:00Z\",\"to\":\"2025-"
                "05-08T20:00:00Z\"},{\"from\":\"2025-05-09T06:00:00Z\",\"to\":\"2025-05-13T00:00:"
                "00Z\"}],\"history_begins\":\"2025-05-03T01:00:00Z\",\"forming\":\"2025-05-13T00:"
                "00:00Z\",\"origin\":\"https://www.okx.com\"}]}\n");
}

TEST_P(StoreTool, CheckNamesWhatBreaksThePromise) {
  const Said sound = tool("check");
  EXPECT_EQ(sound.Status, 0) << sound.Out;
  EXPECT_EQ(sound.Out, "ok: 1 series, 239 final candles, 1 covered ranges\n");

  struct Case {
    std::string Name;
    std::function<void()> Break;
    std::string Says;
    int Status = 1;  // 0: a note, no problem
  };
  const std::string series = btc + " 1H: ";
  const Case cases[] = {
      // A range proves that the exchange had no candles where it holds none: inside the history
      // answered, a stretch without candles is the exchange's own hole, whether the exchange
      // left it or candles went from the store's file since.
      {"a hole in the exchange's history inside a covered range",
       [this] {
         Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
         ASSERT_TRUE(s) << s.error().Message;
         CandlePage gap = historyPage(t0 - 99 * hour, 100, t0 - 239 * hour);
         std::erase_if(gap.Candles, [](const Candle& c) {
           return c.OpenTime >= t0 - 150 * hour && c.OpenTime < t0 - 144 * hour;
         });
         gap.Rows = 100;
         s.value()->savePage(btc, "1H", gap, t0 - 99 * hour, 100, true);
         ASSERT_TRUE(s.value()->takingWrites());
       },
       "note: " + series +
           "a hole in the exchange's history from 2025-05-06T18:00:00Z to 2025-05-07T00:00:00Z",
       0},
      {"candles gone from inside a covered range",
       [this] {
         change([](StoreBackend& b, int64_t id) -> Result<void> {
           const TimeRange gone{t0 - 150 * hour, t0 - 147 * hour};
           Result<SeriesRows> rows = b.seriesRows(id, {gone.Lo, gone.Hi - 1});
           if (!rows) return rows.error();
           Result<SeriesEdit> e = clearCandles(std::move(rows).value(), gone);
           if (!e) return e.error();
           return b.apply(id, e.value());
         });
       },
       "note: " + series +
           "a hole in the exchange's history from 2025-05-06T18:00:00Z to 2025-05-06T21:00:00Z",
       0},
      {"a range claiming past the newest candle",
       [this] {
         change([](StoreBackend& b, int64_t id) {
           return b.apply(id, {edit::CoverageNew{{firstFinal, t0 + 5 * hour}}});
         });
       },
       series + "a covered range lacks candles from 2025-05-13T00:00:00Z to 2025-05-13T05:00:00Z"},
      {"overlapping ranges",
       [this] {
         change([](StoreBackend& b, int64_t id) {
           return b.apply(id, {edit::CoverageNew{{t0 - 10 * hour, t0 - 5 * hour}}});
         });
       },
       series + "covered ranges overlap from 2025-05-12T14:00:00Z to 2025-05-13T00:00:00Z"},
      {"a block that does not decode", [this] { rawSQL("UPDATE blocks SET data = 'damaged'"); },
       series + "a block of candles does not decode"},
      {"candles of no series", [this] { rawSQL("DELETE FROM series"); },
       "store: rows of no series: 3 in blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();  // a store of its own
    c.Break();
    const Said checked = tool("check");
    EXPECT_EQ(checked.Status, c.Status) << checked.Out;
    EXPECT_NE(checked.Out.find(c.Says), std::string::npos) << checked.Out;
    if (c.Status == 0) {
      const std::string last = lines(checked.Out).back();
      EXPECT_TRUE(last.starts_with("ok: 1 series, ") &&
                  last.ends_with(" final candles, 1 covered ranges, 1 holes in the exchange's "
                                 "history"))
          << checked.Out;
    } else {
      EXPECT_TRUE(lines(checked.Out).back().starts_with("not ok: ")) << checked.Out;
    }
  }
}

TEST_P(StoreTool, PruneKeepsThePromise) {
  // Before a time between two candles: the range is cut there, the beginning dropped.
  const Said pruned = tool("prune", {"-bar", "1h", "-before", "2025-05-12T12:30:00Z"});
  ASSERT_EQ(pruned.Status, 0) << pruned.Err;
  EXPECT_EQ(pruned.Out,
            "pruned 228 final candles from 1 series (0 gone whole) in " + name() + "\n");
  EXPECT_EQ(tool("check").Status, 0);
  const Said json = tool("ls", {"-json"});
  EXPECT_NE(json.Out.find("\"first\":\"2025-05-12T13:00:00Z\",\"last\":\"2025-05-12T23:00:00Z\","
                          "\"candles\":11,\"holes\":[],\"coverage\":[{\"from\":\"2025-05-12T12:"
                          "30:00Z\",\"to\":\"2025-05-13T00:00:00Z\"}],\"history_begins\":null"),
            std::string::npos)
      << json.Out;
  // A run no longer finds a page proven that reached into what went.
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, true);
  ASSERT_TRUE(s) << s.error().Message;
  EXPECT_FALSE(s.value()->provenPage(btc, "1H", t0 - 11 * hour, 5));
  EXPECT_TRUE(s.value()->provenPage(btc, "1H", t0 - 1 * hour, 5));

  // Another instrument's series is left alone; without -before the series goes whole.
  EXPECT_EQ(tool("prune", {"-inst", "ETH-USDT-SWAP"}).Out,
            "pruned 0 final candles from 0 series (0 gone whole) in " + name() + "\n");
  EXPECT_EQ(tool("prune", {"-inst", btc}).Out,
            "pruned 11 final candles from 1 series (1 gone whole) in " + name() + "\n");
  EXPECT_EQ(lines(tool("ls").Out).size(), 1u);
  EXPECT_EQ(tool("check").Out, "ok: 0 series, 0 final candles, 0 covered ranges\n");
}

TEST_P(StoreTool, PruneBeforeTheBeginningKeepsIt) {
  const Said pruned = tool("prune", {"-before", "2025-05-03T01:00:00Z"});
  EXPECT_EQ(pruned.Out, "pruned 0 final candles from 0 series (0 gone whole) in " + name() + "\n");
  EXPECT_NE(tool("ls", {"-json"}).Out.find("\"history_begins\":\"2025-05-03T01:00:00Z\""),
            std::string::npos);
  // Every candle final and forming before the time: the series goes whole.
  EXPECT_EQ(tool("prune", {"-before", "2025-05-14"}).Out,
            "pruned 239 final candles from 1 series (1 gone whole) in " + name() + "\n");
  const Said vacuumed = tool("vacuum");
  EXPECT_EQ(vacuumed.Status, 0) << vacuumed.Err;
  EXPECT_EQ(vacuumed.Out, "vacuumed " + name() + "\n");
}

// Funding as runs keep it: two spans of 8-hourly settlements, a day apart.
void fillFunding(CandleStore& s) {
  s.saveFunding(btc, {t0 - 48 * hour,
                      t0 - 24 * hour,
                      {{t0 - 48 * hour, 1e-4},
                       {t0 - 40 * hour, -2.5e-4},
                       {t0 - 32 * hour, 0.0003},
                       {t0 - 24 * hour, -0.0}}});
  s.saveFunding(btc, {t0 - 8 * hour, t0, {{t0 - 8 * hour, 5e-5}, {t0, 1e-4}}});
  ASSERT_TRUE(s.takingWrites());
}

TEST_P(StoreTool, FundingIsListedAndExported) {
  const Said before = tool("ls");
  {
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
    ASSERT_TRUE(s) << s.error().Message;
    fillFunding(*s.value());
  }
  // The candle lines as they were, then a line per instrument with funding.
  const Said listed = tool("ls");
  ASSERT_EQ(listed.Status, 0) << listed.Err;
  EXPECT_EQ(listed.Out, before.Out +
                            "\n"
                            "funding        from                  to                    "
                            "settlements  gaps\n"
                            "BTC-USDT-SWAP  2025-05-11T00:00:00Z  2025-05-13T00:00:00Z  6      "
                            "      1\n");
  const Said json = tool("ls", {"-json"});
  EXPECT_TRUE(json.Out.ends_with(
      "}],\"funding\":[{\"instrument\":\"BTC-USDT-SWAP\",\"settlements\":6,\"spans\":[{\"from\":"
      "\"2025-05-11T00:00:00Z\",\"to\":\"2025-05-12T00:00:00Z\"},{\"from\":\"2025-05-12T16:00:"
      "00Z\",\"to\":\"2025-05-13T00:00:00Z\"}]}]}\n"))
      << json.Out;

  struct Case {
    Strings Args;
    int Status;
    std::string Out, Err;
  };
  const Case cases[] = {
      {{"-inst", btc, "-funding", "-from", "2025-05-11T08:00:00Z", "-to", "2025-05-13"},
       0,
       "funding_time,time,rate\n"
       "1746950400000,2025-05-11T08:00:00Z,-0.00025\n"
       "1746979200000,2025-05-11T16:00:00Z,3e-04\n"
       "1747008000000,2025-05-12T00:00:00Z,-0\n"
       "1747065600000,2025-05-12T16:00:00Z,5e-05\n",
       ""},
      {{"-inst", btc, "-funding", "-from", "2025-05-13", "-format", "jsonl"},
       0,
       "{\"funding_time\":1747094400000,\"time\":\"2025-05-13T00:00:00Z\",\"rate\":1e-04}\n",
       ""},
      {{"-inst", "ETH-USDT-SWAP", "-funding"},
       1,
       "",
       "store " + name() + " has no funding of ETH-USDT-SWAP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const Said got = tool("export", c.Args);
    EXPECT_EQ(got.Status, c.Status) << got.Err;
    EXPECT_EQ(got.Out, c.Out);
    EXPECT_EQ(got.Err, c.Err);
  }
  const Said both = tool("export", {"-inst", btc, "-bar", "1h", "-funding"});
  EXPECT_EQ(both.Status, 2);
  EXPECT_TRUE(both.Err.starts_with("vantrel-store: export takes -bar or -funding, not both\n"))
      << both.Err;
}

TEST_P(StoreTool, CheckNamesFundingThatBreaksThePromise) {
  {
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
    ASSERT_TRUE(s) << s.error().Message;
    fillFunding(*s.value());
  }
  const Said sound = tool("check");
  EXPECT_EQ(sound.Status, 0) << sound.Out;
  EXPECT_EQ(sound.Out,
            "ok: 1 series, 239 final candles, 1 covered ranges, 6 funding settlements of 1 "
            "instruments\n");
  const bool server = GetParam() == Engine::PostgreSQL;
  const std::string inf = server ? "'Infinity'" : "9e999";
  struct Case {
    std::string Name, SQL, Says;
  };
  const std::string f = btc + " funding: ";
  const Case cases[] = {
      {"a settlement outside every span",
       "INSERT INTO funding VALUES ('" + btc + "', " + std::to_string(t0 - 16 * hour) + ", 0.001)",
       f + "a funding settlement outside every span at 2025-05-12T08:00:00Z"},
      {"spans that overlap",
       "UPDATE funding_spans SET span_to = " + std::to_string(t0 - 4 * hour) +
           " WHERE span_from = " + std::to_string(t0 - 48 * hour),
       f + "funding spans overlap or meet from 2025-05-12T16:00:00Z to 2025-05-12T20:00:00Z"},
      {"an empty span",
       "INSERT INTO funding_spans VALUES ('" + btc + "', " + std::to_string(t0 + 8 * hour) + ", " +
           std::to_string(t0 + 7 * hour) + ")",
       f + "a funding span is empty from 2025-05-13T08:00:00Z to 2025-05-13T07:00:00Z"},
      {"a rate that is not finite",
       "UPDATE funding SET rate = " + inf + " WHERE funding_time = " + std::to_string(t0),
       f + "a funding rate is not finite at 2025-05-13T00:00:00Z"},
      {"settlements without a span", "DELETE FROM funding_spans",
       f + "a funding settlement outside every span at 2025-05-11T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
    ASSERT_TRUE(s) << s.error().Message;
    fillFunding(*s.value());
    s.value().reset();
    rawSQL(c.SQL);
    const Said checked = tool("check");
    EXPECT_EQ(checked.Status, 1) << checked.Out;
    EXPECT_NE(checked.Out.find(c.Says + "\n"), std::string::npos) << checked.Out;
    EXPECT_TRUE(lines(checked.Out).back().starts_with("not ok: ")) << checked.Out;
  }
}

TEST_P(StoreTool, PruneCutsFundingAsItCutsCandles) {
  struct Case {
    Strings Args;
    std::string Says;
    std::vector<FundingSpan> Left;
    size_t Settlements;
  };
  const Case cases[] = {
      // Inside the first span: it is cut at the time, and nothing before is vouched for.
      {{"-before", "2025-05-11T12:00:00Z"},
       "pruned 203 final candles from 1 series (0 gone whole) and 2 funding settlements of 1 "
       "instruments",
       {{t0 - 36 * hour, t0 - 24 * hour}, {t0 - 8 * hour, t0}},
       4},
      // A prune narrowed by a bar is of candles only.
      {{"-bar", "1h", "-before", "2025-05-12T12:30:00Z"},
       "pruned 228 final candles from 1 series (0 gone whole)",
       {{t0 - 48 * hour, t0 - 24 * hour}, {t0 - 8 * hour, t0}},
       6},
      {{"-inst", btc},
       "pruned 239 final candles from 1 series (1 gone whole) and 6 funding settlements of 1 "
       "instruments",
       {},
       0},
      {{"-inst", "ETH-USDT-SWAP"},
       "pruned 0 final candles from 0 series (0 gone whole)",
       {{t0 - 48 * hour, t0 - 24 * hour}, {t0 - 8 * hour, t0}},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    SetUp();
    {
      Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
      ASSERT_TRUE(s) << s.error().Message;
      fillFunding(*s.value());
    }
    const Said pruned = tool("prune", c.Args);
    ASSERT_EQ(pruned.Status, 0) << pruned.Err;
    EXPECT_EQ(pruned.Out, c.Says + " in " + name() + "\n");
    EXPECT_EQ(tool("check").Status, 0) << tool("check").Out;
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, true);
    ASSERT_TRUE(s) << s.error().Message;
    Result<FundingKept> kept = s.value()->keptFunding(btc);
    ASSERT_TRUE(kept) << kept.error().Message;
    ASSERT_EQ(kept.value().Spans.size(), c.Left.size());
    for (size_t i = 0; i < c.Left.size(); ++i) {
      EXPECT_EQ(kept.value().Spans[i].From, c.Left[i].From) << i;
      EXPECT_EQ(kept.value().Spans[i].To, c.Left[i].To) << i;
    }
    EXPECT_EQ(kept.value().Rates.size(), c.Settlements);
  }
}

// The rows of sql, each as its cells joined by "|", NULL as "NULL", on either engine.
Strings tableRows(const std::string& where, const std::string& sql, const TempDir& dir) {
  Strings out;
  if (isPostgresURI(where)) {
    for (const std::vector<std::string>& row : TestConnection(where).rows(sql.c_str())) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "|" : "") + row[i];
      out.push_back(line);
    }
    return out;
  }
  const Finished f = runProgram(
      {"/usr/bin/sqlite3", "-separator", "|", "-nullvalue", "NULL", where, sql}, dir.path());
  EXPECT_EQ(f.Status, 0) << f.Stderr;
  return lines(f.Stdout);
}

// Every table and column of the store's schema, as "table|column": each is compared below, so a
// table or a column added later must be added there too.
const Strings storeSchema = {"blocks|series",
                             "blocks|lo",
                             "blocks|hi",
                             "blocks|n",
                             "blocks|data",
                             "coverage|series",
                             "coverage|lo",
                             "coverage|hi",
                             "forming|series",
                             "forming|open_time",
                             "forming|data",
                             "funding|inst_id",
                             "funding|funding_time",
                             "funding|rate",
                             "funding_spans|inst_id",
                             "funding_spans|span_from",
                             "funding_spans|span_to",
                             "listing|pos",
                             "listing|inst_id",
                             "listing|state",
                             "listing|settle_ccy",
                             "listing|ct_type",
                             "listing_saved|one",
                             "listing_saved|instruments",
                             "series|id",
                             "series|inst_id",
                             "series|bar",
                             "series|history_begins",
                             "series|origin",
                             "series|newest_seen"};

Strings schemaOf(const std::string& where, const TempDir& dir) {
  return tableRows(where,
                   isPostgresURI(where)
                       ? "SELECT table_name, column_name FROM information_schema.columns WHERE "
                         "table_schema = current_schema() AND table_name <> 'store_meta' ORDER "
                         "BY table_name, ordinal_position"
                       : "SELECT m.name, p.name FROM sqlite_master m JOIN "
                         "pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, "
                         "p.cid",
                   dir);
}

// Everything a store holds, engine aside: every table's rows with series ids replaced by their
// instrument and bar, and the final candles bit for bit (a copy packs its blocks anew).
Strings storeContents(const std::string& where, const TempDir& dir) {
  const bool server = isPostgresURI(where);
  Strings out;
  const std::string hex = server ? "encode(f.data, 'hex')" : "lower(hex(f.data))";
  const std::pair<std::string, std::string> tables[] = {
      {"series",
       "SELECT inst_id, bar, history_begins, origin, newest_seen FROM series ORDER BY 1, 2"},
      {"coverage",
       "SELECT s.inst_id, s.bar, c.lo, c.hi FROM coverage c JOIN series s ON s.id = c.series "
       "ORDER BY 1, 2, 3"},
      {"forming", "SELECT s.inst_id, s.bar, f.open_time, " + hex +
                      " FROM forming f JOIN series s ON s.id = f.series ORDER BY 1, 2, 3"},
      {"blocks",
       "SELECT s.inst_id, s.bar, sum(b.n), min(b.lo), max(b.hi) FROM blocks b JOIN series s ON "
       "s.id = b.series GROUP BY 1, 2 ORDER BY 1, 2"},
      {"listing", "SELECT pos, inst_id, state, settle_ccy, ct_type FROM listing ORDER BY 1"},
      {"funding_spans", "SELECT inst_id, span_from, span_to FROM funding_spans ORDER BY 1, 2"},
      {"listing_saved", "SELECT one, instruments FROM listing_saved"}};
  for (const auto& [table, query] : tables) {
    out.push_back("table " + table);
    for (std::string& row : tableRows(where, query, dir)) out.push_back(std::move(row));
  }
  Result<std::unique_ptr<AdminStore>> s = AdminStore::open(where, false);
  EXPECT_TRUE(s) << s.error().Message;
  if (!s) return out;
  Result<std::vector<SeriesSummary>> all = s.value()->list();
  EXPECT_TRUE(all) << all.error().Message;
  if (!all) return out;
  for (const SeriesSummary& series : all.value()) {
    Result<std::vector<Candle>> cs =
        s.value()->finalCandles(series.Info.InstID, series.Info.Bar, {INT64_MIN, INT64_MAX});
    EXPECT_TRUE(cs) << cs.error().Message;
    if (!cs) continue;
    for (const Candle& c : cs.value()) {
      std::ostringstream line;
      line << series.Info.InstID << " " << series.Info.Bar << " " << c.OpenTime;
      for (const double x : {c.Open, c.High, c.Low, c.Close, c.Volume}) {
        line << " " << std::bit_cast<uint64_t>(x);
      }
      out.push_back(line.str());
    }
  }
  Result<std::vector<FundingSummary>> funding = s.value()->listFunding();
  EXPECT_TRUE(funding) << funding.error().Message;
  if (!funding) return out;
  for (const FundingSummary& f : funding.value()) {
    Result<std::vector<FundingRate>> rates =
        s.value()->fundingRates(f.InstID, {INT64_MIN, INT64_MAX});
    EXPECT_TRUE(rates) << rates.error().Message;
    if (!rates) continue;
    for (const FundingRate& r : rates.value()) {
      out.push_back(f.InstID + " funding " + std::to_string(r.Time) + " " +
                    std::to_string(std::bit_cast<uint64_t>(r.Rate)));
    }
  }
  return out;
}

TEST_P(StoreTool, ACopyHoldsEveryTableOfTheOriginal) {
  {
    // A second series from a recorded origin whose exchange's clock went back: the last run saw
    // less than the store holds, and offline runs start where it did.
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
    ASSERT_TRUE(s) << s.error().Message;
    s.value()->fetchFrom("http://127.0.0.1:9");
    s.value()->savePage("ETH-USDT-SWAP", "1H", historyPage(t0, 100), std::nullopt, 100, true);
    s.value()->savePage("ETH-USDT-SWAP", "1H", historyPage(t0 - 10 * hour, 100), std::nullopt, 100,
                        true);
    // Funding in two spans, a rate of -0 among it.
    s.value()->saveFunding("ETH-USDT-SWAP", {0, 16 * hour, {{0, -0.0}, {8 * hour, 1e-4}}});
    s.value()->saveFunding("ETH-USDT-SWAP", {t0 - 8 * hour, t0, {{t0, -2.5e-4}}});
    ASSERT_TRUE(s.value()->takingWrites());
  }
  EXPECT_EQ(schemaOf(where_, dir_), storeSchema);
  const Strings original = storeContents(where_, dir_);
  ASSERT_NE(std::find(original.begin(), original.end(),
                      "ETH-USDT-SWAP|1H|NULL|http://127.0.0.1:9|" + std::to_string(t0 - 11 * hour)),
            original.end())
      << testing::PrintToString(original);
  // Into the same engine, and through the other one and back where there is a server.
  const auto sqliteStore = [&] {
    return (dir_ / ("copy" + std::to_string(stores_++) + ".db")).string();
  };
  const bool server = GetParam() == Engine::PostgreSQL;
  Strings chain = {where_};
  if (testPostgres().Skip.empty()) chain.push_back(server ? sqliteStore() : freshStoreURI());
  chain.push_back(server ? freshStoreURI() : sqliteStore());
  for (size_t i = 1; i < chain.size(); ++i) {
    SCOPED_TRACE(maskedPostgresURI(chain[i]));
    const Said copied = storeTool({"copy", chain[i - 1], chain[i]});
    ASSERT_EQ(copied.Status, 0) << copied.Err;
    EXPECT_NE(copied.Out.find(", 3 funding settlements of 1 instruments and the instrument "
                              "listing from "),
              std::string::npos)
        << copied.Out;
    EXPECT_EQ(schemaOf(chain[i], dir_), storeSchema);
    EXPECT_EQ(storeContents(chain[i], dir_), original);
  }
  // Funding alone makes a store one that a copy does not merge into.
  const std::string kept = sqliteStore();
  {
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(kept, false);
    ASSERT_TRUE(s) << s.error().Message;
    s.value()->saveFunding(btc, {0, 0, {{0, 1e-4}}});
  }
  const Said refused = storeTool({"copy", where_, kept});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Err, "store " + kept +
                             " already holds funding of 1 instruments: copy writes only into an "
                             "empty store\n");
}

// A store of version 2 (the same tables, no funding) is brought to version 3 in place by the
// first open that may write it, every candle byte kept; until then offline runs read it as it
// is, holding no funding.
TEST_P(StoreTool, AVersionTwoStoreGainsFundingInPlace) {
  const bool server = GetParam() == Engine::PostgreSQL;
  const std::string hex = server ? "encode(data, 'hex')" : "lower(hex(data))";
  const Strings candles = {
      "SELECT series, lo, hi, n, " + hex + " FROM blocks ORDER BY 1, 2",
      "SELECT series, open_time, " + hex + " FROM forming ORDER BY 1, 2",
      "SELECT series, lo, hi FROM coverage ORDER BY 1, 2",
      "SELECT id, inst_id, bar, history_begins, origin, newest_seen FROM series ORDER BY 1"};
  const auto bytes = [&] {
    Strings out;
    for (const std::string& sql : candles) {
      for (std::string& row : tableRows(where_, sql, dir_)) out.push_back(std::move(row));
    }
    return out;
  };
  const Strings before = bytes();
  ASSERT_GT(before.size(), 3u);
  const std::string version =
      server ? "SELECT value FROM store_meta WHERE key = 'schema_version'" : "PRAGMA user_version";
  rawSQL("DROP TABLE funding");
  rawSQL("DROP TABLE funding_spans");
  rawSQL(server ? "UPDATE store_meta SET value = '2' WHERE key = 'schema_version'"
                : "PRAGMA user_version = 2");
  if (!server) {
    // Read-only, it stays as it is and keeps no funding.
    Result<std::unique_ptr<CandleStore>> ro =
        CandleStore::open("file:" + where_ + "?mode=ro", true);
    ASSERT_TRUE(ro) << ro.error().Message;
    Result<FundingKept> none = ro.value()->keptFunding(btc);
    ASSERT_TRUE(none) << none.error().Message;
    EXPECT_TRUE(none.value().Spans.empty());
    EXPECT_EQ(tableRows(where_, version, dir_), Strings{"2"});
    EXPECT_EQ(tool("ls").Status, 0);
  }
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(where_, false);
  ASSERT_TRUE(s) << s.error().Message;
  EXPECT_EQ(tableRows(where_, version, dir_), Strings{"3"});
  EXPECT_EQ(bytes(), before);
  Result<FundingKept> empty = s.value()->keptFunding(btc);
  ASSERT_TRUE(empty) << empty.error().Message;
  EXPECT_TRUE(empty.value().Spans.empty());
  fillFunding(*s.value());
  EXPECT_EQ(tool("check").Status, 0) << tool("check").Out;
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTool, ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const ::testing::TestParamInfo<Engine>& p) {
                           return p.param == Engine::SQLite ? "SQLite" : "PostgreSQL";
                         });

// A whole vantrel run in-process with a fixed identity, so that its files compare byte for byte.
struct RunFiles {
  int Status = -1;
  std::string Rows, Trades, Summary, Stderr;
};

RunFiles vantrelRun(Strings args, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  args.insert(args.end(), {"-out", (dir / "rows.jsonl").string(), "-trades-out",
                           (dir / "trades.jsonl").string()});
  std::ostringstream out, err;
  const Platform p = fixedPlatform(out, err);
  RunFiles f;
  f.Status = run(args, p);
  f.Rows = readFile(dir / "rows.jsonl");
  f.Trades = readFile(dir / "trades.jsonl");
  f.Summary = out.str();
  f.Stderr = err.str();
  return f;
}

const Strings runArgs = {"-max-symbols",  "2", "-intervals",  "1m,1h", "-candle-mode", "history",
                         "-history-days", "1", "-page-limit", "200",   "-min-candles", "10"};

Strings withStore(Strings args, const std::string& store, bool offline) {
  args.insert(args.end(), {"-store", store});
  if (offline) args.push_back("-offline");
  return args;
}

TEST(StoreToolCopy, AnOfflineRunFromTheCopyWritesTheSameBytes) {
  TempDir dir;
  const std::string original = (dir / "original.db").string();
  std::string origin;  // every series' as the run records it
  {
    Simulator sim(VANTREL_SIM_EXE, {"--forming=1"}, dir.path());
    origin = sim.origin();
    Strings args = withStore(runArgs, original, false);
    args.insert(args.end(), {"-base-url", sim.origin()});
    const RunFiles fill = vantrelRun(args, dir / "fill");
    ASSERT_EQ(fill.Status, 0) << fill.Stderr;
  }
  // Through a server and back where there is one, and file to file.
  Strings copies = {original};
  if (testPostgres().Skip.empty()) {
    copies.push_back(freshStoreURI());
  } else if (requireServers()) {
    ADD_FAILURE() << testPostgres().Skip << " (CI is set: no skipping)";
  }
  copies.push_back((dir / "copy.db").string());
  for (size_t i = 1; i < copies.size(); ++i) {
    const Said copied = storeTool({"copy", copies[i - 1], copies[i]});
    ASSERT_EQ(copied.Status, 0) << copied.Err;
    EXPECT_TRUE(copied.Out.starts_with("copied 4 series, ")) << copied.Out;
    EXPECT_NE(copied.Out.find(" and the instrument listing from "), std::string::npos);
  }
  const RunFiles want = vantrelRun(withStore(runArgs, original, true), dir / "offline");
  ASSERT_EQ(want.Status, 0) << want.Stderr;
  EXPECT_NE(want.Trades, "");
  const std::string listed = storeTool({"ls", original}).Out;
  EXPECT_NE(listed.find(" " + origin + "\n"), std::string::npos) << listed;
  for (size_t i = 1; i < copies.size(); ++i) {
    SCOPED_TRACE(maskedPostgresURI(copies[i]));
    const RunFiles got = vantrelRun(withStore(runArgs, copies[i], true), dir / "offline");
    EXPECT_EQ(got.Status, 0) << got.Stderr;
    EXPECT_EQ(got.Rows, want.Rows);
    EXPECT_EQ(got.Trades, want.Trades);
    EXPECT_EQ(got.Summary, want.Summary);
    EXPECT_EQ(storeTool({"ls", copies[i]}).Out, listed);
    EXPECT_EQ(storeTool({"check", copies[i]}).Status, 0);
  }
  // A store that holds series is not merged into.
  const Said again = storeTool({"copy", original, copies.back()});
  EXPECT_EQ(again.Status, 1);
  EXPECT_EQ(again.Err, "store " + copies.back() +
                           " already holds 4 series: copy writes only into an empty store\n");
}

// Bad stores read as they do to vantrel, and end with exit status 2 before any work.
TEST(StoreToolStores, BadStoresSayWhatVantrelSays) {
  TempDir dir;
  const auto sqlite = [&](const std::string& sql) {
    const Finished f = runProgram({"/usr/bin/sqlite3", (dir / "s.db").string(), sql}, dir.path());
    EXPECT_EQ(f.Status, 0) << f.Stderr;
  };
  struct Case {
    std::string Name;
    std::function<std::string()> Make;
    std::string Says;
  };
  const std::string unreachable = "postgresql://vantrel:s3cret@127.0.0.1:1/postgres";
  std::vector<Case> cases = {
      {"no such file", [&] { return (dir / "none.db").string(); }, "none.db does not exist"},
      {"not SQLite",
       [&] {
         writeFile(dir / "s.db", std::string(4096, 'x'));
         return (dir / "s.db").string();
       },
       "file is not a database"},
      {"another program's database",
       [&] {
         sqlite("CREATE TABLE notes (x TEXT)");
         return (dir / "s.db").string();
       },
       "not a vantrel candle store"},
      {"a newer schema",
       [&] {
         sqlite("PRAGMA application_id = 1448366668; PRAGMA user_version = 9; CREATE TABLE t (x)");
         return (dir / "s.db").string();
       },
       "schema version 9 is newer"},
      {"an unreachable server", [&] { return unreachable; }, "cannot connect"},
  };
  if (testPostgres().Skip.empty()) {
    cases.push_back({"a database without a store", [] { return freshStoreURI(); },
                     "no candle store in this database"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(dir / "s.db");
    const std::string store = c.Make();
    const RunFiles vantrel = vantrelRun(withStore({}, store, true), dir / "run");
    EXPECT_EQ(vantrel.Status, 2);
    for (const std::string command : {"ls", "check", "vacuum"}) {
      const Said said = storeTool({command, store});
      EXPECT_EQ(said.Status, 2);
      EXPECT_EQ(said.Out, "");
      EXPECT_EQ(said.Err, vantrel.Stderr);
      EXPECT_NE(said.Err.find(c.Says), std::string::npos) << said.Err;
      EXPECT_EQ(said.Err.find("s3cret"), std::string::npos) << said.Err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

TEST(StoreToolUsage, BadUsageListsTheUsage) {
  struct Case {
    Strings Args;
    std::string Says;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"list", "s.db"}, "unknown command: list"},
      {{"ls"}, "ls takes one store, not 0"},
      {{"copy", "a.db"}, "copy takes two stores (FROM and TO), not 1"},
      {{"ls", "s.db", "-inst", "X"}, "unknown option -inst for ls"},
      {{"export", "s.db", "-inst", "X"}, "export needs -inst and -bar"},
      {{"export", "s.db", "-inst", "X", "-bar", "4h"},
       "unknown bar: 4h (an interval label: 1m, 3m, 5m, 15m, 30m, 1h, 2h; or the exchange's bar "
       "code, such as 1H)"},
      {{"export", "s.db", "-inst", "X", "-bar", "1h", "-from", "2025-02-30"},
       "option -from: invalid time \"2025-02-30\": an RFC 3339 time such as 2025-05-01T00:00:00Z "
       "or "
       "a date such as 2025-05-01"},
      {{"export", "s.db", "-inst", "X", "-bar", "1h", "-format", "xml"},
       "option -format: csv or jsonl, not xml"},
      {{"export", "s.db", "-inst", "X", "-bar", "1h", "-from", "2025-05-02", "-to", "2025-05-01"},
       "-from 2025-05-02 is not before -to 2025-05-01"},
      {{"prune", "s.db"}, "prune needs -inst, -bar or -before"},
      {{"export", "s.db", "-inst"}, "option -inst needs a value"},
      {{"ls", "postgresql://u:s3cret@h/db", "postgresql://u:s3cret@h/db"},
       "ls takes one store, not 2"},
      {{"export", "s.db", "-inst", "X", "-bar", "postgresql://u:s3cret@h/db"},
       "unknown bar: postgresql://u:***@h/db (an interval label: 1m, 3m, 5m, 15m, 30m, 1h, 2h; or "
       "the exchange's bar code, such as 1H)"},
  };
  TempDir dir;
  // The store exists, so that only the usage is wrong.
  const std::string store = (dir / "s.db").string();
  ASSERT_TRUE(AdminStore::open(store, true));
  for (const Case& c : cases) {
    Strings args = c.Args;
    for (std::string& a : args) {
      if (a == "s.db") a = store;
    }
    SCOPED_TRACE(testing::PrintToString(args));
    const Said said = storeTool(args);
    EXPECT_EQ(said.Status, 2);
    EXPECT_EQ(said.Out, "");
    EXPECT_EQ(said.Err, "vantrel-store: " + c.Says + "\n\n" + storeToolUsage()) << said.Err;
  }
  const Said help = storeTool({"-h"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out, storeToolUsage());
  EXPECT_EQ(help.Err, "");
}

// The tool reads times by the same rule as the run: the table both tools' tests share.
TEST(StoreToolTimes, ReadTimesAsTheRunDoes) {
  for (const TimeTextCase& c : timeTextCases) {
    SCOPED_TRACE(c.In);
    Result<int64_t> got = parseTime(c.In);
    ASSERT_EQ(static_cast<bool>(got), c.accepted());
    if (got) {
      EXPECT_EQ(timeText(got.value()), c.Want);
    } else {
      EXPECT_EQ(got.error().Message,
                "invalid time \"" + std::string(c.In) +
                    "\": an RFC 3339 time such as 2025-05-01T00:00:00Z or a date such as "
                    "2025-05-01");
    }
  }
  EXPECT_EQ(timeText(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(timeText(1'746'057'600'000), "2025-05-01T00:00:00Z");
}

// A store made with 4 KiB pages takes 64 KiB ones when vacuumed alone; with another connection
// open it keeps them, and the tool says so rather than only "vacuumed".
TEST(StoreToolVacuum, SaysWhenAStoreKeepsItsSmallerPages) {
  TempDir dir;
  const std::string db = dir / "candles.db";
  std::filesystem::copy_file(std::filesystem::path(VANTREL_TEST_DATA) / "store-v1" / "candles.db",
                             db);
  const auto pageSize = [&] {
    const std::string head = readFile(db).substr(16, 2);
    const unsigned size =
        static_cast<unsigned char>(head[0]) << 8 | static_cast<unsigned char>(head[1]);
    return size == 1 ? 65'536u : size;
  };
  {
    Result<std::unique_ptr<CandleStore>> other = CandleStore::open(db, false);
    ASSERT_TRUE(other) << other.error().Message;
    const Said kept = storeTool({"vacuum", db});
    EXPECT_EQ(kept.Status, 0) << kept.Err;
    EXPECT_EQ(kept.Out, "vacuumed " + db +
                            "; its pages stay at 4096 bytes (not 65536): another connection has "
                            "it open; vacuum it again when none has\n");
    EXPECT_EQ(pageSize(), 4096u);
  }
  const Said alone = storeTool({"vacuum", db});
  EXPECT_EQ(alone.Status, 0) << alone.Err;
  EXPECT_EQ(alone.Out, "vacuumed " + db + "\n");
  EXPECT_EQ(pageSize(), 65'536u);
}

}  // namespace
}  // namespace vantrel
