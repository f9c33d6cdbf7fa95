// Requests against a real HTTP server on 127.0.0.1: retries and pauses, status and envelope
// handling, time-outs, the request's form, and connection reuse.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/okx_fixtures.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::milliseconds;
using Pauses = std::vector<milliseconds>;

// The query text is compared with the received target as it stands, so the order of its parameters
// matters to the test of the request's form.
const std::string candlesPath = "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=300";
// The shortest sound page: 64 bytes with one row of six strings. Other tests depend on its exact
// text: one cuts it after 20 bytes, one splices members in behind its opening brace, and the gzip
// test holds it compressed, so a change here needs that array made anew.
const std::string okRows = R"({"code":"0","msg":"","data":[["60000","1","2","0.5","1.5","9"]]})";

// The one candle of okRows.
bool isOkRow(const CandlePage& page) {
  // Comparing doubles with == is sound here, because 0.5, 1.5 and the whole numbers have exact
  // binary forms and parsing them leaves no rounding error.
  const Candle want{60000, 1, 2, 0.5, 1.5, 9};
  return page.Rows == 1 && page.Candles.size() == 1 && page.Candles[0].OpenTime == want.OpenTime &&
         page.Candles[0].Open == want.Open && page.Candles[0].High == want.High &&
         page.Candles[0].Low == want.Low && page.Candles[0].Close == want.Close &&
         page.Candles[0].Volume == want.Volume;
}

// A client whose pauses are recorded instead of slept.
struct Recorded {
  // The sleeper given to Client captures this and appends here, so a Recorded must stay where it
  // was built: a copy or a moved-to object would carry a callback that still writes to the old
  // log. It must also outlive every call made through Client.
  Pauses PauseLog;
  HttpClient Client;
  // A timeout of 0ms means the client sets no limit of its own.
  Recorded(const std::string& base, milliseconds timeout = 5s)
      : Client(base, timeout, [this](milliseconds d) { PauseLog.push_back(d); }) {}
};

// Whole paragraphs are appended until the size is reached, so the page has at least size bytes and
// may run past it by part of a paragraph. Expected error texts are therefore cut from the page
// itself with substr, not computed from size.
std::string htmlPage(size_t size) {
  std::string page = "<html><head><title>503 Service Temporarily Unavailable</title></head><body>";
  while (page.size() < size) page += "<p>The server is busy; please try again later.</p>";
  return page;
}

TEST(FetchInstruments, ExchangeListingInOrder) {
  ScriptedServer server({{200, readOKXFixture("okx_public_instruments_swap.json")}});
  Recorded r(server.base(), 0ms);
  Result<std::vector<Instrument>> got = fetchInstruments(r.Client);
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got.value().size(), 3u);
  // The fixture's order is not alphabetical, so a sort anywhere on the way from the body to the
  // result would show here.
  EXPECT_EQ(got.value()[0].InstID, "BTC-USD-SWAP");
  EXPECT_EQ(got.value()[1].InstID, "ETH-USDT-SWAP");
  EXPECT_EQ(got.value()[2].InstID, "BTC-USDT-SWAP");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].Path, "/api/v5/public/instruments");
  EXPECT_EQ(server.requests()[0].Query, "instType=SWAP");
  // A first attempt that succeeds leaves no pause behind.
  EXPECT_TRUE(r.PauseLog.empty());
}

