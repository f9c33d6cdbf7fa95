// Candle retrieval against a scripted exchange: recent mode, the history walk, and the mode
// dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "tests/support/okx_fixtures.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Pauses = std::vector<milliseconds>;

// Milliseconds, the unit of the open times and of the "after" parameter.
constexpr int64_t minute = 60'000;
constexpr int64_t hour = 3'600'000;
constexpr int64_t newest = 1'747'094'400'000;  // a whole hour

// One series from the exchange alone, as a run without a store gets it.
Result<std::vector<Candle>> exchangeSeries(const HttpClient& client, std::string_view inst,
                                           std::string_view bar, const FetchConfig& cfg) {
  // Each call gets its own ExchangePages. planFetch turns the settings into a plan and
  // candleSeries requests the pages through the client. Errors of the mode, the requests and the
  // minimum count all come back in the one Result.
  ExchangePages pages(client);
  return candleSeries(pages, {inst, bar, bar}, planFetch(cfg));
}

std::string rowJSON(int64_t openTime, int64_t open = 1) {
  const std::string t = std::to_string(openTime);
  return "[\"" + t + "\",\"" + std::to_string(open) + "\",\"2\",\"0.5\",\"1.5\",\"9\"]";
}

// Takes finished row texts, so a test can mix malformed rows with good ones.
std::string rowsBody(const std::vector<std::string>& rows) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (size_t i = 0; i < rows.size(); ++i) body += (i > 0 ? "," : "") + rows[i];
  return body + "]}";
}

// Open times newest, newest - step, ... down to count candles, newest first as the exchange
// sends them.
std::string pageBody(int64_t from, int64_t step, int64_t count, int64_t open = 1) {
  std::vector<std::string> rows;
  // pageBody(10 * minute, minute, 3) gives minutes 10, 9 and 8. A count of zero gives an empty
  // "data" array, which exchangeHistory relies on at the end of its series.
  for (int64_t i = 0; i < count; ++i) rows.push_back(rowJSON(from - i * step, open));
  return rowsBody(rows);
}

// Returns the value as it was sent, without percent-decoding. A missing parameter gives "", which
// is how the tests recognise the first request of a walk.
std::string queryParam(const std::string& query, const std::string& key) {
  // With the "=" in the needle and the comparison made only where a parameter starts, a longer
  // name or a key inside another value does not match.
  const std::string needle = key + "=";
  size_t at = 0;
  while (at < query.size()) {
    // find returns npos for the last parameter, and min turns that into the end of the query. In
    // "bar=1m&limit=3" the second round has at 7 and end 14, so the value is the one character at
    // 13.
    const size_t end = std::min(query.find('&', at), query.size());
    if (query.compare(at, needle.size(), needle) == 0) {
      return query.substr(at + needle.size(), end - at - needle.size());
    }
    at = end + 1;
  }
  return "";
}

// An exchange holding count candles step apart, the newest at newestTs: a page is the `limit`
// newest candles older than `after`.
ScriptedServer::Handler exchangeHistory(int64_t newestTs, int64_t step, int64_t count) {
  // Captures by copy, because the server calls the handler after this function has returned.
  return [=](const RecordedRequest& req) {
    // std::stoll throws on empty text, so the handler needs a "limit" in each request.
    const int64_t limit = std::stoll(queryParam(req.Query, "limit"));
    const std::string after = queryParam(req.Query, "after");
    int64_t first = 0;  // index of the first candle of the page, 0 being the newest
    // "after" is exclusive. With the newest at minute 10 and after at minute 8, first is 2 + 1 =
    // 3, which is minute 7, the next older candle.
    if (!after.empty()) first = (newestTs - std::stoll(after)) / step + 1;
    // Once the walk is past the oldest candle, count - first is zero or negative. The clamp makes
    // that an empty page.
    const int64_t n = std::max<int64_t>(0, std::min(limit, count - first));
    return Reply{200, pageBody(newestTs - first * step, step, n)};
  };
}

// A client whose pauses are written down instead of waited for, so the tests run fast and can
// check each pause. The callback holds this, so an object must stay where it was built. PauseLog
// comes before Client so that it exists first and is destroyed last.
struct Recorded {
  Pauses PauseLog;
  HttpClient Client;
  explicit Recorded(const std::string& base)
      : Client(base, 5s, [this](milliseconds d) { PauseLog.push_back(d); }) {}
};

