// Envelope decoding, request addresses and the page rules: the pure parts of the exchange client.
#include <gtest/gtest.h>

#include <limits>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/okx_fixtures.h"

namespace vantrel {
namespace {

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

TEST(DecodeInstrumentResp, ListingKeepsTheExchangesOrder) {
  InstrumentResp resp;
  Result<void> got = decodeInstrumentResp(readOKXFixture("okx_public_instruments_swap.json"), resp);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "");
  ASSERT_EQ(resp.Data.size(), 3u);
  EXPECT_EQ(resp.Data[0].InstID, "BTC-USD-SWAP");
  EXPECT_EQ(resp.Data[0].SettleCcy, "BTC");
  EXPECT_EQ(resp.Data[0].CtType, "inverse");
  EXPECT_EQ(resp.Data[0].State, "live");
  EXPECT_EQ(resp.Data[1].InstID, "ETH-USDT-SWAP");
  EXPECT_EQ(resp.Data[1].SettleCcy, "USDT");
  EXPECT_EQ(resp.Data[1].CtType, "linear");
  EXPECT_EQ(resp.Data[2].InstID, "BTC-USDT-SWAP");
}

TEST(DecodeDataRowsResp, ExchangeErrorBodies) {
  DataRowsResp rateLimit;
  Result<void> got =
      decodeDataRowsResp(readOKXFixture("okx_error_50011_rate_limit.json"), rateLimit);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(rateLimit.Code, "50011");
  EXPECT_EQ(rateLimit.Msg, "Too Many Requests");
  EXPECT_TRUE(rateLimit.Data.empty());

  DataRowsResp notFound;
  got = decodeDataRowsResp(readOKXFixture("okx_error_404_not_found.json"), notFound);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, R"(decode body: "code" is a number, want a string)");
}

TEST(DecodeDataRowsResp, UnknownMembersOfEveryTypeAreIgnored) {
  DataRowsResp resp;
  Result<void> got = decodeDataRowsResp(
      R"({"extra":{"a":[1,{"b":null}],"code":5},"n":-1.5e3,"big":18446744073709551615,)"
      R"("t":true,"f":false,"z":null,"rows":[[1]],"s":"x","code":"0","msg":"ok",)"
      R"("data":[["60000","1"],[],["a","b","c"]]})",
      resp);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "ok");
  EXPECT_EQ(resp.Data, (Rows{{"60000", "1"}, {}, {"a", "b", "c"}}));
}