// Each row gives the server a script and states the outcome of one listing call. The call makes up
// to three attempts, and attempt n that fails in a retried way is followed by a pause of n times
// 700ms. That includes the last one, so three failures log 700, 1400 and 2100ms although no
// request follows the third pause.
TEST(FetchInstruments, RetriesAndPauses) {
  const std::string longPage = htmlPage(64 * 1024);
  const std::string notFound = readOKXFixture("okx_error_404_not_found.json");
  const std::string listing = readOKXFixture("okx_public_instruments_swap.json");
  struct Case {
    std::string Name;
    // The server goes on giving its last reply once the script has run out, which is why a single
    // reply can stand for three equal failures.
    std::vector<Reply> Script;
    std::string WantError;  // "" for success; a prefix when it ends in '('
    size_t WantRequests;
    Pauses WantPauses;
    // Read in the failure branch alone, so rows that expect success leave it out.
    ErrorKind WantKind = ErrorKind::Other;
  };
  // For this call a status error comes before any decoding and quotes at most the first 200 bytes
  // of the body. Expected texts with NUL bytes need the s suffix, since a plain literal turned
  // into a string would end at the first NUL. Rows that expect success must yield three
  // instruments, whatever their body, because the loop below checks that count.
  const Case cases[] = {
      {"503 with a long page, three times",
       {{503, longPage, 0ms, {}, "text/html"}},
       "http 503 " + longPage.substr(0, 200),
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::HTTPStatus},
      {"503 with an empty body",
       {{503, "", 0ms, {}, "text/html"}},
       "http 503 ",
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::HTTPStatus},
      {"404 with the exchange's body",
       {{404, notFound}},
       "http 404 " + notFound,
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::HTTPStatus},
      {"an error page cut off after 50 bytes ends there",
       {{503, longPage, 0ms, {}, "text/html", 50}},
       "http 503 " + longPage.substr(0, 50),
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::HTTPStatus},
      {"an error page cut off before its first byte",
       {{503, longPage, 0ms, {}, "text/html", 0}},
       "http 503 ",
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::HTTPStatus},
      {"NUL bytes in an error page",
       {{404, "not\0found\0"s, 0ms, {}, "text/plain"}},
       "http 404 not\0found\0"s,
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::HTTPStatus},
      {"code other than 0 is not retried",
       {{200, R"({"code":"1","msg":"bad request","data":[]})"}},
       "okx code=1 msg=bad request",
       1,
       {},
       ErrorKind::ExchangeCode},
      {"NUL bytes in the code and the message",
       {{200, R"({"code":"1\u0000","msg":"bad\u0000request","data":[]})"}},
       "okx code=1\0 msg=bad\0request"s,
       1,
       {},
       ErrorKind::ExchangeCode},
      {"HTML with status 200 is retried",
       {{200, "<html>maintenance</html>", 0ms, {}, "text/html"}},
       "decode body: not JSON (",
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::NotJSON},
      {"numeric code fails to decode",
       {{200, notFound}},
       R"(decode body: "code" is a number, want a string)",
       3,
       {700ms, 1400ms, 2100ms},
       ErrorKind::WrongType},
      {"members nobody reads cost nothing, nor what follows the listing",
       {{200, R"({"code":"0","x":[1e400,"\ud800",{"y":-0.0}],"data":[{"instId":"A","ctType":null},)"
              R"({"instId":"B"},{"instId":"C"}]} {"code":"1"})"}},
       "",
       1,
       {}},
      {"second attempt succeeds", {{502, "bad gateway"}, {200, listing}}, "", 2, {700ms}},
      {"third attempt succeeds",
       {{502, "bad gateway"}, {200, "{"}, {200, listing}},
       "",
       3,
       {700ms, 1400ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh server and client for each row start the request count and the pause log at zero.
    ScriptedServer server(c.Script);
    Recorded r(server.base(), 0ms);
    Result<std::vector<Instrument>> got = fetchInstruments(r.Client);
    if (c.WantError.empty()) {
      // A failed ASSERT returns from the whole test, so the rows after it do not run; the trace
      // above names the row that stopped it.
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got.value().size(), 3u);
    } else {
      ASSERT_FALSE(got);
      // Calling back() is allowed because this branch has a non-empty WantError. What follows the
      // bracket is the parser's own wording, which the test leaves open.
      if (c.WantError.back() == '(') {
        // With a start position of 0, rfind can match at the front alone, so a result of 0 means
        // "starts with".
        EXPECT_EQ(got.error().Message.rfind(c.WantError, 0), 0u) << got.error().Message;
      } else {
        EXPECT_EQ(got.error().Message, c.WantError);
      }
      EXPECT_EQ(got.error().Kind, c.WantKind);
    }
    EXPECT_EQ(server.requestCount(), c.WantRequests);
    EXPECT_EQ(r.PauseLog, c.WantPauses);
  }
}

// A failure while an error page is read ends its text there, the deadline's too.
TEST(FetchInstruments, AnErrorPageStalledMidwayEndsAtTheTimeOut) {
  const std::string page = htmlPage(4096);
  // The reply sends 80 bytes of the page and then stalls for 5s, far beyond the client's 300ms, so
  // each attempt ends by the deadline with part of the body in hand.
  ScriptedServer server({{503, page, 0ms, {}, "text/html", 80, 5s}});
  Recorded r(server.base(), 300ms);
  Result<std::vector<Instrument>> got = fetchInstruments(r.Client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "http 503 " + page.substr(0, 80));
  // The status line had already arrived, so the failure counts as an HTTP status and not as a
  // time-out.
  EXPECT_EQ(got.error().Kind, ErrorKind::HTTPStatus);
  // Counted before the candle call below, which sends further requests to the same server.
  EXPECT_EQ(server.requestCount(), 3u);

  // A candle answer is decoded whatever its status, so the same cut is a transport failure.
  Result<CandlePage> rows = fetchCandlePage(r.Client, server.url(candlesPath));
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().Message.find("Operation timed out after "), std::string::npos)
      << rows.error().Message;
  EXPECT_EQ(rows.error().Kind, ErrorKind::TimeOut);
}

