// Candle rows: strict reading of the exchange's texts, and a page's rows ordered by open time.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/okx_fixtures.h"

namespace vantrel {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so expectations with this value go through sameDouble, not
// EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Row = std::vector<std::string>;

// The defaults form a valid row, so a test spells out only the texts it is about. All columns are
// strings, which lets malformed values through to the parser.
Row row(std::string ts, std::string open = "1", std::string high = "2", std::string low = "0.5",
        std::string close = "1.5", std::string volume = "9") {
  return {std::move(ts),  std::move(open),  std::move(high),
          std::move(low), std::move(close), std::move(volume)};
}

// The first six texts of r, which has at least six.
ParsedCandle parse(const Row& r) {
  // These are views into r's strings, not copies, so r must live until parseCandleTexts returns. A
  // temporary passed as the argument does, as it lasts to the end of the full expression.
  const std::array<std::string_view, 6> texts = {r[0], r[1], r[2], r[3], r[4], r[5]};
  return parseCandleTexts(texts);
}

// The page the decoder makes of an answer with these rows (texts without quotes or escapes).
CandlePage pageOf(const std::vector<Row>& rows) {
  std::string body = R"({"code":"0","data":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    body += i > 0 ? ",[" : "[";
    // Each text gets its quotes here, with a comma before all but the first. {"1", "2"} becomes
    // ["1","2"] and an empty row becomes [].
    for (size_t j = 0; j < rows[i].size(); ++j) body += (j > 0 ? ",\"" : "\"") + rows[i][j] + "\"";
    body += "]";
  }
  body += "]}";
  CandlePageResp resp;
  const Result<void> got = decodeCandlePageResp(body, resp);
  // Dropped rows are no decode error, so success is expected for malformed rows too. EXPECT is
  // needed because gtest's ASSERT macros work only in functions returning void.
  EXPECT_TRUE(got) << got.error().Message;
  return resp.Data;
}

bool sameDouble(double a, double b) {
  // Two NaNs count as equal whatever their bits, but a NaN never equals a number.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // 0.0 == -0.0 is true, so the sign is compared as well. Without it, reading "-0" as plain zero
  // would pass.
  return a == b && std::signbit(a) == std::signbit(b);
}

TEST(ParseCandleTexts, ReadsColumnsInOrder) {
  // All six values differ, so two swapped columns cannot go unnoticed.
  const ParsedCandle p = parse(row("60000", "1", "2", "0.5", "1.5", "9"));
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.C.OpenTime, 60000);
  EXPECT_EQ(p.C.Open, 1.0);
  EXPECT_EQ(p.C.High, 2.0);
  EXPECT_EQ(p.C.Low, 0.5);
  EXPECT_EQ(p.C.Close, 1.5);
  EXPECT_EQ(p.C.Volume, 9.0);
}

TEST(ParseCandleTexts, OpenTimeIsAStrictInteger) {
  struct Case {
    std::string In;
    bool Ok;
    int64_t Want;
  };
  // The int64 limits are accepted and one step beyond either is refused, not wrapped or clamped. A
  // single sign and leading zeros are fine, so "007" is 7. Want is 0 for refused texts because a
  // failed parse gives a zero candle.
  const Case cases[] = {
      {"1597026383085", true, 1597026383085},
      {"0", true, 0},
      {"-1", true, -1},
      {"+5", true, 5},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-5", false, 0},
      {"-+5", false, 0},
      {"++5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1.0", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {"1,000", false, 0},
      {"5a", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.In + "\"");
    // The other five columns keep their valid defaults, so Ok depends on the open time alone.
    const ParsedCandle p = parse(row(c.In));
    EXPECT_EQ(p.Ok, c.Ok);
    EXPECT_EQ(p.C.OpenTime, c.Want);
  }
}

TEST(ParseCandleTexts, PriceColumnsAreStrictNumbers) {
  struct Case {
    std::string In;
    bool Ok;
    double Want;
  };
  // Infinity is accepted only when spelled out, in any letter case. A number too large for a
  // double, such as "1e400", is refused instead of becoming infinity. At the small end, the least
  // denormal "5e-324" still counts.
  const Case cases[] = {
      {"3.721", true, 3.721},
      {"102806.1", true, 102806.1},
      {"-2.5", true, -2.5},
      {"+2.5", true, 2.5},
      {"-0", true, -0.0},
      {"1e3", true, 1000},
      {"1E-3", true, 0.001},
      {"2.5e+2", true, 250},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"0.1", true, 0.1},
      {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
      {"5e-324", true, std::numeric_limits<double>::denorm_min()},
      {"NaN", true, nan},
      {"nan", true, nan},
      {"nAn", true, nan},
      {"Inf", true, inf},
      {"-inf", true, -inf},
      {"+INF", true, inf},
      {"Infinity", true, inf},
      {"-infinity", true, -inf},
      {"+InFiNiTy", true, inf},
      // Refused: beyond the finite range, or so small that it would round to zero.
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"1e-400", false, 0},
      // A sign on NaN carries nothing and the exchange never sends one.
      {"-NaN", false, 0},
      {"+nan", false, 0},
      {"nan(1)", false, 0},
      {"in", false, 0},
      {"infinit", false, 0},
      {"infinityy", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"+.", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"1.2.3", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"1,5", false, 0},
      {"1_000", false, 0},
      {"0x1p3", false, 0},
      {"abc", false, 0},
  };
  for (const Case& c : cases) {
    // Columns 1 to 5 are open, high, low, close and volume, and all must follow the same rules.
    // Column 0, the open time, has its own test.
    for (size_t col = 1; col <= 5; ++col) {
      SCOPED_TRACE("\"" + c.In + "\" in column " + std::to_string(col));
      Row r = row("60000");
      r[col] = c.In;
      const ParsedCandle p = parse(r);
      ASSERT_EQ(p.Ok, c.Ok);
      // A refused text leaves no value to compare.
      if (!c.Ok) continue;
      // This array starts at Open, so text column 1 is index 0 here.
      const double got[] = {p.C.Open, p.C.High, p.C.Low, p.C.Close, p.C.Volume};
      EXPECT_TRUE(sameDouble(got[col - 1], c.Want)) << got[col - 1];
    }
  }
}

// A row of five texts is refused before it is parsed: see SkipsShortAndUnparsableRows.
TEST(ParseCandleTexts, FailureGivesAnAllZeroCandle) {
  // The bad text sits in the last, the first and the third column. In the first row five good
  // texts come before it, and none of their values may show in the result.
  for (const Row& r :
       {row("60000", "1", "2", "0.5", "1.5", "x"), row("x"), row("60000", "1", "y")}) {
    const ParsedCandle p = parse(r);
    EXPECT_FALSE(p.Ok);
    EXPECT_EQ(p.C.OpenTime, 0);
    EXPECT_EQ(p.C.Open, 0);
    EXPECT_EQ(p.C.High, 0);
    EXPECT_EQ(p.C.Low, 0);
    EXPECT_EQ(p.C.Close, 0);
    EXPECT_EQ(p.C.Volume, 0);
  }
}

TEST(CandleRows, OrdersByOpenTimeKeepingEachRowsValues) {
  // The rows arrive as minutes 3, 1, 2. Every value follows from the minute k, so a row that took
  // a value from another would not match below.
  const std::vector<Row> rows = {row("180000", "3", "3.5", "2.5", "3.1", "30"),
                                 row("60000", "1", "1.5", "0.5", "1.1", "10"),
                                 row("120000", "2", "2.5", "1.5", "2.1", "20")};
  const std::vector<Candle> cs = pageOf(rows).Candles;
  ASSERT_EQ(cs.size(), 3u);
  for (size_t i = 0; i < cs.size(); ++i) {
    const double k = static_cast<double>(i + 1);
    SCOPED_TRACE(i);
    EXPECT_EQ(cs[i].OpenTime, 60000 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(cs[i].Open, k);
    EXPECT_EQ(cs[i].High, k + 0.5);
    EXPECT_EQ(cs[i].Low, k - 0.5);
    // Exact comparison holds here: for k of 1, 2 and 3 the sum rounds to the same double as the
    // texts "1.1", "2.1" and "3.1".
    EXPECT_EQ(cs[i].Close, k + 0.1);
    EXPECT_EQ(cs[i].Volume, 10 * k);
  }
}

TEST(CandleRows, SkipsShortAndUnparsableRows) {
  Row nine = row("240000", "4");
  // Texts after the sixth are not parsed as numbers, so this row of nine is kept.
  nine.insert(nine.end(), {"extra", "not a number", ""});
  // Only the third and fifth rows survive. "1.5e5" is a valid price but not a valid open time,
  // which has to be a plain integer.
  const std::vector<Row> rows = {
      {"60000", "1", "2", "0.5", "1.5"},  // five texts
      {},
      row("120000", "2"),
      row("1.5e5"),
      nine,
      row("300000", "5", "2", "0.5", "1.5", "volume?"),
      row(" 360000"),
  };
  const CandlePage page = pageOf(rows);
  // Dropped rows count too, so Rows is 7 although two candles remain.
  EXPECT_EQ(page.Rows, rows.size());
  EXPECT_FALSE(page.Regular);
  const std::vector<Candle>& cs = page.Candles;
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].OpenTime, 120000);
  EXPECT_EQ(cs[0].Open, 2);
  EXPECT_EQ(cs[1].OpenTime, 240000);
  EXPECT_EQ(cs[1].Open, 4);

