// tests/exchange_sim_test.cpp: the local exchange simulator, driven over HTTP as the worker and
// the benchmarks drive it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace vantrel {
namespace {

using Row = std::vector<std::string>;

constexpr int64_t defaultNow = 1'747'094'400'000;  // the simulator's default --now-ms

std::string simPath() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tools/exchange-sim/vantrel-exchange-sim";
}

// A simulator of its own in a temporary directory, and a keep-alive client for it.
struct Sim {
  explicit Sim(const std::vector<std::string>& flags)
      : Server(simPath(), flags, Dir.path()), Client(Server.origin()) {
    Client.set_keep_alive(true);
    Client.set_decompress(true);
  }
  TempDir Dir;
  Simulator Server;
  httplib::Client Client;
};

struct Reply {
  int Status = 0;
  std::string Body;
  std::string Encoding;
  std::string Type;
};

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
  const std::string head = R"({"code":"0","msg":"","data":[)";
  EXPECT_EQ(body.substr(0, head.size()), head);
  std::vector<Row> rows;
  size_t at = head.size();
  while (at < body.size() && body[at] == '[') {
    Row row;
    ++at;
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
  EXPECT_EQ(body.substr(at), "]}");
  return rows;
}

std::vector<Row> candles(httplib::Client& c, const std::string& query) {
  const Reply r = get(c, "/api/v5/market/" + query);
  EXPECT_EQ(r.Status, 200) << query << ": " << r.Body;
  return rowsOf(r.Body);
}

int64_t toInt(const std::string& s) {
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_TRUE(ec == std::errc() && ptr == s.data() + s.size()) << s;
  return v;
}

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
  const std::string pat = "\"" + key + "\":\"";
  for (size_t at = body.find(pat); at != std::string::npos; at = body.find(pat, at)) {
    at += pat.size();
    out.push_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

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
  EXPECT_FALSE(std::is_sorted(all.begin(), all.end()));
}

TEST(ExchangeSimListing, FailsTheFirstRequestsWhenAsked) {
  Sim sim({"--listing-fail=2"});
  for (int want : {503, 503, 200}) {
    const Reply r = get(sim.Client, "/api/v5/public/instruments?instType=SWAP");
    EXPECT_EQ(r.Status, want);
    if (want == 503) {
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
    if (r[1].find('.') != std::string::npos) {
      EXPECT_NE(r[1].back(), '0');
    }
    if (i + 1 < rows.size()) {
      EXPECT_EQ(toInt(r[0]) - toInt(rows[i + 1][0]), 300'000);
      EXPECT_EQ(r[1], rows[i + 1][4]);  // a bar opens at the previous close
    }
  }
}

TEST(ExchangeSimCandles, CoarseBarsAggregateTheirMinutes) {
  Sim sim({});
  const std::vector<Row> fives = candles(sim.Client, "candles?instId=SOL-USDT-SWAP&bar=5m&limit=4");
  const std::vector<Row> ones = candles(sim.Client, "candles?instId=SOL-USDT-SWAP&bar=1m&limit=20");
  ASSERT_EQ(fives.size(), 4u);
  ASSERT_EQ(ones.size(), 20u);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const auto first = ones.begin() + static_cast<std::ptrdiff_t>(5 * k);  // newest first
    const std::vector<Row> minutes(first, first + 5);
    EXPECT_EQ(fives[k][0], minutes.back()[0]);
    EXPECT_EQ(fives[k][1], minutes.back()[1]);
    EXPECT_EQ(fives[k][4], minutes.front()[4]);
    double h = 0, l = 1e300;
    for (const Row& m : minutes) {
      h = std::max(h, toDouble(m[2]));
      l = std::min(l, toDouble(m[3]));
    }
    EXPECT_EQ(toDouble(fives[k][2]), h);
    EXPECT_EQ(toDouble(fives[k][3]), l);
  }
}

TEST(ExchangeSimCandles, AnswersAreAPureFunctionOfTheSeed) {
  const std::vector<std::string> queries = {
      "/api/v5/market/candles?instId=ETH-USDT-SWAP&bar=1m&limit=300",
      "/api/v5/market/history-candles?instId=DOGE-USDT-SWAP&bar=1H&limit=50&after=1747000000000",
      "/api/v5/public/instruments?instType=SWAP"};
  Sim a({"--seed=7"});
  Sim b({"--seed=7"});
  Sim other({"--seed=8"});
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string first = get(a.Client, q).Body;
    EXPECT_EQ(get(a.Client, q).Body, first);
    EXPECT_EQ(get(b.Client, q).Body, first);
    if (q.find("candles") != std::string::npos) {
      EXPECT_NE(get(other.Client, q).Body, first);
    }
  }
  // The recent path and the history path without a cursor show the same bars.
  EXPECT_EQ(
      get(a.Client, "/api/v5/market/candles?instId=XRP-USDT-SWAP&bar=15m&limit=80").Body,
      get(a.Client, "/api/v5/market/history-candles?instId=XRP-USDT-SWAP&bar=15m&limit=80").Body);
}

