// tests/exchange_sim_test.cpp: the local exchange simulator, driven over HTTP as the worker and
// the benchmarks drive it, and the rate limiter against the limits it enforces.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using Row = std::vector<std::string>;

// This instant is a whole number of UTC days, 20,221 times 86,400,000 ms. It is therefore a
// boundary of every bar length and of the eight-hour funding steps used below, which keeps the
// expected counts simple.
constexpr int64_t defaultNow = 1'747'094'400'000;  // the simulator's default --now-ms

// The build directory comes from the environment, so one test binary can run against any build
// tree. When the variable is unset, the path is relative to the directory the tests run in.
std::string simPath() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tools/exchange-sim/vantrel-exchange-sim";
}

std::string fillPath() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tools/exchange-sim/vantrel-store-fill";
}

// A simulator of its own in a temporary directory, and a keep-alive client for it.
struct Sim {
  // Each Sim starts its own process, so its counters, cache and fault draws begin afresh and tests
  // do not disturb each other.
  explicit Sim(const std::vector<std::string>& flags)
      : Server(simPath(), flags, Dir.path()), Client(Server.origin()) {
    // Consecutive requests share one connection, which the connection counter and the
    // idle-connection test depend on.
    Client.set_keep_alive(true);
    // Bodies are unpacked before a test sees them, so a compressed answer can be compared directly
    // with an identity one.
    Client.set_decompress(true);
  }
  // The order of these three members matters. They are constructed top to bottom, and the server
  // needs the directory's path just as the client needs the server's origin. Destruction runs the
  // other way, so the directory goes last.
  TempDir Dir;
  Simulator Server;
  httplib::Client Client;
};

// Status 0 stands for a request that got no HTTP answer. Encoding is "" when the answer carries no
// Content-Encoding header, which is how the tests recognise an uncompressed reply.
struct Reply {
  int Status = 0;
  std::string Body;
  std::string Encoding;
  std::string Type;
};

// A transport error is recorded as a test failure and yields an empty Reply, so the caller's loop
// goes on and its own status check fails too. A test that expects the transfer to break must call
// Client.Get itself.
Reply get(httplib::Client& c, const std::string& target, httplib::Headers headers = {}) {
  httplib::Result r = c.Get(target, headers);
  if (!r) {
    ADD_FAILURE() << target << ": " << httplib::to_string(r.error());
    return {};
  }
  return {r->status, r->body, r->get_header_value("Content-Encoding"),
          r->get_header_value("Content-Type")};
}

// The rows of a successful candle answer; the simulator writes compact JSON of plain strings.
std::vector<Row> rowsOf(const std::string& body) {
  // The prefix is 29 characters long and is compared exactly, so a change in spacing or member
  // order of the envelope fails here rather than as a confusing row error.
  const std::string head = R"({"code":"0","msg":"","data":[)";
  EXPECT_EQ(body.substr(0, head.size()), head);
  std::vector<Row> rows;
  size_t at = head.size();
  // An empty data array skips this loop and returns no rows, which is how callers see the end of
  // history.
  while (at < body.size() && body[at] == '[') {
    Row row;
    ++at;
    // The scan knows no escapes: a value ends at the next quote. That is enough for times,
    // decimals and the short words of a garbage answer. Indexing one past the last character gives
    // a null character, so a body cut short there ends the loop.
    while (body[at] == '"') {
      const size_t end = body.find('"', at + 1);
      row.push_back(body.substr(at + 1, end - at - 1));
      at = end + 1;
      if (body[at] == ',') ++at;
    }
    EXPECT_EQ(body[at], ']');
    rows.push_back(row);
    ++at;
    if (body[at] == ',') ++at;
  }
  // What is left must be exactly the closing of the envelope, so a number or object among the
  // rows, or text after them, is reported.
  EXPECT_EQ(body.substr(at), "]}");
  return rows;
}

// The query names the endpoint too, as in "candles?instId=..." or "history-candles?instId=...", so
// one helper serves both paths.
std::vector<Row> candles(httplib::Client& c, const std::string& query) {
  const Reply r = get(c, "/api/v5/market/" + query);
  EXPECT_EQ(r.Status, 200) << query << ": " << r.Body;
  return rowsOf(r.Body);
}

// The whole text has to be an integer. For "12a" a failure is recorded and 12 is returned; for ""
// the result is 0. The test carries on in either case.
int64_t toInt(const std::string& s) {
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_TRUE(ec == std::errc() && ptr == s.data() + s.size()) << s;
  return v;
}

// Trailing characters make this false, and so do a leading space or plus sign, because from_chars
// skips neither. It records no test failure, so it can also assert that a text is not a number.
bool isNumber(const std::string& s) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