// The same scheme as for the listing, with two differences: pauses grow by 500ms instead of 700ms,
// and an exchange code other than "0" is retried. The HTTP status decides nothing here: a 503 with
// a sound envelope succeeds, and a 502 with HTML fails as a decoding error.
TEST(FetchCandlePage, RetriesAndPauses) {
  const std::string rateLimit = readOKXFixture("okx_error_50011_rate_limit.json");
  const std::string html = "<html><head><title>502 Bad Gateway</title></head></html>";
  struct Case {
    std::string Name;
    std::vector<Reply> Script;
    // The text "GET " is a prefix too and has its own branch below.
    std::string WantError;  // "" for success; a prefix when it ends in '('
    size_t WantRequests;
    Pauses WantPauses;
    ErrorKind WantKind = ErrorKind::Other;
  };
  // The code is compared as text, so "00" and " 0" are failures although both read as zero, and a
  // missing code counts as an empty one. In the row with unread members, okRows.substr(1) drops
  // the opening brace so that the extra members and okRows form one object.
  const Case cases[] = {
      {"429 with the rate-limit envelope, three times",
       {{429, rateLimit}},
       "okx code=50011 msg=Too Many Requests",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::ExchangeCode},
      {"NUL bytes in the code and the message",
       {{200, R"({"code":"5\u0000","msg":"a\u0000b"})"}},
       "okx code=5\0 msg=a\0b"s,
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::ExchangeCode},
      {"a body cut off is retried",
       {{200, okRows, 0ms, {}, "text/plain", 20}},
       "GET ",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::Transport},
      {"members nobody reads cost nothing, nor what follows the envelope",
       {{200, R"({"n":1e400,"s":"\udc00\ud800",)" + okRows.substr(1) + "<html>"}},
       "",
       1,
       {}},
      {"any status with code 0 succeeds", {{503, okRows}}, "", 1, {}},
      {"HTML with status 200 is retried",
       {{200, html, 0ms, {}, "text/html"}},
       "decode body: not JSON (",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::NotJSON},
      {"HTML with status 502 is a decoding error",
       {{502, html, 0ms, {}, "text/html"}},
       "decode body: not JSON (",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::NotJSON},
      {"code 00",
       {{200, R"({"code":"00","msg":"","data":[]})"}},
       "okx code=00 msg=",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::ExchangeCode},
      {"code blank 0",
       {{200, R"({"code":" 0","msg":"m","data":[]})"}},
       "okx code= 0 msg=m",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::ExchangeCode},
      {"no code",
       {{200, R"({"data":[]})"}},
       "okx code= msg=",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::ExchangeCode},
      {"numeric code",
       {{200, R"({"code":0,"msg":"","data":[]})"}},
       R"(decode body: "code" is a number, want a string)",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::WrongType},
      {"a number in a row",
       {{200, R"({"code":"0","data":[["60000",1,"2","0.5","1.5","9"]]})"}},
       "decode body: data[0][1] is a number, want a string",
       3,
       {500ms, 1000ms, 1500ms},
       ErrorKind::WrongType},
      {"second attempt succeeds",
       {{500, html, 0ms, {}, "text/html"}, {200, okRows}},
       "",
       2,
       {500ms}},
      {"third attempt succeeds",
       {{429, rateLimit}, {429, rateLimit}, {200, okRows}},
       "",
       3,
       {500ms, 1000ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedServer server(c.Script);
    Recorded r(server.base());
    Result<CandlePage> got = fetchCandlePage(r.Client, server.url(candlesPath));
    if (c.WantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      // Every row that expects success must therefore end in an answer carrying okRows.
      EXPECT_TRUE(isOkRow(got.value()));
    } else {
      ASSERT_FALSE(got);
      if (c.WantError.back() == '(') {
        EXPECT_EQ(got.error().Message.rfind(c.WantError, 0), 0u) << got.error().Message;
        // The decoding error also quotes the start of the body. This ties each row whose text ends
        // in '(' to the 502 page above; a row with another body would need its own check.
        EXPECT_NE(got.error().Message.find("\"<html><head><title>502 Bad Gateway"),
                  std::string::npos)
            << got.error().Message;
      } else if (c.WantError == "GET ") {
        // The remainder holds the request's URL, which differs with the server's address, and the
        // transport's wording, so the front alone is compared.
        EXPECT_EQ(got.error().Message.rfind(c.WantError, 0), 0u) << got.error().Message;
      } else {
        EXPECT_EQ(got.error().Message, c.WantError);
      }
      EXPECT_EQ(got.error().Kind, c.WantKind);
    }
    EXPECT_EQ(server.requestCount(), c.WantRequests);
    EXPECT_EQ(r.PauseLog, c.WantPauses);
  }
}

// The attempts of one call fill one envelope: what a later answer lacks, an earlier one gave.
TEST(FetchCandlePage, LaterAttemptsKeepMembersTheyLack) {
  ScriptedServer server({{429, readOKXFixture("okx_error_50011_rate_limit.json")},
                         {200, R"({"data":[["60000","1","2","0.5","1.5","9"]]})"},
                         {200, R"({"code":"0"})"}});
  Recorded r(server.base());
  // The first answer sets code 50011. The second brings the row but no code, so 50011 still stands
  // and the call tries again. The third has just code "0", which turns the kept row into a
  // success.
  Result<CandlePage> got = fetchCandlePage(r.Client, server.url(candlesPath));
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(isOkRow(got.value()));
  // The parentheses around Pauses are needed: the preprocessor does not treat braces as grouping,
  // so the comma inside would split the macro's arguments.
  EXPECT_EQ(r.PauseLog, (Pauses{500ms, 1000ms}));

  // The data an earlier attempt brought is kept when a later answer has none, and the next
  // request starts from an empty envelope.
  ScriptedServer rows(
      {{429, R"({"code":"50011","msg":"busy","data":[["60000","1","2","0.5","1.5","9"]]})"},
       {200, R"({"code":"0"})"},
       {200, R"({"code":"0"})"}});
  Recorded r1(rows.base());
  // Two replies are used up here: the refused one, whose row stays, and the first bare code "0".
  got = fetchCandlePage(r1.Client, rows.url(candlesPath));
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(isOkRow(got.value()));
  // The third reply equals the second, yet the page is now empty. Had the row outlived the
  // previous call, it would appear again here.
  got = fetchCandlePage(r1.Client, rows.url(candlesPath));
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value().Rows, 0u);
  EXPECT_TRUE(got.value().Candles.empty());

  // Stopped after the second answer, the call reports the code the first one gave.
  ScriptedServer twice({{429, readOKXFixture("okx_error_50011_rate_limit.json")},
                        {200, R"({"data":[]})"},
                        {200, R"({"data":[]})"}});
  Recorded r2(twice.base());
  got = fetchCandlePage(r2.Client, twice.url(candlesPath));
  ASSERT_FALSE(got);
  // Neither later answer has a code or a msg, so both parts of this text come from the first.
  EXPECT_EQ(got.error().Message, "okx code=50011 msg=Too Many Requests");
}

TEST(ExchangeFunding, AsksForTheDocumentedMostAndRetriesAsForCandles) {
  // The rows arrive newest first. The first has a realized rate that differs from its funding
  // rate, the second an empty one, so the checks below can tell which of the two fields was taken.
  const std::string page =
      R"({"code":"0","msg":"","data":[{"fundingTime":"1747094400000","fundingRate":"0.0002",)"
      R"("realizedRate":"0.00019"},{"fundingTime":"1747065600000","fundingRate":"-0.0001",)"
      R"("realizedRate":""}]})";
  ScriptedServer server({{429, readOKXFixture("okx_error_50011_rate_limit.json")},
                         {200, "<html>busy</html>", 0ms, {}, "text/html"},
                         {200, page}});
  Recorded r(server.base());
  int64_t clock = 1'747'100'000'000;
  // Each reading moves the clock on by 1ms, so a second reading, or one made again for each
  // attempt, would show in AskedAt.
  ExchangeFunding source(r.Client, [&clock] { return clock++; });
  // The second argument becomes the after parameter. The limit of 0 asks for no particular number
  // and is sent as 400.
  Result<FundingPage> got = source.fundingPage("BTC-USDT-SWAP", 1'747'100'000'000, 0);
  ASSERT_TRUE(got) << got.error().Message;
  // The clock is read once, before the request.
  EXPECT_EQ(got.value().AskedAt, 1'747'100'000'000);
  EXPECT_TRUE(got.value().Requested);
  ASSERT_EQ(got.value().Rates.size(), 2u);
  // The page is turned round to run from oldest to newest: the row that came second is now first.
  EXPECT_EQ(got.value().Rates[0].Time, 1'747'065'600'000);
  // An empty realizedRate falls back to fundingRate, here -0.0001; the next check shows 0.00019
  // taken over 0.0002 where both are given.
  EXPECT_EQ(got.value().Rates[0].Rate, -0.0001);
  EXPECT_EQ(got.value().Rates[1].Rate, 0.00019);
  EXPECT_EQ(r.PauseLog, (Pauses{500ms, 1000ms}));
  ASSERT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.requests()[0].Target,
            "/api/v5/public/funding-rate-history?instId=BTC-USDT-SWAP&limit=400"
            "&after=1747100000000");

  // A limit within the page limit is asked as it is; none beyond it.
  for (const auto& [asked, sent] :
       {std::pair<int64_t, std::string>{100, "100"}, {400, "400"}, {401, "400"}, {-1, "400"}}) {
    ScriptedServer one({{200, R"({"code":"0","data":[]})"}});
    Recorded r1(one.base());
    ExchangeFunding s1(r1.Client, [] { return int64_t{5}; });
    Result<FundingPage> empty = s1.fundingPage("ETH-USDT-SWAP", std::nullopt, asked);
    ASSERT_TRUE(empty) << empty.error().Message;
    EXPECT_TRUE(empty.value().Rates.empty());
    // Comparing the whole query also shows that no after parameter is sent when the time is
    // nullopt.
    EXPECT_EQ(one.requests()[0].Query, "instId=ETH-USDT-SWAP&limit=" + sent);
  }

  // A failure after the last attempt is the page's.
  ScriptedServer failing({{200, R"({"code":"51001","msg":"Instrument ID does not exist"})"}});
  Recorded r2(failing.base());
  ExchangeFunding s2(r2.Client, [] { return int64_t{5}; });
  got = s2.fundingPage("NO-USDT-SWAP", std::nullopt, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "okx code=51001 msg=Instrument ID does not exist");
  // Any code other than "0" is retried as for candles, even one like this that a repeat is
  // unlikely to change.
  EXPECT_EQ(failing.requestCount(), 3u);
}