// Four int64_t values in a row are easy to swap: days, page limit, page budget, minimum count. A
// budget of 0 sets no limit when there is a look-back, but with no look-back either, the walk is a
// single page.
FetchConfig config(std::string mode, int64_t historyDays, int64_t pageLimit, int64_t maxPages,
                   int64_t minCandles = 0) {
  FetchConfig cfg;
  cfg.Mode = std::move(mode);
  cfg.HistoryDays = historyDays;
  cfg.PageLimit = pageLimit;
  cfg.MaxPages = maxPages;
  cfg.MinCandles = minCandles;
  return cfg;
}

std::vector<std::string> afters(const ScriptedServer& server) {
  std::vector<std::string> out;
  // One entry for each request in the order received, so a repeated request shows up as a repeated
  // value.
  for (const RecordedRequest& r : server.requests()) out.push_back(queryParam(r.Query, "after"));
  return out;
}

TEST(FetchOKXCandles, UnsupportedModeSendsNothing) {
  // Mode names match exactly: another letter case, a trailing space or an empty name is refused.
  for (const std::string mode : {"History", "RECENT", "", "paged", "recent "}) {
    // The server has a good answer ready, so a count of zero proves that the mode is refused
    // before anything is sent.
    ScriptedServer server({{200, pageBody(newest, minute, 3)}});
    Recorded r(server.base());
    Result<std::vector<Candle>> got =
        exchangeSeries(r.Client, "BTC-USDT-SWAP", "1m", config(mode, 1, 300, 0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, "unsupported candle mode: " + mode);
    EXPECT_EQ(server.requestCount(), 0u);
  }
}

TEST(FetchOKXCandles, RecentModeAsksOnceWithTheClampedLimit) {
  // Zero, negative values and values above 300 are sent as 300. Values from 1 to 300 go out as
  // they are.
  const std::pair<int64_t, std::string> cases[] = {{0, "300"}, {-5, "300"},  {301, "300"},
                                                   {1, "1"},   {300, "300"}, {17, "17"}};
  for (const auto& [pageLimit, want] : cases) {
    SCOPED_TRACE(pageLimit);
    ScriptedServer server({{200, pageBody(newest, minute, 3)}});
    Recorded r(server.base());
    // The page budget and the look-back play no part in recent mode.
    Result<std::vector<Candle>> got =
        exchangeSeries(r.Client, "BTC-USDT-SWAP", "1H", config("recent", 30, pageLimit, 3));
    ASSERT_TRUE(got) << got.error().Message;
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest req = server.requests()[0];
    EXPECT_EQ(req.Path, "/api/v5/market/candles");
    EXPECT_EQ(req.Query, "instId=BTC-USDT-SWAP&bar=1H&limit=" + want);
    // The pause after a page belongs to the history walk, so recent mode makes none.
    EXPECT_TRUE(r.PauseLog.empty());
  }
}

TEST(FetchOKXCandles, RecentModeSeries) {
  // The exchange's page, newest first, comes back ascending.
  ScriptedServer page({{200, readOKXFixture("okx_market_candles_btc_usdt_swap_1m.json")}});
  Recorded r(page.base());
  // The minimum is 2 and the page holds two candles, so meeting it exactly is enough.
  Result<std::vector<Candle>> got =
      exchangeSeries(r.Client, "BTC-USDT-SWAP", "1m", config("recent", 0, 300, 0, 2));
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got.value().size(), 2u);
  EXPECT_EQ(got.value()[0].OpenTime, 1747093980000);
  EXPECT_EQ(got.value()[1].OpenTime, 1747094040000);

  // Repeated open times stay in recent mode.
  ScriptedServer docs({{200, readOKXFixture("okx_docs_example_history_candles.json")}});
  Recorded r2(docs.base());
  got = exchangeSeries(r2.Client, "BTC-USDT-SWAP", "1m", config("recent", 0, 300, 0, 2));
  ASSERT_TRUE(got) << got.error().Message;
  // Both candles with the same open time count towards the minimum of 2. The history walk would
  // keep just one of them.
  EXPECT_EQ(got.value().size(), 2u);
}