double toDouble(const std::string& s) {
  double v = 0;
  EXPECT_TRUE(isNumber(s)) << s;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The values of every "key":"value" member, in order.
std::vector<std::string> members(const std::string& body, const std::string& key) {
  std::vector<std::string> out;
  // The pattern holds both quotes of the key and the opening quote of the value. Searching for
  // instId thus passes over instIdCode, and members whose value is a number, null or object are
  // not collected.
  const std::string pat = "\"" + key + "\":\"";
  for (size_t at = body.find(pat); at != std::string::npos; at = body.find(pat, at)) {
    at += pat.size();
    out.push_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

// The order is checked in full because the lists are read by position: index 1 is BTC-USD-SWAP in
// ids, settleCcy and ctType alike, and index 5 is the suspended LOOM-USDT-SWAP.
TEST(ExchangeSimListing, ServesTheMixTheWorkerMustFilterInAFixedOrder) {
  Sim sim({});
  const Reply r = get(sim.Client, "/api/v5/public/instruments?instType=SWAP");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.substr(0, 29), R"({"code":"0","msg":"","data":[)");
  const std::vector<std::string> ids = members(r.Body, "instId");
  EXPECT_EQ(ids, (std::vector<std::string>{"ETH-USDT-SWAP", "BTC-USD-SWAP", "BTC-USDT-SWAP",
                                           "SOL-USDT-SWAP", "XRP-USDT-SWAP", "LOOM-USDT-SWAP",
                                           "DOGE-USDT-SWAP", "ADA-USDT-SWAP"}));
  EXPECT_EQ(members(r.Body, "state"),
            (std::vector<std::string>{"live", "live", "live", "live", "live", "suspend", "live",
                                      "live"}));
  EXPECT_EQ(members(r.Body, "settleCcy")[1], "BTC");
  EXPECT_EQ(members(r.Body, "ctType")[1], "inverse");
  // Members of every JSON type that a reader must skip.
  for (std::string_view part :
       {R"("instIdCode":10000,)", R"("futureSettlement":false,)", R"("note":null,)",
        R"("tradeQuoteCcyList":["USDT"],)", R"("riskTiers":{"auto":true,)", R"("imr":0.01,)"}) {
    EXPECT_NE(r.Body.find(part), std::string::npos) << part;
  }

  Sim wide({"--instruments=40"});
  const std::vector<std::string> all =
      members(get(wide.Client, "/api/v5/public/instruments?instType=SWAP").Body, "instId");
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all[10], "NOVA-USDT-SWAP");  // pre-open
  EXPECT_EQ(std::count(all.begin(), all.end(), "ETH-USD-SWAP"), 1);
  // An unsorted listing ensures that a client relying on alphabetical order would be noticed.
  EXPECT_FALSE(std::is_sorted(all.begin(), all.end()));
}

TEST(ExchangeSimListing, FailsTheFirstRequestsWhenAsked) {
  Sim sim({"--listing-fail=2"});
  // With two failures asked for, the first and second requests get 503 and the third gets the
  // listing, so the count is used up by requests rather than by time.
  for (int want : {503, 503, 200}) {
    const Reply r = get(sim.Client, "/api/v5/public/instruments?instType=SWAP");
    EXPECT_EQ(r.Status, want);
    if (want == 503) {
      // The failure is a web page instead of the JSON envelope, so a client has to cope with a
      // body it cannot parse.
      EXPECT_EQ(r.Type, "text/html");
      EXPECT_GT(r.Body.size(), 200u);
    }
  }
}

TEST(ExchangeSimCandles, RowsHaveTheExchangeLayoutNewestFirst) {
  Sim sim({});
  const std::vector<Row> rows =
      candles(sim.Client, "candles?instId=BTC-USDT-SWAP&bar=5m&limit=300");
  ASSERT_EQ(rows.size(), 300u);
  // The newest bar ends at the last bar boundary at or before now.
  EXPECT_EQ(toInt(rows.front()[0]), defaultNow - 300'000);
  // Columns 0 to 4 are the opening time, open, high, low and close. Columns 5 to 7 only have to be
  // non-negative, and column 8 is "1" in every row served here.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[8], "1");
    const double o = toDouble(r[1]), h = toDouble(r[2]), l = toDouble(r[3]), c = toDouble(r[4]);
    EXPECT_GE(h, std::max(o, c));
    EXPECT_LE(l, std::min(o, c));
    EXPECT_GT(l, 0);
    for (int col = 5; col <= 7; ++col) EXPECT_GE(toDouble(r[static_cast<size_t>(col)]), 0);
    // Plain decimals without trailing zeros, like the exchange's own texts.
    EXPECT_EQ(r[1].find_first_of("eE"), std::string::npos);
    // The zero check applies only to texts with a decimal point: "1.50" would fail, while a whole
    // number such as "100" may end in zero.
    if (r[1].find('.') != std::string::npos) {
      EXPECT_NE(r[1].back(), '0');
    }
    if (i + 1 < rows.size()) {
      EXPECT_EQ(toInt(r[0]) - toInt(rows[i + 1][0]), 300'000);
      // The two prices are compared as texts, so the open must be written with the same digits as
      // the previous close, not merely be near it.
      EXPECT_EQ(r[1], rows[i + 1][4]);  // a bar opens at the previous close
    }
  }
}

// Four five-minute bars cover the same span as twenty one-minute bars, because both lists end at
// the same now.
TEST(ExchangeSimCandles, CoarseBarsAggregateTheirMinutes) {
  Sim sim({});
  const std::vector<Row> fives = candles(sim.Client, "candles?instId=SOL-USDT-SWAP&bar=5m&limit=4");
  const std::vector<Row> ones = candles(sim.Client, "candles?instId=SOL-USDT-SWAP&bar=1m&limit=20");
  ASSERT_EQ(fives.size(), 4u);
  ASSERT_EQ(ones.size(), 20u);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    // Bar k takes minutes 5k to 5k+4. For k = 1 these are rows 5 to 9, where row 9 is the oldest
    // and gives the time and open, and row 5 is the newest and gives the close.
    const auto first = ones.begin() + static_cast<std::ptrdiff_t>(5 * k);  // newest first
    const std::vector<Row> minutes(first, first + 5);
    EXPECT_EQ(fives[k][0], minutes.back()[0]);
    EXPECT_EQ(fives[k][1], minutes.back()[1]);
    EXPECT_EQ(fives[k][4], minutes.front()[4]);
    // The starting values lose against any real price: highs are above 0 and lows far below 1e300,
    // so the first minute replaces both.
    double h = 0, l = 1e300;
    for (const Row& m : minutes) {
      h = std::max(h, toDouble(m[2]));
      l = std::min(l, toDouble(m[3]));
    }
    // Exact equality of doubles is right here, since a coarse bar's high or low is the very value
    // of one of its minutes and not the result of arithmetic.
    EXPECT_EQ(toDouble(fives[k][2]), h);
    EXPECT_EQ(toDouble(fives[k][3]), l);
  }
}

TEST(ExchangeSimCandles, AnswersAreAPureFunctionOfTheSeed) {
  const std::vector<std::string> queries = {
      "/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1m&limit=300",
      "/api/v5/market/history-candles?instId=DOGE-USDT-SWAP&bar=1H&limit=50&after=1747000000000",
      "/api/v5/public/instruments?instType=SWAP"};
  // Simulators a and b are separate processes with one seed, so equal answers show that nothing
  // depends on the process, its start time or earlier requests.
  Sim a({"--seed=7"});
  Sim b({"--seed=7"});
  Sim other({"--seed=8"});
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string first = get(a.Client, q).Body;
    EXPECT_EQ(get(a.Client, q).Body, first);
    EXPECT_EQ(get(b.Client, q).Body, first);
    // Only candle answers are required to change with the seed; the listing is not compared across
    // seeds.
    if (q.find("candles") != std::string::npos) {
      EXPECT_NE(get(other.Client, q).Body, first);
    }
  }
  // The recent path and the history path without a cursor show the same bars.
  EXPECT_EQ(
      get(a.Client, "/api/v5/market/candles?instId=XRP-USDT-SWAP&bar=15m&limit=80").Body,
      get(a.Client, "/api/v5/market/history-candles?instId=XRP-USDT-SWAP&bar=15m&limit=80").Body);
}