// Null rows are no rows: an empty page at once, not a failure after three attempts.
TEST(FetchCandlePage, NullDataIsAnEmptyPage) {
  ScriptedServer server({{200, R"({"code":"0","msg":null,"data":null})"}});
  Recorded r(server.base());
  Result<CandlePage> got = fetchCandlePage(r.Client, server.url(candlesPath));
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value().Rows, 0u);
  EXPECT_TRUE(got.value().Candles.empty());
  // The single reply would have been repeated, so a count of one proves that null data did not
  // lead to another attempt.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(r.PauseLog.empty());
}

// The one place where the retry rules live.
TEST(Retried, FollowsTheRoutineAndTheKind) {
  struct Case {
    ErrorKind Kind;
    bool Listing, Candles;
  };
  // The routines part at ExchangeCode alone: the listing gives up at once, candles try again.
  // ErrorKind::Other is final for both. A new kind needs a row here, as nothing makes the table
  // complete by itself.
  const Case cases[] = {
      {ErrorKind::Transport, true, true},  {ErrorKind::TimeOut, true, true},
      {ErrorKind::HTTPStatus, true, true}, {ErrorKind::NotJSON, true, true},
      {ErrorKind::WrongType, true, true},  {ErrorKind::ExchangeCode, false, true},
      {ErrorKind::Other, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    EXPECT_EQ(retried(Routine::Listing, c.Kind), c.Listing);
    EXPECT_EQ(retried(Routine::Candles, c.Kind), c.Candles);
  }
}

TEST(FetchCandlePage, RealPausesTakeTheirTime) {
  ScriptedServer server({{429, readOKXFixture("okx_error_50011_rate_limit.json")}});
  const HttpClient client(server.base(), 5s, nullptr);  // no sleeper: the thread sleeps
  const auto start = std::chrono::steady_clock::now();
  Result<CandlePage> got = fetchCandlePage(client, server.url(candlesPath));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // The pauses after the three attempts add up to 500 + 1000 + 1500 = 3000ms. No upper bound is
  // checked, since the requests and the scheduler add time of their own.
  EXPECT_GE(elapsed, 3000ms);
}

TEST(HttpClient, TimeOutEndsAStalledRequest) {
  // An answer that outwaited the time-out would be a sound page: failing proves the cut.
  ScriptedServer server({{200, okRows, 3s}});
  Recorded r(server.base(), 300ms);
  const std::string url = server.url(candlesPath);
  Result<CandlePage> got = fetchCandlePage(r.Client, url);
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message;
  EXPECT_EQ(msg.rfind("GET " + url + ": Operation timed out after ", 0), 0u) << msg;
  // The time-out applies to each attempt and not to the call as a whole; otherwise the first stall
  // would use it up and no further request would reach the server.
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(r.PauseLog, (Pauses{500ms, 1000ms, 1500ms}));

  // A deadline of the request's own bounds it when the client has no time-out.
  Recorded unbounded(server.base(), 0ms);
  // The reply still waits 3s, so the 300ms passed here must be what ends the request.
  Result<HttpResponse> one = unbounded.Client.get(url, 300ms);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message.rfind("GET " + url + ": Operation timed out after ", 0), 0u)
      << one.error().Message;
}

