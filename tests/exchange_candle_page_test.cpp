// Candle answers read straight into candles must give exactly what decoding the rows as texts
// and converting them gives: the same members, errors and candles, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/okx_fixtures.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t minute = 60'000;

// Bit for bit, so that NaN prices compare as the same value.
bool sameCandles(const std::vector<Candle>& a, const std::vector<Candle>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x[] = {a[i].Open, a[i].High, a[i].Low, a[i].Close, a[i].Volume};
    const double y[] = {b[i].Open, b[i].High, b[i].Low, b[i].Close, b[i].Volume};
    if (a[i].OpenTime != b[i].OpenTime || std::memcmp(x, y, sizeof x) != 0) return false;
  }
  return true;
}

TEST(DecodeCandlePageResp, MatchesRowsThenCandles) {
  const std::string cases[] = {
      readOKXFixture("okx_market_candles_btc_usdt_swap_1m.json"),
      readOKXFixture("okx_docs_example_history_candles.json"),
      readOKXFixture("okx_error_50011_rate_limit.json"),
      readOKXFixture("okx_error_404_not_found.json"),
      // Unordered, repeated times, short and unparsable rows, NaN, extra columns.
      R"({"code":"0","msg":"","data":[["180000","3","3.5","2.5","3.1","30","x","y","1"],)"
      R"(["60000","1","2","0.5","1.5"],["120000","2","2","1","NaN","9"],["x","1","2","3","4","5"],)"
      R"(["120000","4","4","4","4","4"],[],["60000","1e400","2","0.5","1.5","9"],)"
      R"(["+60000","-1","inf","-Infinity","0.5","9"]]})",
      // Newest first with equal neighbours: not strictly descending.
      R"({"code":"0","data":[["3","1","1","1","1","1"],["2","2","2","2","2","2"],)"
      R"(["2","3","3","3","3","3"],["1","4","4","4","4","4"]]})",
      R"({"code":"0","data":[]})",
      R"({"code":"0","msg":"x"})",
      R"({"data":[["1","2","3","4","5","6"]],"data":[["7","8","9","10","11","12"]]})",
      R"({"code":"0","data":[["1","2"],"x"]})",
      R"({"code":"0","data":[["1","2","3","4","5","6",7]]})",
      R"({"data":[["1","2","3","4","5"],[null]]})",
      R"({"code":"0","data":{}})",
      R"({"code":5,"data":[["1","2","3","4","5","6"]]})",
      R"([{"code":"0"}])",
      "<html>busy</html>",
      "",
      // Nulls, cells of the wrong type, escaped and invalid texts, odd unread members.
      R"({"code":"0","data":[null,["1",null,"3","4","5","6"],["2","2","2","2","2","2",null]]})",
      R"({"code":"0","data":[["1","2","3","4","5",6],["2","2","2","2","2","2",{}],7]})",
      R"({"code":"0","data":[["\u0031\u0032","2","3","4","5","6"],["3","\ud800","3","3","3","3"]]})",
      "{\"code\":\"0\",\"data\":[[\"4\",\"1\xff\",\"3\",\"4\",\"5\",\"6\"]],\"x\":\"\xff\"}",
      R"({"code":"0","data":[["1","2","3","4","5","6"]],"n":1e999} trailing)",
      R"({"data":null,"code":null})",
      R"({"code":"0","data":[["1","2","3","4","5","6"],["2","2","2","2","2","2"]],"x":[})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    DataRowsResp rows;
    rows.Code = "kept";
    const Result<void> want = decodeDataRowsResp(body, rows);
    CandlePageResp page;
    page.Code = "kept";
    const Result<void> got = decodeCandlePageResp(body, page);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    if (!want) {
      EXPECT_EQ(got.error().Message, want.error().Message);
    }
    // A wrong type keeps what was read of the right types, on both ways alike.
    EXPECT_EQ(page.Code, rows.Code);
    EXPECT_EQ(page.Msg, rows.Msg);
    EXPECT_EQ(page.Data.Rows, rows.Data.size());
    EXPECT_TRUE(sameCandles(page.Data.Candles, rowsToCandles(rows.Data)));
  }
}