// Paging follows the cursor the way a backfill does: each page's oldest time becomes the next
// after, and the joined pages must form one unbroken series.
TEST(ExchangeSimCandles, HistoryPagesJoinWithoutGapsOrOverlaps) {
  // A "now" just before a minute boundary: every bar's newest candle still ends at or before it.
  const int64_t now = defaultNow + 59'999;
  Sim sim({"--history-days=2", "--now-ms=" + std::to_string(now)});
  struct Case {
    std::string Bar;
    int64_t Millis, Limit, Pages;
  };
  // Page counts follow from two days of history. One-minute bars number 2,880, which is 9.6 pages
  // of 300, so 10. Two-hour bars number 24, so 4 pages of 7. A limit of 1 gives 192 pages of
  // fifteen-minute bars.
  const Case cases[] = {{"1m", 60'000, 300, 10},
                        {"1H", 3'600'000, 300, 1},
                        {"2H", 7'200'000, 7, 4},
                        {"15m", 900'000, 1, 192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bar);
    const std::string base =
        "history-candles?instId=ADA-USDT-SWAP&bar=" + c.Bar + "&limit=" + std::to_string(c.Limit);
    std::vector<Row> all;
    std::string after;
    int64_t pages = 0;
    for (;;) {
      const std::vector<Row> page = candles(sim.Client, base + after);
      // The empty page that ends the walk is not counted, so pages holds just those that carried
      // rows.
      if (page.empty()) break;
      ++pages;
      EXPECT_LE(static_cast<int64_t>(page.size()), c.Limit);
      all.insert(all.end(), page.begin(), page.end());
      // The cursor is exclusive: only bars strictly older than it are returned. If it were
      // inclusive, each page would repeat the last row of the one before, and the step check below
      // would see a difference of 0.
      after = "&after=" + page.back()[0];
      // This bound ends the test if the cursor were ignored, since the same page would then come
      // back for ever.
      ASSERT_LE(pages, 1000);
    }
    EXPECT_EQ(pages, c.Pages);
    ASSERT_EQ(static_cast<int64_t>(all.size()), 2 * 86'400'000 / c.Millis);
    // Integer division rounds now down to a bar boundary, and one bar is taken off for the opening
    // time. The extra 59,999 ms vanish in the rounding, so the newest one-minute bar opens at
    // defaultNow - 60,000.
    EXPECT_EQ(toInt(all.front()[0]), now / c.Millis * c.Millis - c.Millis);
    for (size_t i = 1; i < all.size(); ++i) {
      ASSERT_EQ(toInt(all[i - 1][0]) - toInt(all[i][0]), c.Millis) << i;
      // The open of a bar equals the close of the next older one, also where one page ends and the
      // next begins.
      ASSERT_EQ(all[i - 1][1], all[i][4]) << i;
    }
  }
}

// A query, its status and, for a success, how many entries came; for an error, the whole body.
struct QueryCase {
  std::string Query;
  int Status;
  std::string Body;
  size_t Rows;
};

// The caller passes the function that counts entries, because a candle answer holds arrays while a
// funding answer holds objects. A plain function pointer is enough, as the lambdas passed in
// capture nothing.
void expectAnswers(httplib::Client& client, const std::string& prefix,
                   const std::vector<QueryCase>& cases, size_t (*entries)(const std::string&)) {
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const Reply r = get(client, prefix + c.Query);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 200) {
      EXPECT_EQ(entries(r.Body), c.Rows);
    } else {
      // Error bodies are compared whole, so code, message and the empty data array are all fixed
      // by the tables.
      EXPECT_EQ(r.Body, c.Body);
    }
  }
}

TEST(ExchangeSimCandles, QueryRulesAndErrors) {
  // Twelve instruments are needed to bring in NOVA-USDT-SWAP, which the default eight do not
  // include. It exists but has not opened, so it answers 200 with no rows rather than an
  // unknown-instrument error.
  Sim sim({"--instruments=12", "--history-days=1"});
  const std::string btc = "candles?instId=BTC-USDT-SWAP";
  // With one day of hourly bars, openings run from now - 24h to now - 1h. A cursor of now - 3h + 1
  // ms leaves out the two newest and keeps 22; a cursor at now - 24h keeps none; one far in the
  // future keeps all 24. The limit defaults to 100, and 1000 is cut to 300 instead of being
  // refused. Bar names are case-sensitive, so 1h is an error although 1H is served.
  const std::vector<QueryCase> cases = {
      {btc, 200, "", 100},
      {btc + "&bar=1m&limit=1", 200, "", 1},
      {btc + "&bar=1m&limit=1000", 200, "", 300},
      {btc + "&bar=2H", 200, "", 12},
      {btc + "&bar=1H&after=" + std::to_string(defaultNow - 3 * 3'600'000 + 1), 200, "", 22},
      {btc + "&bar=1H&after=" + std::to_string(defaultNow - 86'400'000), 200, "", 0},
      {btc + "&bar=1H&after=99999999999999999", 200, "", 24},
      {"candles?instId=NOVA-USDT-SWAP&bar=1m", 200, "", 0},
      {btc + "&bar=4H", 400, R"({"code":"51000","msg":"Parameter bar error","data":[]})", 0},
      {btc + "&bar=1h", 400, R"({"code":"51000","msg":"Parameter bar error","data":[]})", 0},
      {"candles?instId=FOO-USDT-SWAP&bar=1m", 400,
       R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})", 0},
      {"history-candles?bar=1m", 400,
       R"({"code":"50014","msg":"Parameter instId can not be empty","data":[]})", 0},
      {btc + "&limit=0", 400, R"({"code":"51000","msg":"Parameter limit error","data":[]})", 0},
      {btc + "&after=x", 400, R"({"code":"51000","msg":"Parameter after error","data":[]})", 0},
  };
  expectAnswers(sim.Client, "/api/v5/market/", cases,
                [](const std::string& body) { return rowsOf(body).size(); });
  const Reply missing = get(sim.Client, "/api/v5/market/tickers");
  EXPECT_EQ(missing.Status, 404);
  // The code of an unknown path is a JSON number, unlike the quoted codes in the other error
  // bodies.
  EXPECT_EQ(missing.Body.substr(0, 12), R"({"code":404,)");
}

// One settlement of a funding answer: its time and texts.
struct Settlement {
  int64_t Time = 0;
  std::string Rate, Realized;
};

// The settlements of a successful funding answer, newest first.
std::vector<Settlement> settlements(httplib::Client& c, const std::string& query) {
  const Reply r = get(c, "/api/v5/public/funding-rate-history?" + query);
  EXPECT_EQ(r.Status, 200) << query << ": " << r.Body;
  EXPECT_EQ(r.Body.substr(0, 29), R"({"code":"0","msg":"","data":[)");
  const std::vector<std::string> times = members(r.Body, "fundingTime");
  const std::vector<std::string> rates = members(r.Body, "fundingRate");
  const std::vector<std::string> realized = members(r.Body, "realizedRate");
  // Each entry must carry all three members, even when the realized rate is empty; otherwise the
  // lists could not be matched by position.
  EXPECT_EQ(rates.size(), times.size());
  EXPECT_EQ(realized.size(), times.size());
  std::vector<Settlement> out;
  // All three lengths bound the loop, so after a recorded mismatch the shorter lists are still not
  // read past their end.
  for (size_t i = 0; i < times.size() && i < rates.size() && i < realized.size(); ++i) {
    out.push_back({toInt(times[i]), rates[i], realized[i]});
  }
  return out;
}