TEST(HttpClient, TransportFailureCarriesTheLibrarysText) {
  const RefusingPort closed;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/v5/public/instruments";
  // The base can stay empty because get receives a full URL.
  Recorded r("", 2s);
  Result<HttpResponse> got = r.Client.get(url, 0ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message.rfind("GET " + url + ": ", 0), 0u) << got.error().Message;
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(got.error().Message.find("onnect"), std::string::npos) << got.error().Message;
}

TEST(HttpClient, SendsGetWithUserAgentAndAcceptsCompression) {
  ScriptedServer server({{200, okRows}});
  Recorded r(server.base());
  Result<CandlePage> got = fetchCandlePage(r.Client, server.url(candlesPath));
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(server.requestCount(), 1u);
  const RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.Method, "GET");
  // Target is the path together with its query, as sent on the request line.
  EXPECT_EQ(req.Target, candlesPath);
  EXPECT_EQ(req.header("User-Agent"), "vantrel/1.0");
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip, deflate");
}

TEST(HttpClient, DecodesAGzipBody) {
  // okRows, gzip-compressed.
  static constexpr char gz[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\x4f\x49\x55\xb2\x52\x32\x50\xd2"
      "\x51\xca\x2d\x4e\x07\xb2\x80\x8c\x94\xc4\x92\x44\x25\xab\xe8\x68\x25\x33\x03\x20\x00\x0a"
      "\x18\x02\xb1\x11\x10\x1b\xe8\x99\x82\x78\x60\xd2\x52\x29\x36\xb6\x16\x00\x97\x17\xe4\x01"
      "\x40\x00\x00\x00";
  // The length is passed explicitly because the array contains zero bytes, at which a string built
  // from the pointer alone would end. The 1 taken off is the literal's closing NUL.
  ScriptedServer server({{200,
                          std::string(gz, sizeof gz - 1),
                          0ms,
                          {{"Content-Encoding", "gzip"}},
                          "application/octet-stream"}});
  Recorded r(server.base());
  Result<HttpResponse> got = r.Client.get(server.url("/x"), 0ms);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value().Status, 200);
  // The caller receives the decompressed text and needs no step of its own.
  EXPECT_EQ(got.value().Body, okRows);
}

