// Candle answers read straight into candles: the envelope, the rows, their order, the page
// rules, and the exchange's pages fetched and walked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/okx_fixtures.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Open times are in milliseconds, so rowsBody turns small minute numbers into them with this
// factor.
constexpr int64_t minute = 60'000;

// Bit for bit, so that NaN prices compare as the same value.
bool sameCandles(const std::vector<Candle>& a, const std::vector<Candle>& b) {
  // The loop indexes b by a's size, so unequal lengths must be ruled out first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Copying the five doubles into plain arrays leaves memcmp no padding to trip over. Comparing
    // bytes also tells -0.0 from 0.0, which == would not.
    const double x[] = {a[i].Open, a[i].High, a[i].Low, a[i].Close, a[i].Volume};
    const double y[] = {b[i].Open, b[i].High, b[i].Low, b[i].Close, b[i].Volume};
    if (a[i].OpenTime != b[i].OpenTime || std::memcmp(x, y, sizeof x) != 0) return false;
  }
  return true;
}

// Enough of a candle to prove order: Time shows the sorting, and Open tells which of two rows with
// the same time arrived first. The defaulted == lets whole vectors be compared. It compares
// doubles by value, so a NaN Open would never match.
struct TimeAndOpen {
  int64_t Time;
  double Open;
  friend bool operator==(const TimeAndOpen&, const TimeAndOpen&) = default;
};

// Keeps the order of cs, so comparing the result checks the candles' order as well as their
// values.
std::vector<TimeAndOpen> timesAndOpens(const std::vector<Candle>& cs) {
  std::vector<TimeAndOpen> out;
  for (const Candle& c : cs) out.push_back({c.OpenTime, c.Open});
  return out;
}