// Every settlement of an instrument, walked back with after from the newest.
std::vector<Settlement> fundingWalk(httplib::Client& c, const std::string& inst, int64_t limit,
                                    int64_t& pages) {
  std::vector<Settlement> all;
  std::string after;
  // The counter rises only after a page with entries, so on leaving at the empty page it equals
  // the number of pages that carried settlements.
  for (pages = 0;; ++pages) {
    const std::vector<Settlement> page =
        settlements(c, "instId=" + inst + "&limit=" + std::to_string(limit) + after);
    if (page.empty()) break;
    // Limits above 400 are cut to 400, so a request for 1000 must still come back with no more
    // than that.
    EXPECT_LE(static_cast<int64_t>(page.size()), std::min<int64_t>(limit, 400));
    all.insert(all.end(), page.begin(), page.end());
    after = "&after=" + std::to_string(page.back().Time);
    // A cursor that did not advance would otherwise loop without end; the page count check in the
    // caller then fails.
    if (pages > 1000) break;
  }
  return all;
}

TEST(ExchangeSimFunding, SchedulesRatesAndDepth) {
  Sim sim({});
  const int64_t hour = 3'600'000, day = 86'400'000;
  struct Case {
    std::string Inst;
    int64_t Limit, WantPages;
    // The spacings met from the newest back, each with the time before which it holds.
    std::vector<std::pair<int64_t, int64_t>> Spacings;
    bool Realized;
  };
  // Both instants are exact day boundaries: hourly settlements begin 14 days before now and
  // four-hourly ones 42 days before, which leaves 48 of the 90 days at eight hours.
  const int64_t fourHoursFrom = 1'743'465'600'000, oneHourFrom = 1'745'884'800'000;
  const int64_t oldest = defaultNow - 90 * day;
  // Ninety days at eight hours make 270 steps and so 271 settlements, as both ends count: one page
  // at 400, three at 100. SOL has 336 hourly, 168 four-hourly and 144 eight-hourly steps, so 649
  // settlements, which need two pages of 400.
  const Case cases[] = {
      {"BTC-USDT-SWAP", 400, 1, {{8 * hour, oldest}}, true},
      {"ETH-USDT-SWAP", 100, 3, {{8 * hour, oldest}}, true},
      {"XRP-USDT-SWAP", 1000, 1, {{8 * hour, oldest}}, false},
      {"SOL-USDT-SWAP",
       400,
       2,
       {{hour, oneHourFrom}, {4 * hour, fourHoursFrom}, {8 * hour, oldest}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Inst);
    int64_t pages = 0;
    const std::vector<Settlement> all = fundingWalk(sim.Client, c.Inst, c.Limit, pages);
    EXPECT_EQ(pages, c.WantPages);
    ASSERT_FALSE(all.empty());
    // The newest settled at now; nothing older than the history depth.
    EXPECT_EQ(all.front().Time, defaultNow);
    EXPECT_GE(all.back().Time, oldest);
    // One more step back from the oldest settlement must fall outside the depth. Together with the
    // check above, this shows that the history neither stops early nor runs too far.
    EXPECT_LT(all.back().Time - (c.Spacings.back().first), oldest);
    // The stage only moves forward: walking back in time, the spacings have to be met in the order
    // listed, and the final check requires that each one was reached.
    size_t stage = 0;
    bool positive = false, negative = false;
    for (size_t i = 0; i < all.size(); ++i) {
      const Settlement& s = all[i];
      const double rate = toDouble(s.Rate);
      positive |= rate > 0;
      negative |= rate < 0;
      if (c.Realized) {
        // Realized a little less, as the simulator draws them: a client can tell which it read.
        if (s.Rate != "0") {
          EXPECT_NE(s.Realized, s.Rate) << s.Time;
        }
        // Only magnitudes are compared, since rates take both signs and a realized rate lies no
        // further from zero than the stated one.
        EXPECT_LE(std::abs(toDouble(s.Realized)), std::abs(rate)) << s.Time;
      } else {
        EXPECT_EQ(s.Realized, "") << s.Time;
      }
      // The oldest settlement has no older neighbour to measure against, so the loop ends before
      // reading past the list.
      if (i + 1 == all.size()) break;
      while (all[i + 1].Time < c.Spacings[stage].second) ++stage;
      // A step belongs to a spacing while its older end is at or after that spacing's time. The
      // SOL step ending exactly at oneHourFrom is still one hour; the next one ends before it and
      // is four hours.
      ASSERT_EQ(s.Time - all[i + 1].Time, c.Spacings[stage].first) << s.Time;
    }
    EXPECT_EQ(stage + 1, c.Spacings.size());
    EXPECT_TRUE(positive && negative);
  }

  // Answers repeat, and depend on the seed.
  const std::string q = "/api/v5/public/funding-rate-history?instId=ADA-USDT-SWAP&limit=20";
  const std::string first = get(sim.Client, q).Body;
  EXPECT_EQ(get(sim.Client, q).Body, first);
  Sim other({"--seed=2"});
  EXPECT_NE(get(other.Client, q).Body, first);

  // A shallower history, and none before a listing or for an instrument not yet listed.
  Sim shallow({"--funding-days=2", "--instruments=12"});
  int64_t pages = 0;
  // Two days at eight hours are six steps, so seven settlements with both ends.
  EXPECT_EQ(fundingWalk(shallow.Client, "BTC-USDT-SWAP", 400, pages).size(), 7u);
  EXPECT_TRUE(settlements(shallow.Client, "instId=NOVA-USDT-SWAP").empty());
}

TEST(ExchangeSimFunding, QueryRulesAndErrors) {
  Sim sim({"--funding-days=10"});
  const std::string btc = "instId=BTC-USDT-SWAP";
  // Ten days hold 31 settlements. The cursor is exclusive: after = now drops the newest and leaves
  // 30, while now + 1 keeps all 31. After now - 9 days, only those 8, 16 and 24 hours older
  // remain, which makes 3.
  const std::vector<QueryCase> cases = {
      {btc, 200, "", 31},
      {btc + "&limit=1", 200, "", 1},
      {btc + "&after=" + std::to_string(defaultNow), 200, "", 30},
      {btc + "&after=" + std::to_string(defaultNow + 1), 200, "", 31},
      {btc + "&after=" + std::to_string(defaultNow - 9 * 86'400'000), 200, "", 3},
      {btc + "&after=1", 200, "", 0},
      {"limit=5", 400, R"({"code":"50014","msg":"Parameter instId can not be empty","data":[]})",
       0},
      {"instId=FOO-USDT-SWAP", 400,
       R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})", 0},
      {btc + "&limit=0", 400, R"({"code":"51000","msg":"Parameter limit error","data":[]})", 0},
      {btc + "&limit=x", 400, R"({"code":"51000","msg":"Parameter limit error","data":[]})", 0},
      {btc + "&after=x", 400, R"({"code":"51000","msg":"Parameter after error","data":[]})", 0},
  };
  expectAnswers(sim.Client, "/api/v5/public/funding-rate-history?", cases,
                [](const std::string& body) { return members(body, "fundingTime").size(); });
  // At most the documented 400 a page.
  Sim deep({});
  // SOL has 649 settlements at the default depth, so the page is cut by the cap and not by the end
  // of the history.
  EXPECT_EQ(settlements(deep.Client, "instId=SOL-USDT-SWAP&limit=1000").size(), 400u);
}