TEST(HttpClient, FollowsRedirectsOnlyToHttp) {
  // A handler replaces the script here, since the reply depends on the path asked for and not on
  // the order of requests.
  ScriptedServer server([](const RecordedRequest& req) {
    if (req.Path == "/moved") return Reply{302, "", 0ms, {{"Location", "/here?a=1"}}};
    if (req.Path == "/to-file") return Reply{302, "", 0ms, {{"Location", "file:///etc/hostname"}}};
    if (req.Path == "/loop") return Reply{302, "", 0ms, {{"Location", "/loop"}}};
    // Echoing the target lets the test see where a redirect ended, its query included.
    return Reply{200, "landed " + req.Target};
  });
  Recorded r(server.base());
  Result<HttpResponse> got = r.Client.get(server.url("/moved"), 0ms);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value().Body, "landed /here?a=1");
  const std::vector<RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The header has to be sent again after the redirect, not just on the first request.
  EXPECT_EQ(reqs[1].header("User-Agent"), "vantrel/1.0");

  got = r.Client.get(server.url("/to-file"), 0ms);
  ASSERT_FALSE(got);
  // The refusal names the scheme, which tells it apart from some other failure of the request.
  EXPECT_NE(got.error().Message.find("file"), std::string::npos) << got.error().Message;

  // The server has already counted the requests above, so the loop is measured as a difference.
  const size_t before = server.requestCount();
  got = r.Client.get(server.url("/loop"), 0ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(server.requestCount() - before, 11u);  // the first request and ten redirects

  // A file URL given directly is refused as well; this path involves no redirect, so the check
  // above does not cover it.
  got = r.Client.get("file:///etc/hostname", 0ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message.rfind("GET file:///etc/hostname: ", 0), 0u) << got.error().Message;
  EXPECT_NE(got.error().Message.find("file"), std::string::npos) << got.error().Message;
}