TEST(DecodeDataRowsResp, WrongTypeFailsTheWholeBodySayingWhere) {
  struct Case {
    std::string Body;
    std::string Want;
  };
  const Case cases[] = {
      {R"({"code":0,"msg":"","data":[]})", R"(decode body: "code" is a number, want a string)"},
      {R"({"code":"0","msg":true})", R"(decode body: "msg" is a boolean, want a string)"},
      {R"({"code":null})", R"(decode body: "code" is null, want a string)"},
      {R"({"code":"0","data":{}})", R"(decode body: "data" is an object, want an array)"},
      {R"({"code":"0","data":"[]"})", R"(decode body: "data" is a string, want an array)"},
      {R"({"data":[["1","2"],"x"]})", "decode body: data[1] is a string, want an array"},
      {R"({"data":[["1","2","3"],["1","2","3"],["1","2","3"],["1","2",3]]})",
       "decode body: data[3][2] is a number, want a string"},
      {R"({"data":[["1",["2"]]]})", "decode body: data[0][1] is an array, want a string"},
      {R"({"data":[[null]]})", "decode body: data[0][0] is null, want a string"},
      {R"([{"code":"0"}])", "decode body: the document is an array, want an object"},
      {R"("0")", "decode body: the document is a string, want an object"},
      {"0", "decode body: the document is a number, want an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    DataRowsResp resp;
    Result<void> got = decodeDataRowsResp(c.Body, resp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

TEST(DecodeInstrumentResp, WrongTypeFailsTheWholeBodySayingWhere) {
  struct Case {
    std::string Body;
    std::string Want;
  };
  const Case cases[] = {
      {R"({"data":[{"instId":"A"},{"instId":5}]})",
       "decode body: data[1].instId is a number, want a string"},
      {R"({"data":[{"state":false}]})", "decode body: data[0].state is a boolean, want a string"},
      {R"({"data":["BTC-USDT-SWAP"]})", "decode body: data[0] is a string, want an object"},
      {R"({"data":{"instId":"A"}})", R"(decode body: "data" is an object, want an array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    InstrumentResp resp;
    Result<void> got = decodeInstrumentResp(c.Body, resp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

TEST(DecodeDataRowsResp, BodyThatIsNotJSONShowsItsFirstBytes) {
  struct Case {
    std::string Body;
    std::string WantCode;
    std::string WantPreview;
  };
  const Case cases[] = {
      {"<html><head><title>502 Bad Gateway</title></head><body></body></html>", "TAPE_ERROR",
       R"("<html><head><title>502 Bad Gateway</titl"...)"},
      {"", "EMPTY", R"("")"},
      {R"({"code":"0","data":[["1")", "TAPE_ERROR", R"("{\"code\":\"0\",\"data\":[[\"1\"")"},
      {"\x01\t\n\\\xff", "UTF8_ERROR", R"("\x01\t\n\\\xff")"},
      {R"({"code":"0"} {"code":"1"})", "TAPE_ERROR", R"("{\"code\":\"0\"} {\"code\":\"1\"}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    DataRowsResp resp;
    Result<void> got = decodeDataRowsResp(c.Body, resp);
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message;
    EXPECT_EQ(msg.rfind("decode body: not JSON (" + c.WantCode + ": ", 0), 0u) << msg;
    const std::string tail = "): " + c.WantPreview;
    ASSERT_GE(msg.size(), tail.size()) << msg;
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
  }
}

TEST(DecodeDataRowsResp, MissingMembersKeepEarlierValues) {
  DataRowsResp resp;
  ASSERT_TRUE(decodeDataRowsResp(R"({"code":"50011","msg":"busy","data":[["a"],["b"]]})", resp));

  ASSERT_TRUE(decodeDataRowsResp(R"({"code":"0"})", resp));
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "busy");
  EXPECT_EQ(resp.Data, (Rows{{"a"}, {"b"}}));

  // An array present replaces the list whole, even with fewer rows.
  ASSERT_TRUE(decodeDataRowsResp(R"({"data":[["c"]]})", resp));
  EXPECT_EQ(resp.Data, (Rows{{"c"}}));
  ASSERT_TRUE(decodeDataRowsResp(R"({"data":[]})", resp));
  EXPECT_TRUE(resp.Data.empty());

  // A body that fails changes nothing, not even the members before the fault.
  resp.Data = {{"d"}};
  ASSERT_FALSE(decodeDataRowsResp(R"({"code":"1","msg":"x","data":[[1]]})", resp));
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "busy");
  EXPECT_EQ(resp.Data, (Rows{{"d"}}));

  InstrumentResp listing;
  listing.Data = {{"A", "live", "USDT", "linear"}, {"B", "live", "USDT", "linear"}};
  ASSERT_TRUE(decodeInstrumentResp(R"({"data":[{"instId":"C"}]})", listing));
  ASSERT_EQ(listing.Data.size(), 1u);
  EXPECT_EQ(listing.Data[0].InstID, "C");
  EXPECT_EQ(listing.Data[0].State, "");
}

TEST(CandlesURL, PercentEncodesIdentifierAndBar) {
  struct Case {
    std::string Inst, Bar, After, Want;
  };
  const Case cases[] = {
      {"BTC-USDT-SWAP", "1H", "",
       "http://h/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1H&limit=300"},
      {"BTC-USDT-SWAP", "1m", "1747093980000",
       "http://h/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=300&after=1747093980000"},
      {"X&limit=1", "1m#", "",
       "http://h/api/v5/market/candles?instId=X%26limit%3D1&bar=1m%23&limit=300"},
      {"a b/+%~._", "\xc3\xa9", "",
       "http://h/api/v5/market/candles?instId=a%20b%2F%2B%25~._&bar=%C3%A9&limit=300"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candlesURL("http://h", recentCandlesPath, c.Inst, c.Bar, 300, c.After), c.Want);
  }
}

TEST(ClampPageLimit, OutOfRangeGives300) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 300},        {-5, 300},      {301, 300},
                                               {1, 1},          {300, 300},     {299, 299},
                                               {int64Max, 300}, {int64Min, 300}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clampPageLimit(in), want) << in;
}

TEST(NormalizedMaxPages, BudgetRules) {
  struct Case {
    std::string Mode;
    int64_t HistoryDays, PageLimit, MaxPages, Want;
  };
  const Case cases[] = {
      {"recent", 30, 300, 5, 5},
      {"history", 30, 300, 5, 5},
      {"recent", 30, 300, 0, 1},
      {"history", 0, 300, 0, 1},
      {"history", -3, 300, 0, 1},
      {"history", 1, 300, 0, 7},
      {"history", 7, 300, 0, 36},
      {"history", 30, 300, 0, 146},
      {"history", 30, 0, 0, 146},
      {"history", 30, 500, 0, 146},
      {"history", 49, 300, 0, 238},
      {"history", 30, 100, 0, 240},
      {"history", 1, 1, 0, 240},
      {"History", 30, 300, 0, 1},
      {"history", 30, 300, -1, 146},
      {"history", int64Max, 300, 0, 240},
      {"history", int64Max / 1440 + 1, 1, 0, 240},
      {"recent", int64Max, 300, int64Max, int64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode + " days=" + std::to_string(c.HistoryDays) +
                 " limit=" + std::to_string(c.PageLimit) + " max=" + std::to_string(c.MaxPages));
    FetchConfig cfg;
    cfg.Mode = c.Mode;
    cfg.HistoryDays = c.HistoryDays;
    cfg.PageLimit = c.PageLimit;
    cfg.MaxPages = c.MaxPages;
    EXPECT_EQ(normalizedMaxPages(cfg), c.Want);
  }
}

}  // namespace
}  // namespace vantrel