TEST(FetchOKXCandles, RecentModeMinimumCount) {
  std::vector<std::string> rows;
  for (int64_t i = 0; i < 50; ++i) rows.push_back(rowJSON(newest - i * minute));
  // These two rows are dropped, one for its open time and one for its length. The page has 52
  // rows, but the count in the error is 50.
  rows.push_back(R"(["bad","1","2","0.5","1.5","9"])");
  rows.push_back(R"(["1","2","3"])");
  struct Case {
    std::string Body;
    int64_t MinCandles;
    std::string WantError;
    size_t WantSize;
  };
  // The minimum is inclusive: 50 candles satisfy 50 but not 51. With zero or a negative minimum an
  // empty page is a success without candles.
  const Case cases[] = {
      {rowsBody(rows), 80, "candles too few: 50", 0},
      {rowsBody(rows), 51, "candles too few: 50", 0},
      {rowsBody(rows), 50, "", 50},
      {rowsBody({}), 0, "", 0},
      {rowsBody({}), -1, "", 0},
      {rowsBody({}), 1, "candles too few: 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.MinCandles);
    ScriptedServer server({{200, c.Body}});
    Recorded r(server.base());
    Result<std::vector<Candle>> got =
        exchangeSeries(r.Client, "BTC-USDT-SWAP", "1m", config("recent", 0, 300, 0, c.MinCandles));
    if (c.WantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got.value().size(), c.WantSize);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.WantError);
    }
  }
}