TEST(SortByOpenTime, IsAStableSortWhateverTheArrivalOrder) {
  const std::vector<std::vector<int64_t>> cases = {
      {},           {5},          {1, 2, 3}, {3, 2, 1},       {1, 1, 1},
      {3, 2, 2, 1}, {2, 1, 2, 1}, {1, 3, 2}, {5, 4, 3, 9, 8}, {2, 2, 1, 1},
  };
  for (const std::vector<int64_t>& times : cases) {
    std::vector<Candle> cs;
    for (size_t i = 0; i < times.size(); ++i) {
      cs.push_back(Candle{times[i], static_cast<double>(i), 0, 0, 0, 0});  // Open: arrival
    }
    std::vector<Candle> want = cs;
    std::stable_sort(want.begin(), want.end(),
                     [](const Candle& x, const Candle& y) { return x.OpenTime < y.OpenTime; });
    sortByOpenTime(cs);
    EXPECT_TRUE(sameCandles(cs, want)) << ::testing::PrintToString(times);
  }
}

std::string rowJSON(int64_t openTime, int64_t open = 1) {
  return "[\"" + std::to_string(openTime) + "\",\"" + std::to_string(open) +
         "\",\"2\",\"0.5\",\"1.5\",\"9\"]";
}

std::string rowsBody(const std::vector<int64_t>& minutes, int64_t open = 1) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (size_t i = 0; i < minutes.size(); ++i) {
    body += (i > 0 ? "," : "") + rowJSON(minutes[i] * minute, open);
  }
  return body + "]}";
}

FetchConfig history(int64_t pageLimit, int64_t maxPages) {
  FetchConfig cfg;
  cfg.Mode = "history";
  cfg.PageLimit = pageLimit;
  cfg.MaxPages = maxPages;
  return cfg;
}

// Pages that do not follow one another back in time still make one ascending series.
TEST(FetchCandlePage, HistoryPagesOutOfOrder) {
  ScriptedServer server({{200, rowsBody({10, 9})},
                         {200, rowsBody({6, 5})},
                         {200, rowsBody({8, 7})},  // newer than the page before
                         {200, rowsBody({4})}});
  const HttpClient client(server.base(), 5s, [](std::chrono::milliseconds) {});
  ExchangePages pages(client);
  Result<std::vector<Candle>> got =
      candleSeries(pages, {"X", "1m", "1m"}, planFetch(history(2, 10)));
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got.value().size(), 7u);
  for (size_t i = 0; i < got.value().size(); ++i) {
    EXPECT_EQ(got.value()[i].OpenTime, static_cast<int64_t>(i + 4) * minute) << i;
  }
}

// As with the rows, an answer without data keeps the data an earlier attempt of the same
// request brought, and each request starts from an empty envelope.
TEST(FetchCandlePage, LaterAttemptsKeepMembersTheyLack) {
  ScriptedServer server({{429, R"({"code":"50011","msg":"busy","data":[)" + rowJSON(minute) + "]}"},
                         {200, R"({"code":"0"})"},
                         {200, R"({"code":"0"})"}});
  const HttpClient client(server.base(), 5s, [](std::chrono::milliseconds) {});
  Result<CandlePage> got = fetchCandlePage(client, server.url("/api/v5/market/candles"));
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value().Rows, 1u);
  ASSERT_EQ(got.value().Candles.size(), 1u);
  EXPECT_EQ(got.value().Candles[0].OpenTime, minute);

  got = fetchCandlePage(client, server.url("/api/v5/market/candles"));
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value().Rows, 0u);
  EXPECT_TRUE(got.value().Candles.empty());
}

}  // namespace
}  // namespace vantrel