TEST(ExchangeSimFunding, FaultsAndRateLimitsPerInstrument) {
  const std::string tooMany = R"({"msg":"Too Many Requests","code":"50011"})";
  const std::string btc = "/api/v5/public/funding-rate-history?instId=BTC-USDT-SWAP&limit=3";
  {
    Sim sim({"--fault-rate=1", "--faults=garbage"});
    const Reply r = get(sim.Client, btc);
    EXPECT_EQ(r.Status, 200);
    // A garbage answer keeps the status, the envelope and the number of entries; only the values
    // are unusable, so a client notices it no sooner than when it reads the fields.
    EXPECT_EQ(members(r.Body, "fundingTime"), (std::vector<std::string>{"ts", "ts", "ts"}));
  }
  {
    Sim sim({"--fault-rate=1", "--faults=code"});
    // This fault arrives with HTTP status 200, so the failure shows only in the code member of the
    // body.
    EXPECT_EQ(get(sim.Client, btc).Body,
              R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})");
  }
  // Ten a window per instrument; another instrument and the candle endpoints keep their own.
  Sim sim({"--rate-limits=on"});
  const auto start = std::chrono::steady_clock::now();
  // These ten use up the allowance of BTC-USDT-SWAP. The eleventh is refused, while the requests
  // for ETH-USDT-SWAP and for candles count elsewhere.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(sim.Client, btc).Status, 200) << i;
  const Reply refused = get(sim.Client, btc);
  const std::string eth = "/api/v5/public/funding-rate-history?instId=ETH-USDT-SWAP&limit=3";
  const Reply other = get(sim.Client, eth);
  const Reply candle =
      get(sim.Client, "/api/v5/market/history-candles?instId=BTC-USDT-SWAP&bar=1m&limit=5");
  // A machine too slow to send them within one window lets the window move on.
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1900)) {
    EXPECT_EQ(refused.Status, 429);
    EXPECT_EQ(refused.Body, tooMany);
  }
  // These two hold whatever the timing, as each is the first request of its own class or
  // instrument, so they stay outside the condition.
  EXPECT_EQ(other.Status, 200);
  EXPECT_EQ(candle.Status, 200);
}

TEST(ExchangeSimFaults, EachKindLooksLikeTheExchangeFailing) {
  const std::string query = "/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1m&limit=5";
  struct Case {
    std::string Kind;
    int Status;
    std::string Body;  // "" when checked otherwise
  };
  const Case cases[] = {
      {"429", 429, R"({"msg":"Too Many Requests","code":"50011"})"},
      {"503html", 503, ""},
      {"code", 200, R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})"},
      {"garbage", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    // A fault rate of 1 makes every candle request fail in the one way listed, so a single request
    // per kind is enough.
    Sim sim({"--fault-rate=1", "--faults=" + c.Kind});
    const Reply r = get(sim.Client, query);
    EXPECT_EQ(r.Status, c.Status);
    if (!c.Body.empty()) {
      EXPECT_EQ(r.Body, c.Body);
    }
    if (c.Kind == "503html") {
      EXPECT_EQ(r.Body.substr(0, 15), "<!DOCTYPE html>");
    }
    if (c.Kind == "garbage") {
      const std::vector<Row> rows = rowsOf(r.Body);
      EXPECT_EQ(rows.size(), 5u);
      for (const Row& row : rows) {
        ASSERT_EQ(row.size(), 9u);
        // The row keeps its nine strings, so it still parses as JSON; the time, the four prices
        // and the first volume column must be rejected as numbers.
        for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(isNumber(row[i])) << row[i];
      }
    }
    // The listing is never drawn for.
    EXPECT_EQ(get(sim.Client, "/api/v5/public/instruments?instType=SWAP").Status, 200);
  }
}

TEST(ExchangeSimFaults, BrokenBodiesFailTheClient) {
  const std::string query = "/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1m&limit=300";
  {
    Sim sim({"--fault-rate=1", "--faults=reset"});
    // The client is called directly, since get would record the expected transport error as a test
    // failure.
    httplib::Result r = sim.Client.Get(query);
    EXPECT_FALSE(r);
  }
  {
    // The stalled body comes whole after the stall: a failure means the client gave up first.
    Sim sim({"--fault-rate=1", "--faults=stall", "--stall-ms=10000"});
    // The client waits 300 ms against a stall of ten seconds, so it gives up long before the body
    // comes, even on a slow machine.
    sim.Client.set_read_timeout(std::chrono::milliseconds(300));
    httplib::Result r = sim.Client.Get(query);
    EXPECT_FALSE(r);
  }
  {
    // A stall shorter than the client's patience is only slow.
    Sim sim({"--fault-rate=1", "--faults=stall", "--stall-ms=200"});
    const Reply r = get(sim.Client, query);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(rowsOf(r.Body).size(), 300u);
  }
}

TEST(ExchangeSimFaults, DrawsDependOnlyOnSeedAndRequestNumber) {
  // Each call starts a fresh simulator, so request numbers begin again, and turns sixty answers
  // into a string with one letter each. Comparing strings compares the position of every fault,
  // not just their number.
  auto statuses = [](const std::string& seed) {
    Sim sim({"--fault-rate=0.4", "--faults=429,code", "--seed=" + seed});
    std::string out;
    for (int i = 0; i < 60; ++i) {
      const Reply r = get(sim.Client, "/api/v5/market/candles?instId=BTC-USDT-SWAP&limit=1");
      out += r.Status == 429 ? 'T' : r.Body.find("50001") != std::string::npos ? 'C' : '.';
    }
    return out;
  };
  const std::string a = statuses("3");
  EXPECT_EQ(statuses("3"), a);
  EXPECT_NE(statuses("4"), a);
  // At a rate of 0.4, about 24 of the 60 requests should fault. The wide bounds, 11 to 39, only
  // catch a rate that is ignored or badly off; with a fixed seed the count is the same on each
  // run.
  const auto faults = std::count_if(a.begin(), a.end(), [](char ch) { return ch != '.'; });
  EXPECT_GT(faults, 10) << a;
  EXPECT_LT(faults, 40) << a;
  EXPECT_NE(a.find('T'), std::string::npos);
  EXPECT_NE(a.find('C'), std::string::npos);
}

