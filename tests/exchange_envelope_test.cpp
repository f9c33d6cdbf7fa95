// Envelope decoding and request addresses: the pure parts of the exchange client.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/okx_fixtures.h"

namespace vantrel {
namespace {

// Runs the envelope decoders and the URL builders on fixed input and compares the results exactly,
// down to the wording of each error. A decoder takes a body and an envelope that it updates in
// place, and returns a Result whose error says what was wrong and where. Since the envelope
// outlives a call, some tests decode into the same one several times, or seed it first, to see
// what a decode keeps, replaces or leaves alone; the order of those steps matters. Candle pages
// are checked through two figures: the count of rows received and the open times of the rows that
// became candles, which openTimes collects. The last tests need no body: they build request
// addresses from parts and compare page limits.
std::vector<int64_t> openTimes(const CandlePage& page) {
  std::vector<int64_t> out;
  for (const Candle& c : page.Candles) out.push_back(c.OpenTime);
  return out;
}

TEST(DecodeInstrumentResp, ListingKeepsTheExchangesOrder) {
  InstrumentResp resp;
  Result<void> got = decodeInstrumentResp(readOKXFixture("okx_public_instruments_swap.json"), resp);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "");
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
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

TEST(DecodeInstrumentResp, ListTimeIsReadWhereItIsATime) {
  InstrumentResp resp;
  Result<void> got = decodeInstrumentResp(
      R"({"code":"0","data":[{"instId":"A","listTime":"1573557408000"},{"instId":"B"},)"
      R"({"instId":"C","listTime":""},{"instId":"D","listTime":"soon"},)"
      R"({"instId":"E","listTime":null}]})",
      resp);
  ASSERT_TRUE(got) << got.error().Message;
  std::vector<int64_t> times;
  for (const Instrument& i : resp.Data) times.push_back(i.ListTime);
  // Zero stands for an unknown time. A missing, empty, unreadable or null listTime all give it
  // without failing the listing, so one odd instrument does not hide the others.
  EXPECT_EQ(times, (std::vector<int64_t>{1'573'557'408'000, 0, 0, 0, 0}));

  // A bare number is refused even though 1 could be read as a time: the envelope's members are
  // texts, and the wrong JSON type is an error where a wrong text is not.
  got = decodeInstrumentResp(R"({"code":"0","data":[{"instId":"A","listTime":1}]})", resp);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "decode body: data[0].listTime is a number, want a string");
}

TEST(DecodeFundingPageResp, BooksTheRealizedRateOrElseTheAnnouncedOne) {
  FundingPageResp resp;
  // The body runs newest first, with settlements 28,800,000 ms (8 h) apart. The newest has both
  // rates and takes the realized 0.00009876 over the announced 0.0001. The other three have an
  // empty, an absent and a null realizedRate, and each falls back to fundingRate.
  Result<void> got = decodeFundingPageResp(
      R"({"code":"0","msg":"","data":[)"
      R"({"formulaType":"withRate","fundingRate":"0.0001","fundingTime":"1747094400000",)"
      R"("instId":"BTC-USDT-SWAP","instType":"SWAP","method":"current_period",)"
      R"("realizedRate":"0.00009876"},)"
      R"({"fundingRate":"-0.00025","fundingTime":"1747065600000","realizedRate":""},)"
      R"({"fundingRate":"0.0003","fundingTime":"1747036800000"},)"
      R"({"fundingRate":"0.0003","fundingTime":"1747008000000","realizedRate":null}]})",
      resp);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(resp.Code, "0");
  ASSERT_EQ(resp.Data.size(), 4u);
  // Oldest first.
  const std::vector<std::pair<int64_t, double>> want = {{1'747'008'000'000, 0.0003},
                                                        {1'747'036'800'000, 0.0003},
                                                        {1'747'065'600'000, -0.00025},
                                                        {1'747'094'400'000, 0.00009876}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(resp.Data[i].Time, want[i].first) << i;
    // EXPECT_EQ on doubles is exact, so the decoder must round each text to the same double as the
    // compiler does for the literal. A parse that is merely close fails here.
    EXPECT_EQ(resp.Data[i].Rate, want[i].second) << i;
  }
}

TEST(DecodeFundingPageResp, ASettlementThatCannotBeReadFailsThePage) {
  struct Case {
    std::string Data;
    std::string Want;
  };
  // Unlike a listing time, a settlement has no fallback value: a missing text is reported as an
  // empty one. The message names the member the rate was taken from, so 1e999, too large for a
  // double, is blamed on realizedRate. Values that some number parsers accept, "nan" and a leading
  // space, are refused too. A null record is an error here, while candle pages and listings take
  // it as an empty one.
  const Case cases[] = {
      {R"([{"fundingRate":"0.1"}])", R"(decode body: data[0].fundingTime is "", want a time)"},
      {R"([{"fundingTime":"1","fundingRate":"0.1"},{"fundingTime":"x","fundingRate":"0.1"}])",
       R"(decode body: data[1].fundingTime is "x", want a time)"},
      {R"([{"fundingTime":"1"}])", R"(decode body: data[0].fundingRate is "", want a rate)"},
      {R"([{"fundingTime":"1","realizedRate":"1e999"}])",
       R"(decode body: data[0].realizedRate is "1e999", want a rate)"},
      {R"([{"fundingTime":"1","fundingRate":"nan"}])",
       R"(decode body: data[0].fundingRate is "nan", want a rate)"},
      {R"([{"fundingTime":"1","fundingRate":" 0.1"}])",
       R"(decode body: data[0].fundingRate is " 0.1", want a rate)"},
      {R"([null])", "decode body: data[0] is null, want an object"},
      {R"([["1","0.1"]])", "decode body: data[0] is an array, want an object"},
      {R"([{"fundingTime":1,"fundingRate":"0.1"}])",
       "decode body: data[0].fundingTime is a number, want a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Data);
    FundingPageResp resp;
    // Seeded with one settlement so that a page left alone can be told from one that was cleared
    // or partly filled. The second case matters most here: its first record is good and must still
    // not appear.
    resp.Data = {{7, 0.5}};
    Result<void> got = decodeFundingPageResp(R"({"code":"0","data":)" + c.Data + "}", resp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
    // A text with an unreadable value carries the same kind as a value of the wrong JSON type, so
    // callers cannot tell the two apart by Kind.
    EXPECT_EQ(got.error().Kind, ErrorKind::WrongType);
    // Nothing of a page with a settlement unread is kept.
    ASSERT_EQ(resp.Data.size(), 1u);
    EXPECT_EQ(resp.Data[0].Time, 7);
  }
}

TEST(DecodeCandlePageResp, ExchangeErrorBodies) {
  CandlePageResp rateLimit;
  Result<void> got =
      decodeCandlePageResp(readOKXFixture("okx_error_50011_rate_limit.json"), rateLimit);
  // Decoding succeeds although the body reports a failure: the Result speaks for the shape of the
  // body alone, and the caller has to look at Code for the exchange's own verdict.
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(rateLimit.Code, "50011");
  EXPECT_EQ(rateLimit.Msg, "Too Many Requests");
  EXPECT_EQ(rateLimit.Data.Rows, 0u);
  EXPECT_TRUE(rateLimit.Data.Candles.empty());

  CandlePageResp notFound;
  got = decodeCandlePageResp(readOKXFixture("okx_error_404_not_found.json"), notFound);
  // This body has a numeric code, so it fails as a type error before any question of what the code
  // means.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, R"(decode body: "code" is a number, want a string)");
}

TEST(DecodeCandlePageResp, UnknownMembersOfEveryTypeAreIgnored) {
  CandlePageResp resp;
  // The "code":5 inside "extra" is a decoy. Matching names at any depth would turn it into a type
  // error, so members count at the top level only.
  Result<void> got = decodeCandlePageResp(
      R"({"extra":{"a":[1,{"b":null}],"code":5},"n":-1.5e3,"big":18446744073709551615,)"
      R"("t":true,"f":false,"z":null,"rows":[[1]],"s":"x","code":"0","msg":"ok",)"
      R"("data":[["60000","1","2","0.5","1.5","9"],[],["a","b","c"]]})",
      resp);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "ok");
  // Rows counts each element of the array, here 3, while Candles holds just the rows that could be
  // read. The empty row and the row of three letters are dropped without an error.
  EXPECT_EQ(resp.Data.Rows, 3u);
  EXPECT_EQ(openTimes(resp.Data), (std::vector<int64_t>{60000}));
}

TEST(DecodeCandlePageResp, WrongTypeFailsSayingWhere) {
  struct Case {
    std::string Body;
    std::string Want;
  };
  // Positions count from zero, so data[3][2] is the third cell of the fourth row. With several
  // wrong values the first in the body is reported, whatever the member: a bad cell placed before
  // a bad "code" wins. A row that is too short, such as ["1","2"], is not a type error.
  const Case cases[] = {
      {R"({"code":0,"msg":"","data":[]})", R"(decode body: "code" is a number, want a string)"},
      {R"({"code":"0","msg":true})", R"(decode body: "msg" is a boolean, want a string)"},
      {R"({"code":true,"msg":5})", R"(decode body: "code" is a boolean, want a string)"},
      {R"({"code":"0","data":{}})", R"(decode body: "data" is an object, want an array)"},
      {R"({"code":"0","data":"[]"})", R"(decode body: "data" is a string, want an array)"},
      {R"({"data":[["1","2"],"x"]})", "decode body: data[1] is a string, want an array"},
      {R"({"data":[["1","2","3"],["1","2","3"],["1","2","3"],["1","2",3]]})",
       "decode body: data[3][2] is a number, want a string"},
      {R"({"data":[["1",["2"]]]})", "decode body: data[0][1] is an array, want a string"},
      {R"({"data":[[{}]],"code":1})", "decode body: data[0][0] is an object, want a string"},
      {R"([{"code":"0"}])", "decode body: the document is an array, want an object"},
      {R"("0")", "decode body: the document is a string, want an object"},
      {"0", "decode body: the document is a number, want an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    CandlePageResp resp;
    Result<void> got = decodeCandlePageResp(c.Body, resp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

TEST(DecodeInstrumentResp, WrongTypeFailsSayingWhere) {
  struct Case {
    std::string Body;
    std::string Want;
  };
  // The path goes down to the member when the record is an object and stops at the record when it
  // is not, so data[1].instId and data[0] are different faults.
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

TEST(DecodeCandlePageResp, BodyThatIsNotJSONSaysWhereAndShowsItsFirstBytes) {
  struct Case {
    std::string Body;
    std::string Want;
  };
  // Offsets count bytes from zero and point at the first byte that cannot continue the text: in
  // {"x":01} the 0 at byte 5 is a whole number, so the 1 at byte 6 is at fault. A body cut short
  // gives its own length. An empty or blank body has no offset. The excerpt is escaped and stops
  // after 40 bytes, with dots after the quote when there was more. A byte order mark is not
  // skipped.
  const Case cases[] = {
      {"<html><head><title>502 Bad Gateway</title></head><body></body></html>",
       R"(unexpected '<' at byte 0): "<html><head><title>502 Bad Gateway</titl"...)"},
      {"", R"(no value): "")"},
      {" \r\n\t", R"(no value): " \r\n\t")"},
      {R"({"code":"0","data":[["1")",
       R"(cut short at byte 24): "{\"code\":\"0\",\"data\":[[\"1\"")"},
      {"\x01\t\n\\\xff", R"(unexpected \x01 at byte 0): "\x01\t\n\\\xff")"},
      {"\xef\xbb\xbf{}", R"(unexpected \xef at byte 0): "\xef\xbb\xbf{}")"},
      // Members nobody reads must still be well-formed.
      {R"({"x":01})", R"(unexpected '1' at byte 6): "{\"x\":01}")"},
      {R"({"x":-})", R"(unexpected '}' at byte 6): "{\"x\":-}")"},
      {R"({"x":1.})", R"(unexpected '}' at byte 7): "{\"x\":1.}")"},
      {R"({"x":1e})", R"(unexpected '}' at byte 7): "{\"x\":1e}")"},
      {R"({"x":.5})", R"(unexpected '.' at byte 5): "{\"x\":.5}")"},
      {R"({"x":tru})", R"(unexpected '}' at byte 8): "{\"x\":tru}")"},
      {R"({"x":Null})", R"(unexpected 'N' at byte 5): "{\"x\":Null}")"},
      {R"({"x":"a\q"})", R"(unexpected 'q' at byte 8): "{\"x\":\"a\\q\"}")"},
      {R"({"x":"\u12G4"})", R"(unexpected 'G' at byte 10): "{\"x\":\"\\u12G4\"}")"},
      {"{\"x\":\"a\tb\"}", R"(unexpected \x09 at byte 7): "{\"x\":\"a\tb\"}")"},
      {R"({"x":[1,]})", R"(unexpected ']' at byte 8): "{\"x\":[1,]}")"},
      {R"({"x":{,}})", R"(unexpected ',' at byte 6): "{\"x\":{,}}")"},
      {R"({"x":{"a" 1}})", R"(unexpected '1' at byte 10): "{\"x\":{\"a\" 1}}")"},
      {R"({"x":[1 2]})", R"(unexpected '2' at byte 8): "{\"x\":[1 2]}")"},
      {R"({"x":{"a":1,}})", R"(unexpected '}' at byte 12): "{\"x\":{\"a\":1,}}")"},
      {R"({'x':1})", R"(unexpected ''' at byte 1): "{'x':1}")"},
      {R"({"code":"0",})", R"(unexpected '}' at byte 12): "{\"code\":\"0\",}")"},
      {R"({"code":"0")", R"(cut short at byte 11): "{\"code\":\"0\"")"},
      {R"({"code":"0)", R"(cut short at byte 10): "{\"code\":\"0")"},
      {R"({"code":"0"])", R"(unexpected ']' at byte 11): "{\"code\":\"0\"]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    CandlePageResp resp;
    Result<void> got = decodeCandlePageResp(c.Body, resp);
    ASSERT_FALSE(got);
    // Each Want begins inside the parenthesis opened here, which is why its own closing one looks
    // unmatched.
    EXPECT_EQ(got.error().Message, "decode body: not JSON (" + c.Want);
  }
}

TEST(DecodeCandlePageResp, MissingMembersKeepEarlierValues) {
  CandlePageResp resp;
  // The steps down to the typed error share this envelope, and each starts from what the one
  // before left. This one leaves 2 rows but a single candle, since ["a"] is counted and not read.
  ASSERT_TRUE(decodeCandlePageResp(
      R"({"code":"50011","msg":"busy","data":[["a"],["60000","1","2","0.5","1.5","9"]]})", resp));

  ASSERT_TRUE(decodeCandlePageResp(R"({"code":"0"})", resp));
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "busy");
  EXPECT_EQ(resp.Data.Rows, 2u);
  EXPECT_EQ(openTimes(resp.Data), (std::vector<int64_t>{60000}));

  // An array present replaces the list whole, even with fewer rows.
  ASSERT_TRUE(decodeCandlePageResp(R"({"data":[["c"]]})", resp));
  EXPECT_EQ(resp.Data.Rows, 1u);
  EXPECT_TRUE(resp.Data.Candles.empty());
  // An empty array is a value and clears the page, unlike the absent "data" two steps earlier,
  // which kept it.
  ASSERT_TRUE(decodeCandlePageResp(R"({"data":[]})", resp));
  EXPECT_EQ(resp.Data.Rows, 0u);

  // A body that is not JSON changes nothing, not even the members before the fault.
  resp.Data.Rows = 7;
  // The fault, a brace inside the open array of "z", comes after complete values for code, msg and
  // data. A decoder that stored members as it met them would have changed all three by then.
  ASSERT_FALSE(decodeCandlePageResp(
      R"({"code":"1","msg":"x","data":[["60000","1","2","0.5","1.5","9"]],"z":[})", resp));
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "busy");
  // The 7 was set by hand and matches no body in this test, so finding it again shows that the
  // count was not written at all.
  EXPECT_EQ(resp.Data.Rows, 7u);
  EXPECT_TRUE(resp.Data.Candles.empty());

  // A value of the wrong type is the error, yet every member of the right type, before it or
  // after it, is kept for the next attempt; the wrong value leaves its field or cell as it was,
  // and a row that lacks a text is no candle.
  Result<void> typed =
      decodeCandlePageResp(R"({"code":"1","msg":5,"data":[["a",1,"c"],"x",null,["d",{}],)"
                           R"(["60000","1","2","0.5","1.5","9"]],"msg":["y"]})",
                           resp);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message, R"(decode body: "msg" is a number, want a string)");
  EXPECT_EQ(resp.Code, "1");
  EXPECT_EQ(resp.Msg, "busy");
  // All five elements count, including the text "x" and the null, which are not rows. The second
  // "msg", an array, is wrong too, but the first fault is the one reported.
  EXPECT_EQ(resp.Data.Rows, 5u);
  EXPECT_EQ(openTimes(resp.Data), (std::vector<int64_t>{60000}));
  EXPECT_FALSE(resp.Data.Regular);

  InstrumentResp partial;
  partial.Msg = "kept";
  typed = decodeInstrumentResp(
      R"({"data":[{"instId":"A","state":7,"settleCcy":"USDT"},3,{"instId":"B"}],"code":"0"})",
      partial);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message, "decode body: data[0].state is a number, want a string");
  EXPECT_EQ(partial.Code, "0");
  EXPECT_EQ(partial.Msg, "kept");
  // The stray 3 still takes a place as a blank record, so B stays at index 2 and positions match
  // those in the body.
  ASSERT_EQ(partial.Data.size(), 3u);
  EXPECT_EQ(partial.Data[0].InstID, "A");
  EXPECT_EQ(partial.Data[0].State, "");
  EXPECT_EQ(partial.Data[0].SettleCcy, "USDT");
  EXPECT_EQ(partial.Data[1].InstID, "");
  EXPECT_EQ(partial.Data[2].InstID, "B");

  InstrumentResp listing;
  listing.Data = {{"A", "live", "USDT", "linear"}, {"B", "live", "USDT", "linear"}};
  ASSERT_TRUE(decodeInstrumentResp(R"({"data":[{"instId":"C"}]})", listing));
  ASSERT_EQ(listing.Data.size(), 1u);
  EXPECT_EQ(listing.Data[0].InstID, "C");
  // Records are built afresh and not laid over the old ones at the same index; otherwise C would
  // have inherited "live" from A.
  EXPECT_EQ(listing.Data[0].State, "");
}

// Deep nesting of n levels in all, the envelope's own level included.
std::string nested(int n) {
  // The object is one level, hence n - 1 brackets: nested(3) gives {"x":[[]],"code":"0"}. n must
  // be at least 2, since 1 leaves "x" without a value and the result is not JSON.
  return R"({"x":)" + std::string(n - 1, '[') + std::string(n - 1, ']') + R"(,"code":"0"})";
}

// What the exchange may add or change in members nobody reads costs nothing, and only the first
// value of the body is read.
TEST(DecodeCandlePageResp, UnreadMembersAndTrailingBytesCostNothing) {
  // One good row that every case carries, so that a single set of expectations serves them all.
  const std::string rows = R"("data":[["60000","1","2","0.5","1.5","9"]])";
  // Numbers nobody reads are checked for form and not converted, so 1e400, 2^64 and one below the
  // smallest int64 all pass. Bytes that are not UTF-8 pass too, even in a key. The nested case
  // cuts the final brace off to append the data. In the case with a second object, reading on
  // would give code 1 and no rows.
  const std::string cases[] = {
      R"({"n":1e400,"m":-123456789012345678901234567890.5e-99999,"code":"0",)" + rows + "}",
      R"({"big":18446744073709551616,"neg":-9223372036854775809,"code":"0",)" + rows + "}",
      "{\"bad\":\"\xff\xfe\",\"over\":\"\xc0\xaf\",\"sur\":\"\xed\xa0\x80\",\"code\":\"0\"," +
          rows + "}",
      R"({"lone":"\ud800","low":"\udc00x","pair":"\ud800\udc00","code":"0",)" + rows + "}",
      "{\"k\xff\":1,\"code\":\"0\"," + rows + "}",
      R"({"code":"0",)" + rows + R"(,"x":[[[{"a":[{"b":[1e999]}]}]]]})",
      nested(10'000).substr(0, nested(10'000).size() - 1) + "," + rows + "}",
      R"({"code":"0",)" + rows + R"(} {"code":"1","data":[]})",
      R"({"code":"0",)" + rows + "}garbage",
      R"({"code":"0",)" + rows + "}]}",
      R"({"code":"0",)" + rows + "}{",
      " \r\n\t{\"code\":\"0\"," + rows + "}\n",
  };
  for (const std::string& body : cases) {
    // The nested body is about 20,000 bytes long and would drown the failure message.
    SCOPED_TRACE(body.size() > 200 ? body.substr(0, 200) + "..." : body);
    CandlePageResp resp;
    Result<void> got = decodeCandlePageResp(body, resp);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(resp.Code, "0");
    EXPECT_EQ(resp.Data.Rows, 1u);
    EXPECT_EQ(openTimes(resp.Data), (std::vector<int64_t>{60000}));
  }
}

TEST(DecodeCandlePageResp, NestingBeyondTenThousandLevelsIsRefused) {
  CandlePageResp resp;
  ASSERT_TRUE(decodeCandlePageResp(nested(10'000), resp));
  EXPECT_EQ(resp.Code, "0");
  const std::string deeper = nested(10'001);
  Result<void> got = decodeCandlePageResp(deeper, resp);
  ASSERT_FALSE(got);
  // rfind from position 0 can match at the start only, so this is a prefix test. The offset
  // follows from the shape: {"x": takes bytes 0 to 4 and is level 1, so level 10,001 is the
  // 10,000th bracket, at byte 5 + 9,999 = 10,004.
  EXPECT_EQ(got.error().Message.rfind("decode body: not JSON (nested deeper than 10000 at byte "
                                      "10004): \"{\\\"x\\\":[[[[[",
                                      0),
            0u)
      << got.error().Message.substr(0, 120);
}

// Null where a text, a list or a record is expected leaves it as it was; a null cell of a row
// reads as an empty text and a null row as an empty one.
TEST(DecodeEnvelopes, NullLeavesTheFieldAsItWas) {
  CandlePageResp rows{"50011", "busy", {}};
  rows.Data.Rows = 1;
  ASSERT_TRUE(decodeCandlePageResp(R"({"code":null,"msg":null,"data":null,"x":null})", rows));
  EXPECT_EQ(rows.Code, "50011");
  EXPECT_EQ(rows.Msg, "busy");
  EXPECT_EQ(rows.Data.Rows, 1u);
  // A whole body of null is accepted and changes nothing, although a text, number or array in its
  // place is refused.
  ASSERT_TRUE(decodeCandlePageResp("null", rows));
  EXPECT_EQ(rows.Code, "50011");
  ASSERT_TRUE(decodeCandlePageResp(R"({"code":"0","data":[null,["1",null,"3","4","5","6"],[null],)"
                                   R"(["1","2","3","4","5","6",null,null,null]]})",
                                   rows));
  EXPECT_EQ(rows.Code, "0");
  EXPECT_EQ(rows.Data.Rows, 4u);
  // Rows two and four both begin with "1", but the null cell leaves row two without its second
  // text. The candle is therefore row four's, whose nulls come after the six texts it needs.
  EXPECT_EQ(openTimes(rows.Data), (std::vector<int64_t>{1}));

  InstrumentResp listing{"0", "", {{"A", "live", "USDT", "linear"}}};
  ASSERT_TRUE(decodeInstrumentResp(R"({"code":null,"data":null})", listing));
  ASSERT_EQ(listing.Data.size(), 1u);
  ASSERT_TRUE(decodeInstrumentResp(
      R"({"data":[null,{"instId":"B","state":null,"ctType":null,"settleCcy":"USDT"}]})", listing));
  ASSERT_EQ(listing.Data.size(), 2u);
  // A null record becomes a blank one and keeps its place, so the listing has two entries and not
  // one.
  EXPECT_EQ(listing.Data[0].InstID, "");
  EXPECT_EQ(listing.Data[1].InstID, "B");
  EXPECT_EQ(listing.Data[1].State, "");
  EXPECT_EQ(listing.Data[1].SettleCcy, "USDT");
}

// Strings that are read are decoded: escapes resolved, and every byte that begins no valid UTF-8
// character, like every surrogate escape without its partner, becomes U+FFFD.
TEST(DecodeCandlePageResp, ReadStringsAreDecodedWithReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string JSON;  // the inside of the quotes
    std::string Want;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC\ud83d\ude00)", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},
      {"\xe2\x82x", fffd + fffd + "x"},
      {"\xc0\xaf", fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {R"(\ud800)", fffd},
      {R"(\udc00\ud800x)", fffd + fffd + "x"},
      {R"(\ud800\ud800\udc00)", fffd + "\xf0\x90\x80\x80"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\n)", fffd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.JSON);
    const std::string text = "\"" + c.JSON + "\"";
    CandlePageResp resp;
    // The same text goes in as code, as msg and as a cell, and below as an instrument's
    // identifier, so that each place a string is read decodes it alike.
    Result<void> got =
        decodeCandlePageResp(R"({"code":)" + text + R"(,"msg":)" + text + R"(,"data":[[)" + text +
                                 "],[" + text + R"(,"1","2","3","4","5"]]})",
                             resp);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(resp.Code, c.Want);
    EXPECT_EQ(resp.Msg, c.Want);
    EXPECT_EQ(resp.Data.Rows, 2u);
    // The second row has six cells, but its first is the text under test, which is no time.
    EXPECT_TRUE(resp.Data.Candles.empty());
    InstrumentResp listing;
    got = decodeInstrumentResp(R"({"msg":)" + text + R"(,"data":[{"instId":)" + text + "}]}",
                               listing);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(listing.Msg, c.Want);
    ASSERT_EQ(listing.Data.size(), 1u);
    EXPECT_EQ(listing.Data[0].InstID, c.Want);
  }
  // Keys are decoded before they are matched, and matched exactly.
  CandlePageResp resp;
  // The near misses carry 2 and 3 as numbers, so a match that ignored case or trailing spaces
  // would fail with a type error instead of passing unnoticed.
  ASSERT_TRUE(decodeCandlePageResp(R"({"co\u0064e":"0","Code":"1","CODE":2,"msg ":3})", resp));
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(resp.Msg, "");
}

TEST(FundingURL, EncodesTheIdentifierAndAddsTheCursorWhenGiven) {
  EXPECT_EQ(fundingURL("http://h", "BTC-USDT-SWAP", 400, std::nullopt),
            "http://h/api/v5/public/funding-rate-history?instId=BTC-USDT-SWAP&limit=400");
  // Encoded, the & and = cannot smuggle in a parameter of their own: the identifier stays one
  // value and the real cursor is the only "after". The cursor is left out for nullopt alone; -1 is
  // sent as given.
  EXPECT_EQ(fundingURL("http://h", "A&after=1", 5, -1),
            "http://h/api/v5/public/funding-rate-history?instId=A%26after%3D1&limit=5&after=-1");
  EXPECT_EQ(endpointURL("http://h", Endpoint::Listing),
            "http://h/api/v5/public/instruments?instType=SWAP");
}

// The fetch plan, below the client, caps its pages by the same limit as the description.
TEST(EndpointCatalogue, CandlePagesAsThePlanCapsThem) {
  for (const Endpoint e : {Endpoint::RecentCandles, Endpoint::HistoryCandles}) {
    // Clamping the largest int64 yields the cap itself. Changing the limit in one place and not
    // the other breaks this, for either of the candle endpoints.
    EXPECT_EQ(endpointSpec(e).PageLimit, clampPageLimit(std::numeric_limits<int64_t>::max()));
  }
}

TEST(CandlesURL, PercentEncodesIdentifierAndBar) {
  struct Case {
    std::string Inst, Bar, After, Want;
  };
  // The cursor is a text here, and an empty one leaves "after" out. A space becomes %20 and not a
  // plus, a percent sign is itself encoded, and ~ . _ and - stay as they are. Encoding works on
  // bytes, so the two-byte é gives %C3%A9.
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
    EXPECT_EQ(candlesURL("http://h", endpointSpec(Endpoint::RecentCandles).Path, c.Inst, c.Bar, 300,
                         c.After),
              c.Want);
  }
}

}  // namespace
}  // namespace vantrel