TEST(ExchangeSimCandles, HistoryPagesJoinWithoutGapsOrOverlaps) {
  // A "now" just before a minute boundary: every bar's newest candle still ends at or before it.
  const int64_t now = defaultNow + 59'999;
  Sim sim({"--history-days=2", "--now-ms=" + std::to_string(now)});
  struct Case {
    std::string Bar;
    int64_t Millis, Limit, Pages;
  };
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
      if (page.empty()) break;
      ++pages;
      EXPECT_LE(static_cast<int64_t>(page.size()), c.Limit);
      all.insert(all.end(), page.begin(), page.end());
      after = "&after=" + page.back()[0];
      ASSERT_LE(pages, 1000);
    }
    EXPECT_EQ(pages, c.Pages);
    ASSERT_EQ(static_cast<int64_t>(all.size()), 2 * 86'400'000 / c.Millis);
    EXPECT_EQ(toInt(all.front()[0]), now / c.Millis * c.Millis - c.Millis);
    for (size_t i = 1; i < all.size(); ++i) {
      ASSERT_EQ(toInt(all[i - 1][0]) - toInt(all[i][0]), c.Millis) << i;
      ASSERT_EQ(all[i - 1][1], all[i][4]) << i;
    }
  }
}

TEST(ExchangeSimCandles, QueryRulesAndErrors) {
  Sim sim({"--instruments=12", "--history-days=1"});
  struct Case {
    std::string Query;
    int Status;
    std::string Code;  // for errors: the whole body
    size_t Rows;
  };
  const std::string btc = "candles?instId=BTC-USDT-SWAP";
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    const Reply r = get(sim.Client, "/api/v5/market/" + c.Query);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 200) {
      EXPECT_EQ(rowsOf(r.Body).size(), c.Rows);
    } else {
      EXPECT_EQ(r.Body, c.Code);
    }
  }
  const Reply missing = get(sim.Client, "/api/v5/market/tickers");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body.substr(0, 12), R"({"code":404,)");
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
    httplib::Result r = sim.Client.Get(query);
    EXPECT_FALSE(r);
  }
  {
    Sim sim({"--fault-rate=1", "--faults=stall", "--stall-ms=10000"});
    sim.Client.set_read_timeout(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    httplib::Result r = sim.Client.Get(query);
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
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
  const auto faults = std::count_if(a.begin(), a.end(), [](char ch) { return ch != '.'; });
  EXPECT_GT(faults, 10) << a;
  EXPECT_LT(faults, 40) << a;
  EXPECT_NE(a.find('T'), std::string::npos);
  EXPECT_NE(a.find('C'), std::string::npos);
}

TEST(ExchangeSimStats, CountsConnectionsRequestsAndCompressedBytes) {
  Sim sim({});
  const std::string query = "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=3m&limit=300";
  httplib::Client plain(sim.Server.origin());
  plain.set_keep_alive(true);
  plain.set_decompress(false);
  const Reply raw = get(plain, query, {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(raw.Encoding, "");
  for (int i = 0; i < 5; ++i) {
    const Reply r = get(sim.Client, query, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.Encoding, "gzip");
    EXPECT_EQ(r.Body, raw.Body);  // decompressed by the client
  }
  httplib::Client probe(sim.Server.origin());
  const std::string stats = get(probe, "/__sim/stats").Body;
  for (std::string_view part : {R"("connections":2,)", R"("requests":6,)",
                                R"("candle_requests":6,)", R"("compressed_replies":5,)"}) {
    EXPECT_NE(stats.find(part), std::string::npos) << part << " in " << stats;
  }
  auto number = [&](const std::string& key) {
    const size_t at = stats.find("\"" + key + "\":") + key.size() + 3;
    return toInt(stats.substr(at, stats.find_first_of(",}", at) - at));
  };
  EXPECT_EQ(number("body_bytes_uncompressed"), 6 * static_cast<int64_t>(raw.Body.size()));
  EXPECT_LT(number("body_bytes"), 4 * static_cast<int64_t>(raw.Body.size()));

  // Stopping prints the final counters on standard error.
  const std::string err = sim.Server.stop();
  EXPECT_NE(err.find(R"("requests":6,)"), std::string::npos) << err;
}

}  // namespace
}  // namespace vantrel