TEST(FetchOKXCandles, RequestErrorsPassUnchanged) {
  ScriptedServer server({{429, readOKXFixture("okx_error_50011_rate_limit.json")}});
  for (const std::string mode : {"recent", "history"}) {
    Recorded r(server.base());
    Result<std::vector<Candle>> got =
        exchangeSeries(r.Client, "BTC-USDT-SWAP", "1m", config(mode, 1, 300, 0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, "okx code=50011 msg=Too Many Requests");
    // Each of the three attempts is followed by a pause, 500 ms longer each time, the last attempt
    // included. No 80 ms pause appears, because no page was received.
    EXPECT_EQ(r.PauseLog, (Pauses{500ms, 1000ms, 1500ms}));
  }
}

TEST(FetchOKXCandles, IdentifierCannotAddQueryParameters) {
  ScriptedServer server({{200, pageBody(newest, minute, 3)}});
  Recorded r(server.base());
  ASSERT_TRUE(exchangeSeries(r.Client, "X&limit=1&after=5", "1m", config("recent", 0, 300, 0)));
  ASSERT_EQ(server.requestCount(), 1u);
  // The "&" and "=" of the identifier go out as %26 and %3D, so they stay part of instId and the
  // real limit is still 300.
  EXPECT_EQ(server.requests()[0].Query, "instId=X%26limit%3D1%26after%3D5&bar=1m&limit=300");
}

TEST(FetchOKXCandles, HistoryWalksBackFromTheOldestOpenTime) {
  // Far more candles than three pages can hold, so the page budget is what ends this walk.
  ScriptedServer server(exchangeHistory(newest, minute, 100'000));
  Recorded r(server.base());
  Result<std::vector<Candle>> got =
      exchangeSeries(r.Client, "BTC-USDT-SWAP", "1m", config("history", 0, 300, 3));
  ASSERT_TRUE(got) << got.error().Message;
  const std::vector<Candle>& cs = got.value();
  ASSERT_EQ(cs.size(), 900u);
  for (size_t i = 0; i < cs.size(); ++i) {
    // Index 0 is 899 minutes before the newest candle and index 899 is the newest itself. A gap or
    // an overlap between pages would shift the times.
    ASSERT_EQ(cs[i].OpenTime, newest - static_cast<int64_t>(899 - i) * minute) << i;
  }
  const std::vector<RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Path, "/api/v5/market/history-candles");
  EXPECT_EQ(reqs[0].Query, "instId=BTC-USDT-SWAP&bar=1m&limit=300");
  // The first page covers 0 to 299 minutes back, and its oldest time becomes "after". As that
  // bound is exclusive, the second page starts at 300 minutes back and nothing is missed or
  // repeated.
  EXPECT_EQ(reqs[1].Query,
            "instId=BTC-USDT-SWAP&bar=1m&limit=300&after=" + std::to_string(newest - 299 * minute));
  EXPECT_EQ(reqs[2].Query,
            "instId=BTC-USDT-SWAP&bar=1m&limit=300&after=" + std::to_string(newest - 599 * minute));
  // A pause follows every page, the last one the budget allows too.
  EXPECT_EQ(r.PauseLog, (Pauses{80ms, 80ms, 80ms}));
  // All pages of the walk travel over one connection.
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(FetchOKXCandles, HistoryOneDayOfHours) {
  struct Case {
    int64_t PageLimit;
    int64_t MinCandles;
    std::string WantError;
    size_t WantRequests;
  };
  // With pages of three, eight pages reach 23 hours back. The ninth holds hours 24, 25 and 26, so
  // it is the first to reach the cutoff, and the last two are cut off. The minimum is tested after
  // this cut, which is why the second case reports 25 and not 300.
  const Case cases[] = {
      {300, 0, "", 1},  // the first page already reaches past the cutoff
      {300, 80, "candles too few: 25", 1},
      {3, 0, "", 9},  // pages of three: the ninth reaches the cutoff
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.PageLimit);
    ScriptedServer server(exchangeHistory(newest, hour, 10'000));
    Recorded r(server.base());
    Result<std::vector<Candle>> got = exchangeSeries(
        r.Client, "BTC-USDT-SWAP", "1H", config("history", 1, c.PageLimit, 0, c.MinCandles));
    EXPECT_EQ(server.requestCount(), c.WantRequests);
    if (!c.WantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.WantError);
      // A failed result has no series to check.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    // The cutoff is the first page's newest open time less one day, both ends kept.
    ASSERT_EQ(got.value().size(), 25u);
    EXPECT_EQ(got.value().front().OpenTime, newest - 24 * hour);
    EXPECT_EQ(got.value().back().OpenTime, newest);
  }
}

TEST(FetchOKXCandles, HistoryDuplicatesKeepTheEarlierPage) {
  ScriptedServer server({
      {200, rowsBody({rowJSON(5 * minute, 1), rowJSON(4 * minute, 1), rowJSON(3 * minute, 1)})},
      // Overlaps the first page at 3 and repeats 2 within itself.
      {200, rowsBody({rowJSON(3 * minute, 2), rowJSON(2 * minute, 2), rowJSON(2 * minute, 3)})},
      {200, rowsBody({rowJSON(1 * minute, 4)})},
  });
  Recorded r(server.base());
  Result<std::vector<Candle>> got = exchangeSeries(r.Client, "X", "1m", config("history", 0, 3, 5));
  ASSERT_TRUE(got) << got.error().Message;
  const std::vector<Candle>& cs = got.value();
  ASSERT_EQ(cs.size(), 5u);
  // Minute 3 is on both pages and keeps the first page's open of 1. Minute 2 comes twice within
  // the second page and keeps the earlier row's 2, not 3.
  const int64_t wantOpen[] = {4, 2, 1, 1, 1};
  for (size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(cs[i].OpenTime, static_cast<int64_t>(i + 1) * minute);
    EXPECT_EQ(cs[i].Open, static_cast<double>(wantOpen[i])) << i;
  }
  // The values are minutes 3 and 2, the oldest of the first two pages. The third page has one row
  // out of three, so it is short and no fourth request follows, although the budget is five.
  EXPECT_EQ(afters(server), (std::vector<std::string>{"", "180000", "120000"}));
}

TEST(FetchOKXCandles, HistoryStopRules) {
  // Its oldest candle is minute 8, so the request after it carries "after" 480000.
  const std::string full = pageBody(10 * minute, minute, 3);  // 10, 9, 8
  // WantPauses shows where the walk stops. A short, empty or unusable page ends it before its
  // pause, while the last page of the budget is still followed by one.
  struct Case {
    std::string Name;
    std::vector<Reply> Script;
    FetchConfig Cfg;
    std::vector<std::string> WantAfters;
    Pauses WantPauses;
    size_t WantCandles;
  };
  // A page is short by its rows, not by its usable candles: three rows with one dropped still make
  // a full page. When a page brings only known times, the oldest time does not move, so the same
  // "after" of 480000 is sent again. The first case has a third reply that must never be
  // requested.
  const Case cases[] = {
      {"a short page ends the walk",
       {{200, full}, {200, pageBody(7 * minute, minute, 2)}, {200, full}},
       config("history", 0, 3, 10),
       {"", "480000"},
       {80ms},
       5},
      {"a full page with a dropped row goes on",
       {{200,
         rowsBody({rowJSON(10 * minute), R"(["x","1","2","0.5","1.5","9"])", rowJSON(8 * minute)})},
        {200, pageBody(7 * minute, minute, 1)}},
       config("history", 0, 3, 10),
       {"", "480000"},
       {80ms},
       3},
      {"an empty page ends the walk",
       {{200, full}, {200, rowsBody({})}},
       config("history", 0, 3, 10),
       {"", "480000"},
       {80ms},
       3},
      {"a page without usable rows ends the walk",
       {{200, full}, {200, rowsBody({R"(["x","1","2","0.5","1.5","9"])", R"(["1"])", R"([])"})}},
       config("history", 0, 3, 10),
       {"", "480000"},
       {80ms},
       3},
      {"a page of seen open times adds nothing; the walk goes on",
       {{200, full}, {200, full}, {200, pageBody(5 * minute, minute, 1)}},
       config("history", 0, 3, 10),
       {"", "480000", "480000"},
       {80ms, 80ms},
       4},
      {"the budget ends the walk after its pause",
       {{200, full}},
       config("history", 0, 3, 2),
       {"", "480000"},
       {80ms, 80ms},
       3},
      {"no look-back and no budget: one page",
       {{200, full}},
       config("history", 0, 3, 0),
       {""},
       {80ms},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedServer server(c.Script);
    Recorded r(server.base());
    Result<std::vector<Candle>> got = exchangeSeries(r.Client, "X", "1m", c.Cfg);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got.value().size(), c.WantCandles);
    EXPECT_EQ(afters(server), c.WantAfters);
    EXPECT_EQ(r.PauseLog, c.WantPauses);
  }
}

TEST(FetchOKXCandles, HistoryErrorOnThirdPageLosesEverything) {
  // The reply depends only on "after", so a retry gets the same answer. No "after" gives minutes
  // 10, 9, 8, then 7, 6, 5, and "after" at minute 5 gives the error.
  ScriptedServer server([](const RecordedRequest& req) {
    if (queryParam(req.Query, "after") == std::to_string(5 * minute)) {
      return Reply{429, readOKXFixture("okx_error_50011_rate_limit.json")};
    }
    const int64_t from = req.Query.find("after=") == std::string::npos ? 10 : 7;
    return Reply{200, pageBody(from * minute, minute, 3)};
  });
  Recorded r(server.base());
  Result<std::vector<Candle>> got =
      exchangeSeries(r.Client, "X", "1m", config("history", 0, 3, 10));
  // Six candles had arrived by then, but the caller gets only the error and no partial series.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "okx code=50011 msg=Too Many Requests");
  // Two good pages and three attempts at the third.
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(r.PauseLog, (Pauses{80ms, 80ms, 500ms, 1000ms, 1500ms}));
}

TEST(FetchOKXCandles, HistoryExtremeSettingsDoNotOverflow) {
  constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string Name;
    int64_t Newest;
    FetchConfig Cfg;
  };
  // A look-back reaching before the epoch means no cutoff, so each walk ends on the short page.
  const Case cases[] = {
      {"huge look-back", newest, config("history", int64Max, 300, 0)},
      {"huge budget", newest, config("history", 0, 300, int64Max)},
      {"huge everything", newest, config("history", int64Max, int64Max, int64Max)},
      {"look-back past the epoch", newest, config("history", 30'000, 300, 0)},
      {"open times near the lowest int64", int64Min + 1000 * minute,
       config("history", int64Max, 300, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedServer server(exchangeHistory(c.Newest, minute, 1000));
    Recorded r(server.base());
    Result<std::vector<Candle>> got = exchangeSeries(r.Client, "X", "1m", c.Cfg);
    ASSERT_TRUE(got) << got.error().Message;
    // 1000 candles come as 300, 300, 300 and 100. The page limit of int64Max gives the same four
    // requests, so it too is sent as 300.
    EXPECT_EQ(server.requestCount(), 4u);
    EXPECT_EQ(got.value().size(), 1000u);
  }
}

}  // namespace
}  // namespace vantrel