  EXPECT_TRUE(pageOf({}).Candles.empty());
  EXPECT_TRUE(pageOf({row("x"), {"1"}}).Candles.empty());
}

TEST(CandleRows, EqualOpenTimesKeepArrivalOrder) {
  const std::vector<Row> rows = {row("120000", "1"), row("60000", "2"), row("120000", "3"),
                                 row("60000", "4"), row("120000", "5")};
  const std::vector<Candle> cs = pageOf(rows).Candles;
  ASSERT_EQ(cs.size(), 5u);
  // Minute 1 arrived with opens 2 and 4, then minute 2 has 1, 3 and 5.
  const double wantOpen[] = {2, 4, 1, 3, 5};
  for (size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(cs[i].Open, wantOpen[i]) << i;
}

// The exchange's own answers: the documentation's example repeats one open time, and a candle
// page arrives newest first.
TEST(CandleRows, ExchangeAnswers) {
  CandlePageResp docs;
  Result<void> got =
      decodeCandlePageResp(readOKXFixture("okx_docs_example_history_candles.json"), docs);
  ASSERT_TRUE(got) << got.error().Message;
  std::vector<Candle> cs = docs.Data.Candles;
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].OpenTime, 1597026383085);
  EXPECT_EQ(cs[1].OpenTime, 1597026383085);
  // Both candles have the same open time, so only their opens show that arrival order was kept.
  EXPECT_EQ(cs[0].Open, 3.721);
  EXPECT_EQ(cs[1].Open, 3.731);
  EXPECT_EQ(cs[1].Volume, 24912403);

  CandlePageResp page;
  got = decodeCandlePageResp(readOKXFixture("okx_market_candles_btc_usdt_swap_1m.json"), page);
  ASSERT_TRUE(got) << got.error().Message;
  cs = page.Data.Candles;
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].OpenTime, 1747093980000);
  EXPECT_EQ(cs[0].Close, 102806.1);
  EXPECT_EQ(cs[1].OpenTime, 1747094040000);
  EXPECT_EQ(cs[1].High, 102820.4);
  EXPECT_EQ(cs[1].Volume, 1040.37);
}

}  // namespace
}  // namespace vantrel