// One member of the counters, found by its key wherever it is nested.
int64_t counter(const std::string& stats, const std::string& key) {
  // The opening quote in the pattern keeps a search for requests from matching inside
  // candle_requests. If a key occurred twice, the first would be taken.
  const size_t at = stats.find("\"" + key + "\":");
  if (at == std::string::npos) {
    ADD_FAILURE() << key << " not in " << stats;
    // Counters are not negative, so -1 also fails the comparison the caller makes.
    return -1;
  }
  // The three added characters are the two quotes and the colon; the number then runs up to the
  // next comma or closing brace.
  const size_t from = at + key.size() + 3;
  return toInt(stats.substr(from, stats.find_first_of(",}", from) - from));
}

TEST(ExchangeSimStats, CountsConnectionsRequestsAndCompressedBytes) {
  Sim sim({});
  const std::string query = "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=3m&limit=300";
  httplib::Client plain(sim.Server.origin());
  plain.set_keep_alive(true);
  // Without decompression this client sees the bytes as sent, whose length the byte counters can
  // be compared with.
  plain.set_decompress(false);
  const Reply raw = get(plain, query, {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(raw.Encoding, "");
  for (int i = 0; i < 5; ++i) {
    const Reply r = get(sim.Client, query, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.Encoding, "gzip");
    EXPECT_EQ(r.Body, raw.Body);  // decompressed by the client
  }
  // The bytes on the wire: every gzip answer to one query is the same.
  const Reply packed = get(plain, query, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(packed.Encoding, "gzip");
  EXPECT_EQ(packed.Body.substr(0, 2), "\x1f\x8b");
  // The probe has a connection of its own, and neither it nor its request appears in the expected
  // figures: two connections are plain and sim.Client, and seven requests are one identity, five
  // gzip and one more gzip.
  httplib::Client probe(sim.Server.origin());
  const std::string stats = get(probe, "/__sim/stats").Body;
  for (std::string_view part : {R"("connections":2,)", R"("requests":7,)",
                                R"("candle_requests":7,)", R"("compressed_replies":6,)"}) {
    EXPECT_NE(stats.find(part), std::string::npos) << part << " in " << stats;
  }
  const auto rawSize = static_cast<int64_t>(raw.Body.size());
  // Every reply adds its unpacked size here, compressed or not, whereas body_bytes adds one raw
  // body and six packed ones.
  EXPECT_EQ(counter(stats, "body_bytes_uncompressed"), 7 * rawSize);
  EXPECT_EQ(counter(stats, "body_bytes"), rawSize + 6 * static_cast<int64_t>(packed.Body.size()));
  // One raw and six packed bodies must stay below four raw ones, so each packed body has to be
  // less than half the raw size.
  EXPECT_LT(counter(stats, "body_bytes"), 4 * rawSize);

  // Stopping prints the final counters on standard error.
  const std::string err = sim.Server.stop();
  EXPECT_NE(err.find(R"("requests":7,)"), std::string::npos) << err;
}

TEST(ExchangeSimRateLimits, RefusesWhatIsBeyondEachClassAllowance) {
  const std::string tooMany = R"({"msg":"Too Many Requests","code":"50011"})";
  // Every candle request within its allowance gets a fault with status 200, so any 429 in this
  // test comes from the rate limiter and not from a drawn fault.
  Sim sim({"--rate-limits=on", "--fault-rate=1", "--faults=code"});
  struct Case {
    std::string Target;
    int Allowed;
  };
  // Faults are drawn only for requests within the allowance: refused ones get the 429.
  const Case cases[] = {
      {"/api/v5/market/history-candles?instId=BTC-USDT-SWAP&bar=1m&limit=5", 20},
      {"/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=5", 40},
      {"/api/v5/public/instruments?instType=SWAP", 20},
  };
  int refused = 0;
  bool oneWindow = true;  // every request of the test fell in one window
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    // Each class has its own allowance, so its time is measured from its own first request.
    const auto classStart = std::chrono::steady_clock::now();
    for (int i = 0; i < c.Allowed; ++i) EXPECT_NE(get(sim.Client, c.Target).Status, 429) << i;
    // The counter rises even when the loop body skips its checks. That does no harm, because
    // oneWindow is then false and the total is not compared.
    for (int i = 0; i < 3; ++i, ++refused) {
      const Reply r = get(sim.Client, c.Target);
      // A machine too slow to send them within one window lets the window move on.
      if (std::chrono::steady_clock::now() - classStart > std::chrono::milliseconds(1900)) {
        oneWindow = false;
        continue;
      }
      EXPECT_EQ(r.Status, 429);
      EXPECT_EQ(r.Body, tooMany);
    }
  }
  // The totals are compared only if the whole test was quick enough: nine refusals, three per
  // class. Candle requests then come to 60, the 20 history and 40 recent ones allowed; refused
  // requests and the listing are not in that number.
  if (oneWindow && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1900)) {
    httplib::Client probe(sim.Server.origin());
    const std::string stats = get(probe, "/__sim/stats").Body;
    EXPECT_EQ(counter(stats, "rate_limited"), refused);
    EXPECT_EQ(counter(stats, "candle_requests"), 60);
  }
  // Once the window has moved on, requests go through again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The answer is still the drawn fault with status 200, so the check asks only that it is not a
  // refusal.
  EXPECT_NE(get(sim.Client, cases[0].Target).Status, 429);
}

// Two workers sharing a rate file walk the funding of two instruments, more requests for each
// than one window allows, against a simulator that refuses what goes beyond the exchange's
// allowance per address and instrument: none is refused.
TEST(ExchangeSimRateLimits, TheLimiterKeepsEachInstrumentsFundingAllowance) {
  TempDir dir;
  Simulator sim(simPath(), {"--rate-limits=on"}, dir.path());
  // The limiter gets the real monotonic clock and a real sleep, because it has to agree with a
  // simulator that measures true time.
  const RateClock realClock{[] { return std::chrono::steady_clock::now().time_since_epoch(); },
                            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
  constexpr int perInstrument = 8;  // per worker: 16 of each instrument in all
  // Each worker writes only its own element, and the list is read after both threads have joined,
  // so no lock is needed.
  std::vector<std::string> errors(2);
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (size_t w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      // Both workers open their own limiter on the same file, so the file is the only thing
      // through which they share an allowance.
      Result<RateLimiter> l = RateLimiter::shared(dir / "rate", false, 1, realClock, nullptr);
      if (!l) {
        errors[w] = l.error().Message;
        return;
      }
      // The client holds a pointer to the limiter, so the limiter is declared first and outlives
      // it.
      const HttpClient client(sim.origin(), std::chrono::seconds(5), nullptr, &l.value());
      for (int i = 0; i < perInstrument; ++i) {
        for (const char* inst : {"BTC-USDT-SWAP", "ETH-USDT-SWAP"}) {
          Result<std::vector<FundingRate>> got =
              fetchFundingRates(client, fundingURL(sim.origin(), inst, 5, std::nullopt));
          // Only the first error of a worker is kept, as later ones may merely follow from it.
          if (!got && errors[w].empty()) errors[w] = got.error().Message;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  // Sixteen requests of one instrument within the allowance span more than one window.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const std::string stats = sim.stop();
  // Two workers times eight rounds times two instruments make 32 requests, and each must have
  // reached the simulator without being refused.
  EXPECT_NE(stats.find(R"("funding_requests":32,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("rate_limited":0,)"), std::string::npos) << stats;
}

TEST(ExchangeSimRateLimits, OffByDefault) {
  Sim sim({});
  // Thirty requests go beyond the listing allowance of 20, so a limiter that was on would refuse
  // some of them.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(get(sim.Client, "/api/v5/public/instruments?instType=SWAP").Status, 200);
  }
  httplib::Client probe(sim.Server.origin());
  EXPECT_EQ(counter(get(probe, "/__sim/stats").Body, "rate_limited"), 0);
}

TEST(ExchangeSimStats, CompressesAsTheClientOffers) {
  Sim sim({});
  const std::string queries[] = {"/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=5m&limit=300",
                                 "/api/v5/public/instruments?instType=SWAP"};
  struct Case {
    std::string AcceptEncoding, Encoding;
  };
  // The table fixes how the header is read: coding names ignore case, a quality of zero written in
  // either form excludes a coding, and spaces around the semicolon are accepted. Neither x-gzip
  // nor deflate is served, so offering just those gives an uncompressed answer.
  const Case cases[] = {
      {"identity", ""},
      {"gzip", "gzip"},
      {"GZip", "gzip"},
      {"br, gzip, deflate", "gzip"},  // gzip is served from the cache, so it comes first
      {"deflate, gzip;q=0.5", "gzip"},
      {"gzip;q=0", ""},
      {"gzip ; q=0.000, br", "br"},
      {"br", "br"},
      {"x-gzip, deflate", ""},
  };
  for (const std::string& q : queries) {
    const Reply want = get(sim.Client, q, {{"Accept-Encoding", "identity"}});
    ASSERT_EQ(want.Status, 200);
    for (const Case& c : cases) {
      SCOPED_TRACE(q + " with " + c.AcceptEncoding);
      // Twice: made, then from the cache.
      for (int i = 0; i < 2; ++i) {
        const Reply r = get(sim.Client, q, {{"Accept-Encoding", c.AcceptEncoding}});
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Encoding, c.Encoding);
        EXPECT_EQ(r.Type, "application/json");
        EXPECT_EQ(r.Body, want.Body);  // decompressed by the client
      }
    }
  }
}

// A small cache evicts all the time and makes history pages ahead; every answer must still be
// the one a simulator without a cache gives.
TEST(ExchangeSimStats, CachedAnswersAreTheFreshOnes) {
  // The two simulators differ only in cache size, so any difference between their answers comes
  // from the cache.
  Sim cached({"--instruments=12", "--history-days=2", "--cache-kib=64"});
  Sim fresh({"--instruments=12", "--history-days=2", "--cache-kib=0"});
  const std::string history = "/api/v5/market/history-candles?instId=SOL-USDT-SWAP&limit=300";
  std::vector<std::string> queries;
  for (const auto& [bar, millis] :
       {std::pair<std::string, int64_t>{"1m", 60'000}, {"5m", 300'000}}) {
    // Two walks back through history, the second over pages made ahead or evicted.
    for (int walk = 0; walk < 2; ++walk) {
      std::string after;
      // Two days of one-minute bars fill 10 pages and five-minute bars fill 2, so the walk reaches
      // its empty page within the bound of 12.
      for (int page = 0; page < 12; ++page) {
        const std::string q = history + "&bar=" + bar + after;
        // The query is stored before its rows are checked, so the empty page at the end of each
        // walk is compared as well.
        queries.push_back(q);
        const std::vector<Row> rows = candles(fresh.Client, q.substr(q.find("history-")));
        if (rows.empty()) break;
        // Any cursor within the oldest bar asks for the same page.
        const int64_t oldest = toInt(rows.back()[0]);
        // The cursor is exclusive, so oldest and oldest - millis + 1 both admit the next older
        // bar, which opens at oldest - millis, and leave out the bar at oldest. With one-minute
        // bars and oldest = 600,000, cursors 600,000 and 540,001 both start the page at 540,000.
        after = "&after=" + std::to_string(walk == 0 ? oldest : oldest - millis + 1);
      }
    }
  }
  queries.push_back("/api/v5/market/candles?instId=SOL-USDT-SWAP&bar=1m&limit=300");
  queries.push_back("/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1m&limit=300");
  queries.push_back("/api/v5/market/candles?instId=SOL-USDT-SWAP&bar=1m&limit=299");
  queries.push_back("/api/v5/market/candles?instId=NOVA-USDT-SWAP&bar=1m&limit=300");
  queries.push_back("/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1m&after=1");
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    // Every third query asks for an uncompressed body, so packed and plain answers are mixed in
    // the cache.
    const httplib::Headers enc = {{"Accept-Encoding", i % 3 == 2 ? "identity" : "gzip"}};
    const Reply want = get(fresh.Client, queries[i], enc);
    ASSERT_EQ(want.Status, 200);
    EXPECT_EQ(get(cached.Client, queries[i], enc).Body, want.Body);
    // Asking again straight away gives the cache a chance to answer from what it has just stored.
    EXPECT_EQ(get(cached.Client, queries[i], enc).Body, want.Body);
  }
  httplib::Client probe(cached.Server.origin());
  const std::string stats = get(probe, "/__sim/stats").Body;
  EXPECT_GT(counter(stats, "hits"), 0) << stats;
  EXPECT_GT(counter(stats, "prefetched"), 0) << stats;
  // The size must respect the 64 KiB limit even after pages made ahead have been added.
  EXPECT_LE(counter(stats, "bytes"), 64 * 1024) << stats;
  httplib::Client freshProbe(fresh.Server.origin());
  EXPECT_EQ(counter(get(freshProbe, "/__sim/stats").Body, "entries"), 0);
}

TEST(ExchangeSimStats, MakesTheNextHistoryPageWhileTheClientPauses) {
  Sim sim({"--history-days=2"});
  httplib::Client probe(sim.Server.origin());
  auto stats = [&] { return get(probe, "/__sim/stats").Body; };
  std::string after;
  for (int64_t page = 1; page <= 3; ++page) {
    const std::vector<Row> rows =
        candles(sim.Client, "history-candles?instId=ADA-USDT-SWAP&bar=1m&limit=300" + after);
    ASSERT_EQ(rows.size(), 300u);
    after = "&after=" + rows.back()[0];
    // The next page is requested only once the counter shows it was made. Asking sooner could turn
    // a hit into a miss and upset the totals below. The wait gives up after at least a minute.
    for (int i = 0; i < 6000 && counter(stats(), "prefetched") < page; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string last = stats();
  EXPECT_EQ(counter(last, "prefetched"), 3) << last;
  // Only the first page was made on request. Pages 2 and 3 were made ahead and so count as hits,
  // and the third prefetch is page 4, which is not asked for.
  EXPECT_EQ(counter(last, "misses"), 1) << last;
  EXPECT_EQ(counter(last, "hits"), 2) << last;
}

// The process of a simulator started by this test: the child running in its directory.
pid_t simulatorPid(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not purely digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan, or its link may be unreadable; the error code turns both
    // into a mismatch instead of an exception. The link holds a resolved path, so dir must be
    // canonical.
    if (std::filesystem::read_symlink(entry.path() / "cwd", ec) == dir && !ec) {
      return static_cast<pid_t>(toInt(name));
    }
  }
  return -1;
}

// Times the process's threads went to sleep and were woken.
int64_t voluntarySwitches(pid_t pid) {
  int64_t sum = 0;
  const std::string key = "voluntary_ctxt_switches:";
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string status = readFile(task.path() / "status");
    // The newline before the key matters: without it the search could also match inside
    // nonvoluntary_ctxt_switches.
    const size_t at = status.find("\n" + key);
    // A thread whose status has no such line adds nothing to the sum.
    if (at == std::string::npos) continue;
    const size_t from = status.find_first_not_of(" \t", at + key.size() + 1);
    sum += toInt(status.substr(from, status.find('\n', from) - from));
  }
  return sum;
}

TEST(ExchangeSimConnections, AnIdleKeptAliveConnectionDoesNotWakeTheServer) {
  Sim sim({});
  const std::string query = "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=10";
  // This request opens the connection that is then left idle.
  ASSERT_EQ(get(sim.Client, query).Status, 200);
  // A temporary directory may be reached through a symbolic link, and then its plain path would
  // not equal the one /proc reports.
  const pid_t pid = simulatorPid(std::filesystem::canonical(sim.Dir.path()));
  ASSERT_GT(pid, 0);
  // The pause lets the threads finish the request and go to sleep, so those switches fall before
  // the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t before = voluntarySwitches(pid);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t woken = voluntarySwitches(pid) - before;
  // A connection polled every few milliseconds wakes hundreds of times a second; a loaded
  // machine only stretches the interval, so the allowance grows with the time that passed.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count();
  // For an interval of 500 ms the allowance is 3 + 5 = 8 switches, whereas polling every 5 ms
  // would cause about 100.
  EXPECT_LE(woken, 3 + ms / 100) << "wake-ups in " << ms << " ms";
  // The connection still serves.
  ASSERT_EQ(get(sim.Client, query).Status, 200);
  httplib::Client probe(sim.Server.origin());
  // A count of 1 shows that the second query used the same connection and that the server had not
  // closed it while idle.
  EXPECT_EQ(counter(get(probe, "/__sim/stats").Body, "connections"), 1);
}

// Each bad flag or value ends the program with status 2 and one line that names it, before
// anything listens or any store is made; the value comes after '=' or as the next argument.
TEST(ExchangeSimFlags, BadFlagsAndValuesEndWithStatus2) {
  struct Case {
    std::string Program;
    std::vector<std::string> Args;
    std::string Line;  // the first line of standard error
  };
  const std::string sim = simPath(), fill = fillPath();
  const std::string simSays = "vantrel-exchange-sim: ", fillSays = "vantrel-store-fill: ";
  // Some cases pass the value as a separate argument. The last case of each program has a
  // well-formed clock value that fails only in combination with the history depth, so it shows
  // that flags are also checked against each other.
  const Case cases[] = {
      {sim, {"--port=65536"}, simSays + "--port: want an integer from 0 to 65535, got \"65536\""},
      {sim,
       {"--instruments", "x"},
       simSays + "--instruments: want an integer from 0 to 10000, got \"x\""},
      {sim, {"--seed=-1"}, simSays + "--seed: want an unsigned integer, got \"-1\""},
      {sim, {"--fault-rate=1.5"}, simSays + "--fault-rate: want a number from 0 to 1, got \"1.5\""},
      {sim, {"--faults=429,nope"}, simSays + "--faults: unknown fault kind \"nope\""},
      {sim, {"--rate-limits", "yes"}, simSays + "--rate-limits: want on or off, got \"yes\""},
      {sim, {"--port"}, simSays + "--port: missing value"},
      {sim, {"--bogus=1"}, simSays + "unknown flag --bogus"},
      {sim, {"-port=1"}, simSays + "unexpected argument \"-port=1\""},
      {sim, {"--"}, simSays + "unexpected argument \"--\""},
      {sim, {"--now-ms=5"}, simSays + "--now-ms: too early for --history-days"},
      {fill,
       {"--instruments=10001", "--store=s.db"},
       fillSays + "bad flag or value: --instruments=10001"},
      {fill, {"-store=s.db"}, fillSays + "bad flag or value: -store=s.db"},
      {fill, {"--forming", "2"}, fillSays + "bad flag or value: --forming"},
      {fill, {"s.db"}, fillSays + "bad flag or value: s.db"},
      {fill, {"--store"}, fillSays + "--store is required"},
      {fill, {"--store=s.db", "--now-ms=5"}, fillSays + "--now-ms too early for --history-days"},
  };
  // All cases share one directory, so the single check after the loop covers every run that named
  // s.db.
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {c.Program};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(c.Line);
    const Finished got = runProgram(argv, dir.path());
    EXPECT_EQ(got.Status, 2);
    // Only the first line is compared, so usage text may follow it. Without a newline, find
    // returns npos and the whole text is taken.
    EXPECT_EQ(got.Stderr.substr(0, got.Stderr.find('\n')), c.Line);
    EXPECT_EQ(got.Stdout, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s.db"));
}

}  // namespace
}  // namespace vantrel