TEST(HttpClient, KeepsOneConnectionAcrossRequests) {
  ScriptedServer server({{200, okRows}});
  // The client is built outside the loop because the connection lives with it; one client per
  // request would open eight.
  Recorded r(server.base());
  for (int i = 0; i < 8; ++i) {
    Result<CandlePage> got = fetchCandlePage(r.Client, server.url(candlesPath));
    ASSERT_TRUE(got) << got.error().Message;
  }
  EXPECT_EQ(server.requestCount(), 8u);
  EXPECT_EQ(server.connectionCount(), 1u);

  // An error page is cut after 200 bytes; the client goes on afterwards.
  ScriptedServer mixed(
      {{503, htmlPage(64 * 1024), 0ms, {}, "text/html"}, {200, R"({"code":"0","data":[]})"}});
  Recorded r2(mixed.base());
  InstrumentResp resp;
  // The first answer is the 503, which costs one listing pause of 700ms; the second attempt then
  // decodes the empty listing. Success here shows that leaving most of a 64 KiB page unread does
  // not spoil the next request.
  Result<void> listed = getJSON(r2.Client, mixed.url("/api/v5/public/instruments"), resp);
  ASSERT_TRUE(listed) << listed.error().Message;
  EXPECT_EQ(resp.Code, "0");
  EXPECT_EQ(r2.PauseLog, Pauses{700ms});
}

}  // namespace
}  // namespace vantrel