// Every answer read straight into candles: the envelope's members (a wrong type keeps what was
// read of the right types), the error, the rows counted, the candles ascending with equal times
// in arrival order, and whether the page shows exactly the exchange's span.
TEST(DecodeCandlePageResp, ReadsEveryAnswerStraightIntoCandles) {
  const std::string notJSON = "decode body: not JSON (";
  // Rows counts the rows met in "data", the dropped ones too, so it can exceed the number of
  // Candles. In the unordered case below, eight rows give four candles, because two are short and
  // two have a text that does not parse.
  struct Case {
    std::string Body;
    std::string Error;  // "" for success
    std::string Code, Msg;
    size_t Rows;
    std::vector<TimeAndOpen> Candles;
    // Stays true when there are no rows at all. A dropped row, a repeated or out-of-order time, or
    // a forming row below the newest one makes it false.
    bool Regular = true;
    // The open time of the newest row when that row may still change. In this table it is set only
    // where Regular is true: the irregular page of times 3, 2, 2, 1 has no "confirm" texts, yet
    // expects no value.
    std::optional<int64_t> Forming = std::nullopt;
  };
  // The two kinds of failure leave different pages. A member of the wrong type still leaves what
  // was read around it, so the number at data[0][6] is reported while candle {1, 2} stays. Broken
  // JSON leaves the page as it was: the body that fails at byte 78, counted from zero, had "code"
  // and two rows before that point, yet Code is still "kept" and Rows is 0. Text after the closing
  // brace is no error.
  const Case cases[] = {
      {readOKXFixture("okx_market_candles_btc_usdt_swap_1m.json"),
       "",
       "0",
       "",
       2,
       {{1747093980000, 102806}, {1747094040000, 102806.1}}},
      {readOKXFixture("okx_docs_example_history_candles.json"),
       "",
       "0",
       "",
       2,
       {{1597026383085, 3.721}, {1597026383085, 3.731}},
       false},
      {readOKXFixture("okx_error_50011_rate_limit.json"), "", "50011", "Too Many Requests", 0, {}},
      {readOKXFixture("okx_error_404_not_found.json"),
       R"(decode body: "code" is a number, want a string)",
       "kept",
       "Not Found",
       0,
       {}},
      // Unordered, repeated times, short and unparsable rows, NaN, extra columns.
      {R"({"code":"0","msg":"","data":[["180000","3","3.5","2.5","3.1","30","x","y","1"],)"
       R"(["60000","1","2","0.5","1.5"],["120000","2","2","1","NaN","9"],["x","1","2","3","4","5"],)"
       R"(["120000","4","4","4","4","4"],[],["60000","1e400","2","0.5","1.5","9"],)"
       R"(["+60000","-1","inf","-Infinity","0.5","9"]]})",
       "",
       "0",
       "",
       8,
       {{60000, -1}, {120000, 2}, {120000, 4}, {180000, 3}},
       false},
      // Newest first with equal neighbours: not strictly descending.
      {R"({"code":"0","data":[["3","1","1","1","1","1"],["2","2","2","2","2","2"],)"
       R"(["2","3","3","3","3","3"],["1","4","4","4","4","4"]]})",
       "",
       "0",
       "",
       4,
       {{1, 4}, {2, 2}, {2, 3}, {3, 1}},
       false},
      {R"({"code":"0","data":[]})", "", "0", "", 0, {}},
      {R"({"code":"0","msg":"x"})", "", "0", "x", 0, {}},
      // The last of a repeated member wins; a row without "confirm" may still change.
      {R"({"data":[["1","2","3","4","5","6"]],"data":[["7","8","9","10","11","12"]]})",
       "",
       "kept",
       "",
       1,
       {{7, 8}},
       true,
       7},
      {R"({"code":"0","data":[["1","2"],"x"]})",
       "decode body: data[1] is a string, want an array",
       "0",
       "",
       2,
       {},
       false},
      {R"({"code":"0","data":[["1","2","3","4","5","6",7]]})",
       "decode body: data[0][6] is a number, want a string",
       "0",
       "",
       1,
       {{1, 2}},
       true,
       1},
      {R"({"data":[["1","2","3","4","5"],[null]]})", "", "kept", "", 2, {}, false},
      {R"({"code":"0","data":{}})",
       R"(decode body: "data" is an object, want an array)",
       "0",
       "",
       0,
       {}},
      {R"({"code":5,"data":[["1","2","3","4","5","6"]]})",
       R"(decode body: "code" is a number, want a string)",
       "kept",
       "",
       1,
       {{1, 2}},
       true,
       1},
      {R"([{"code":"0"}])",
       "decode body: the document is an array, want an object",
       "kept",
       "",
       0,
       {}},
      {"<html>busy</html>",
       notJSON + R"(unexpected '<' at byte 0): "<html>busy</html>")",
       "kept",
       "",
       0,
       {}},
      {"", notJSON + R"(no value): "")", "kept", "", 0, {}},
      // Nulls, cells of the wrong type, escaped and invalid texts, odd unread members.
      {R"({"code":"0","data":[null,["1",null,"3","4","5","6"],["2","2","2","2","2","2",null]]})",
       "",
       "0",
       "",
       3,
       {{2, 2}},
       false},
      {R"({"code":"0","data":[["1","2","3","4","5",6],["2","2","2","2","2","2",{}],7]})",
       "decode body: data[0][5] is a number, want a string",
       "0",
       "",
       3,
       {{2, 2}},
       false},
      {R"({"code":"0","data":[["\u0031\u0032","2","3","4","5","6"],["3","\ud800","3","3","3","3"]]})",
       "",
       "0",
       "",
       2,
       {{12, 2}},
       false},
      {"{\"code\":\"0\",\"data\":[[\"4\",\"1\xff\",\"3\",\"4\",\"5\",\"6\"]],\"x\":\"\xff\"}",
       "",
       "0",
       "",
       1,
       {},
       false},
      {R"({"code":"0","data":[["1","2","3","4","5","6"]],"n":1e999} trailing)",
       "",
       "0",
       "",
       1,
       {{1, 2}},
       true,
       1},
      {R"({"data":null,"code":null})", "", "kept", "", 0, {}},
      {R"({"code":"0","data":[["1","2","3","4","5","6"],["2","2","2","2","2","2"]],"x":[})",
       notJSON +
           R"(unexpected '}' at byte 78): "{\"code\":\"0\",\"data\":[[\"1\",\"2\",\"3\",\"4\",\"5\""...)",
       "kept",
       "",
       0,
       {}},
      // Final rows newest first, and a forming newest row before them.
      {R"({"code":"0","data":[["3","1","1","1","1","1","","","0"],["2","2","inf","2","2","2",)"
       R"("","","1"],["1","3","3","3","3","3","","","1"]]})",
       "",
       "0",
       "",
       3,
       {{1, 3}, {2, 2}, {3, 1}},
       true,
       3},
      // A forming row below the newest one leaves nothing proven.
      {R"({"code":"0","data":[["3","1","1","1","1","1","","","1"],["2","2","2","2","2","2"]]})",
       "",
       "0",
       "",
       2,
       {{2, 2}, {3, 1}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    CandlePageResp page;
    // A mark set before decoding shows whether the decoder wrote Code. It survives when "code" is
    // absent, null or of the wrong type, and when the body is not JSON.
    page.Code = "kept";
    const Result<void> got = decodeCandlePageResp(c.Body, page);
    if (c.Error.empty()) {
      EXPECT_TRUE(got) << got.error().Message;
    } else {
      // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.Error);
    }
    // Checked after failures too, since a failed decode can still leave members and candles
    // behind.
    EXPECT_EQ(page.Code, c.Code);
    EXPECT_EQ(page.Msg, c.Msg);
    EXPECT_EQ(page.Data.Rows, c.Rows);
    EXPECT_EQ(timesAndOpens(page.Data.Candles), c.Candles);
    EXPECT_EQ(page.Data.Regular, c.Regular);
    EXPECT_EQ(page.Data.Forming, c.Forming);
  }
}

TEST(SortByOpenTime, IsAStableSortWhateverTheArrivalOrder) {
  // Covers empty, single, sorted, reversed, all-equal and mixed input. {3, 2, 2, 1} is the trap
  // for a sort that merely reverses: arrivals 0, 1, 2, 3 must come out as 3, 1, 2, 0, with the two
  // equal times not swapped.
  const std::vector<std::vector<int64_t>> cases = {
      {},           {5},          {1, 2, 3}, {3, 2, 1},       {1, 1, 1},
      {3, 2, 2, 1}, {2, 1, 2, 1}, {1, 3, 2}, {5, 4, 3, 9, 8}, {2, 2, 1, 1},
  };
  for (const std::vector<int64_t>& times : cases) {
    std::vector<Candle> cs;
    for (size_t i = 0; i < times.size(); ++i) {
      cs.push_back(Candle{times[i], static_cast<double>(i), 0, 0, 0, 0});  // Open: arrival
    }
    // Copied before sortByOpenTime reorders cs in place, so both sorts start from the same arrival
    // order.
    std::vector<Candle> want = cs;
    std::stable_sort(want.begin(), want.end(),
                     [](const Candle& x, const Candle& y) { return x.OpenTime < y.OpenTime; });
    sortByOpenTime(cs);
    EXPECT_TRUE(sameCandles(cs, want)) << ::testing::PrintToString(times);
  }
}

// Six texts and no "confirm", so the decoder takes such a row as one that may still change. Only
// the time and the open vary.
std::string rowJSON(int64_t openTime, int64_t open = 1) {
  return "[\"" + std::to_string(openTime) + "\",\"" + std::to_string(open) +
         "\",\"2\",\"0.5\",\"1.5\",\"9\"]";
}

// Rows are written in the order given, so the caller decides whether a page is newest first. {10,
// 9} gives open times 600000 and 540000.
std::string rowsBody(const std::vector<int64_t>& minutes, int64_t open = 1) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (size_t i = 0; i < minutes.size(); ++i) {
    body += (i > 0 ? "," : "") + rowJSON(minutes[i] * minute, open);
  }
  return body + "]}";
}

// Sets only what the walk needs here and leaves the other settings at their defaults.
FetchConfig history(int64_t pageLimit, int64_t maxPages) {
  FetchConfig cfg;
  cfg.Mode = "history";
  cfg.PageLimit = pageLimit;
  cfg.MaxPages = maxPages;
  return cfg;
}

// Pages that do not follow one another back in time still make one ascending series.
TEST(FetchCandlePage, HistoryPagesOutOfOrder) {
  // Pages hold two rows, so the last one, with a single row, is short and ends the walk well
  // before the budget of ten pages.
  ScriptedServer server({{200, rowsBody({10, 9})},
                         {200, rowsBody({6, 5})},
                         {200, rowsBody({8, 7})},  // newer than the page before
                         {200, rowsBody({4})}});
  // The callback receives the pauses the client wants to make. Doing nothing in it keeps the test
  // from waiting.
  const HttpClient client(server.base(), 5s, [](std::chrono::milliseconds) {});
  ExchangePages pages(client);
  Result<std::vector<Candle>> got =
      candleSeries(pages, {"X", "1m", "1m"}, planFetch(history(2, 10)));
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got.value().size(), 7u);
  for (size_t i = 0; i < got.value().size(); ++i) {
    // Index 0 is minute 4 and index 6 is minute 10. Minutes 7 and 8 came after 5 and 6 and still
    // have to land above them.
    EXPECT_EQ(got.value()[i].OpenTime, static_cast<int64_t>(i + 4) * minute) << i;
  }
}

}  // namespace
}  // namespace vantrel
