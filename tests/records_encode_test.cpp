// The records' JSON encoding, byte for byte: numbers, texts, left-out members, golden lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "records/records.h"

namespace vantrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Not constexpr like the infinity above, because std::nan is an ordinary library function.
const double kNaN = std::nan("");

TEST(EncodeNumber, LayoutFollowsMagnitude) {
  struct Case {
    double In;
    std::string_view Want;
  };
  // The digits are the shortest that read back to the same double: 0.1 needs one, while 0.1 + 0.2
  // needs 17. Large values are padded with zeros, not spelled out exactly, so the double just
  // below 1e21 becomes 999999999999999900000. The literal 9007199254740993 is 2^53 + 1, which no
  // double can hold; it has already rounded to 2^53 before the encoder sees it.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.00012, "0.00012"},
      {1e20, "100000000000000000000"},
      {1.23e20, "123000000000000000000"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {0.1 + 0.2, "0.30000000000000004"},
      // The positional range starts at the double nearest 1e-6 and ends below 1e21.
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {std::nextafter(1e-6, 1.0), "0.0000010000000000000002"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {9.999999999999999e-7, "0.000001"},  // this text reads as the double nearest 1e-6
      {0.00000123, "0.00000123"},
      {0.000000123, "1.23e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {2.5e-10, "2.5e-10"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      // The eight confidence thresholds.
      {0.05, "0.05"},
      {0.10, "0.1"},
      {0.15, "0.15"},
      {0.20, "0.2"},
      {0.25, "0.25"},
      {0.30, "0.3"},
      {0.40, "0.4"},
      {0.50, "0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    // A Result holds either the text or an error, so success is asserted before value() is read.
    // The error's message is printed when the assert fails.
    Result<std::string> got = encodeNumber(c.In);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got.value(), c.Want);
  }
}

TEST(EncodeNumber, NonFiniteIsAnError) {
  struct Case {
    double In;
    std::string_view Want;
  };
  // NaN is reported without a sign, while the infinities carry theirs, the plus included.
  const Case cases[] = {{kNaN, "unsupported number: NaN"},
                        {kInf, "unsupported number: +Inf"},
                        {-kInf, "unsupported number: -Inf"}};
  for (const Case& c : cases) {
    Result<std::string> got = encodeNumber(c.In);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

// Every finite double must read back to itself, whichever layout it gets.
TEST(EncodeNumber, ReadsBackToTheSameDouble) {
  // State of a xorshift generator. It must not be 0, since shifts and xors of 0 stay 0 and the
  // loop would test one value 20000 times. The fixed start makes each run try the same doubles, so
  // a failure can be repeated.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double x;
    static_assert(sizeof x == sizeof state);
    // The 64 random bits are taken as a double's bit pattern, which spreads the samples over the
    // whole range of exponents, subnormals included, rather than over one numeric interval.
    // Copying bytes is the defined way to do this; reading through a cast pointer is not.
    std::memcpy(&x, &state, sizeof x);
    // An exponent field of all ones means infinity or NaN, which about one pattern in 2048 hits.
    // Those are refused by the encoder and have their own test.
    if (!std::isfinite(x)) continue;
    Result<std::string> got = encodeNumber(x);
    ASSERT_TRUE(got);
    // Compared as numbers, not as text, so this checks that no precision is lost and leaves the
    // choice of layout to the table above.
    EXPECT_EQ(std::strtod(got.value().c_str(), nullptr), x) << got.value();
  }
}

// Encodes into an empty string, so the result is just the quoted text and can be compared whole.
std::string quoted(std::string_view s) {
  std::string out;
  appendText(out, s);
  return out;
}

TEST(AppendText, EscapesAsTheRecordsRequire) {
  struct Case {
    std::string_view In;
    std::string_view Want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain / DEL \x7f", "\"plain / DEL \x7f\""},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x00\x01\x1b\x1f"sv, R"("\u0000\u0001\u001b\u001f")"},
      {"<html>&amp;", R"("\u003chtml\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Valid non-ASCII passes through: 2, 3 and 4 bytes, and the neighbours of U+2028.
      {"café € 😀 \u2027\u202a", "\"café € 😀 \u2027\u202a\""},
      {"\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff",
       "\"\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff\""},
      // Each byte that cannot begin a character becomes its own replacement.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xbf\xbf", R"("\ufffd\ufffd")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"cut \xf0\x9f\x98", R"("cut \ufffd\ufffd\ufffd")"},
      {"\xe2\x82z\xc3", R"("\ufffd\ufffdz\ufffd")"},
      {"\xc3\xc3\xa9", R"("\ufffdé")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf8\xfe\xff", R"("\ufffd\ufffd\ufffd")"},
      // A bad byte in the middle of a sequence ends it; the bad byte is read afresh.
      {"\xe2<\xe2\x82\xac", R"("\ufffd\u003c€")"},
  };
  for (const Case& c : cases) {
    // The inputs hold control and malformed bytes, so the trace prints them in gtest's escaped
    // form to stay readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.In)));
    EXPECT_EQ(quoted(c.In), c.Want);
  }
}

// The encoder must append and not assign, because a record is built up member by member in one
// string.
TEST(AppendText, AppendsToWhatIsThere) {
  std::string out = "x:";
  appendText(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

// A complete successful row with consistent figures: 3 wins and 1 loss make 4 trades, 3 / 4 is
// 0.75, and 12.5 gross less 1.2 cost is 11.3. Error and funding stay at their defaults. Other
// tests start from this row and change what they need, so a new value here also moves their
// expected texts.
Row resultRow() {
  Row r;
  r.Key.RunAt = "2024-05-01T12:00:00+02:00";
  r.Key.Host = "worker-1";
  r.Key.Provider = "okx_public";
  r.Key.InstID = "BTC-USDT-SWAP";
  r.Key.Interval = "5m";
  r.Key.Strategy = "strategy1_baseline";
  r.Key.Threshold = 0.3;
  r.Candles = 300;
  // Filled by position: trades, wins, losses, win rate, gross, cost, realized, drawdown.
  // Reordering the members of the struct would silently put these numbers under other names.
  r.Metrics = {4, 3, 1, 0.75, 12.5, 1.2, 11.3, 2.05};
  return r;
}

// With no error and no funding set, neither member appears, and the row ends with its metrics.
TEST(EncodeRow, ResultRowGolden) {
  Result<std::string> got = encodeRow(resultRow());
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(),
            R"({"run_at":"2024-05-01T12:00:00+02:00","host":"worker-1","provider":"okx_public",)"
            R"("inst_id":"BTC-USDT-SWAP","interval":"5m","strategy":"strategy1_baseline",)"
            R"("threshold":0.3,"candles":300,"metrics":{"trades":4,"wins":3,"losses":1,)"
            R"("win_rate":0.75,"gross_realized_roi_pct":12.5,"cost_roi_pct":1.2,)"
            R"("realized_roi_pct":11.3,"max_drawdown_pct":2.05}})");
}

// Only some members are set, which shows which ones are written even when empty or zero: host,
// strategy, threshold, candles and most metrics stay, while gross and cost disappear. The error
// comes last, with its angle bracket, ampersand and line break escaped so that the record stays on
// one line.
TEST(EncodeRow, FailureRowGolden) {
  Row r;
  r.Key.RunAt = "2024-05-01T10:00:00Z";
  r.Key.Provider = "okx_public";
  r.Key.InstID = "ETH-USDT-SWAP";
  r.Key.Interval = "1h";
  r.Error = "invalid character '<' looking for beginning of value & more\nline two";
  Result<std::string> got = encodeRow(r);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(),
            R"({"run_at":"2024-05-01T10:00:00Z","host":"","provider":"okx_public",)"
            R"("inst_id":"ETH-USDT-SWAP","interval":"1h","strategy":"","threshold":0,)"
            R"("candles":0,"metrics":{"trades":0,"wins":0,"losses":0,"win_rate":0,)"
            R"("realized_roi_pct":0,"max_drawdown_pct":0},)"
            R"("error":"invalid character '\u003c' looking for beginning of value \u0026 more\n)"
            R"(line two"})");
}

TEST(EncodeRow, NegativeZeroIsWrittenWhereAlwaysWrittenAndLeftOutWhereZeroIsLeftOut) {
  Row r = resultRow();
  // Gross, cost, realized and drawdown are all -0.0, which compares equal to 0. The first two are
  // therefore left out, while the last two are written and keep their sign as -0.
  r.Metrics = {1, 0, 1, 0, -0.0, -0.0, -0.0, -0.0};
  Result<std::string> got = encodeRow(r);
  ASSERT_TRUE(got) << got.error().Message;
  const std::string& line = got.value();
  // The searched text runs from the start of the metrics to the closing braces, so it also proves
  // that nothing was written in place of gross and cost.
  EXPECT_NE(line.find(R"("metrics":{"trades":1,"wins":0,"losses":1,"win_rate":0,)"
                      R"("realized_roi_pct":-0,"max_drawdown_pct":-0}})"),
            std::string::npos)
      << line;
}

TEST(EncodeRow, NonFiniteAnywhereFailsTheWholeRow) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*Spoil)(Row&);
    std::string_view Want;
  };
  const Case cases[] = {
      {[](Row& r) { r.Key.Threshold = kNaN; }, "unsupported number in threshold: NaN"},
      {[](Row& r) { r.Metrics.WinRate = kNaN; }, "unsupported number in metrics.win_rate: NaN"},
      {[](Row& r) { r.Metrics.CostROI = kInf; },
       "unsupported number in metrics.cost_roi_pct: +Inf"},
      {[](Row& r) { r.Metrics.MaxDrawdown = -kInf; },
       "unsupported number in metrics.max_drawdown_pct: -Inf"},
      // A NaN does not compare equal to 0, so a left-out-when-zero member still fails.
      {[](Row& r) { r.Metrics.GrossRealizedROI = kNaN; },
       "unsupported number in metrics.gross_realized_roi_pct: NaN"},
      // The first bad member is named.
      {[](Row& r) {
         // Both are bad, and realized_roi_pct is the one reported because it is written before
         // max_drawdown_pct.
         r.Metrics.RealizedROI = kNaN;
         r.Metrics.MaxDrawdown = kNaN;
       },
       "unsupported number in metrics.realized_roi_pct: NaN"},
  };
  for (const Case& c : cases) {
    // A fresh row for each case, so one case's bad number cannot be the one reported in the next.
    Row r = resultRow();
    c.Spoil(r);
    Result<std::string> got = encodeRow(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

// Filled by position in the order run time, host, provider, instrument, interval, strategy,
// threshold. The trade tests share it, and its members open each encoded trade.
const SeriesKey tradeKey{
    "2024-05-01T12:00:00+02:00", "worker-1", "okx_public", "PEPE-USDT-SWAP", "15m",
    "strategy2_baseline",        0.05};

// A short trade whose figures agree: index 40 to 44 is 4 bars, the times are 3,600,000 ms apart,
// which is 4 bars of 15 minutes, and 2.4 gross less 0.3 cost is 2.1.
Trade tradeWithCosts() {
  Trade t;
  t.Side = Side::Short;
  t.EntryTime = 1714550400000;
  t.ExitTime = 1714554000000;
  t.EntryIndex = 40;
  t.ExitIndex = 44;
  t.HoldBars = 4;
  // The two prices sit on either side of 1e-6, so one golden line shows both layouts: 0.00000123
  // is written out in full and 0.000000123 becomes 1.23e-7.
  t.EntryPrice = 0.00000123;
  t.ExitPrice = 0.000000123;
  t.EntryRSI = 71.2345;
  // A negative zero in a member that is written even when zero, so the line must show -0.
  t.EntryHist = -0.0;
  t.EntrySlope = -0.000012;
  t.Confidence = 0.6125;
  t.MFE = 3.5;
  t.MAE = -1.25;
  t.GrossRealizedROI = 2.4;
  t.CostROI = 0.3;
  t.RealizedROI = 2.1;
  t.TPHits = 1;
  t.ExitReason = ExitReason::TimeStop;
  return t;
}

// The key's members and the trade's own members share one flat object, unlike a row, which nests
// its metrics.
TEST(EncodeTrade, WithCostsGolden) {
  Result<std::string> got = encodeTrade(tradeKey, tradeWithCosts());
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(),
            R"({"run_at":"2024-05-01T12:00:00+02:00","host":"worker-1","provider":"okx_public",)"
            R"("inst_id":"PEPE-USDT-SWAP","interval":"15m","strategy":"strategy2_baseline",)"
            R"("threshold":0.05,"side":"SHORT","entry_time":1714550400000,)"
            R"("exit_time":1714554000000,"entry_index":40,"exit_index":44,"hold_bars":4,)"
            R"("entry_price":0.00000123,"exit_price":1.23e-7,"entry_rsi":71.2345,)"
            R"("entry_hist":-0,"entry_hist_slope":-0.000012,"confidence":0.6125,)"
            R"("mfe_roi_pct":3.5,"mae_roi_pct":-1.25,"gross_realized_roi_pct":2.4,)"
            R"("cost_roi_pct":0.3,"realized_roi_pct":2.1,"tp_hits":1,"exit_reason":"time_stop"})");
}

// Gross is -0.0 and cost is 0, so both are left out. The zero mfe_roi_pct and tp_hits are still
// written: being left out at zero belongs to particular members, not to zeros in general.
TEST(EncodeTrade, WithoutCostsGolden) {
  Trade t = tradeWithCosts();
  t.Side = Side::Long;
  t.EntryTime = -1;  // integers keep their sign
  t.EntryPrice = 64000.5;
  t.ExitPrice = 63500;
  t.EntryHist = 0.000021;
  t.EntrySlope = 0.000003;
  t.MFE = 0;
  t.MAE = -3.9;
  t.GrossRealizedROI = -0.0;
  t.CostROI = 0;
  t.RealizedROI = -3.9;
  t.TPHits = 0;
  t.ExitReason = ExitReason::StopLoss;
  Result<std::string> got = encodeTrade(tradeKey, t);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(),
            R"({"run_at":"2024-05-01T12:00:00+02:00","host":"worker-1","provider":"okx_public",)"
            R"("inst_id":"PEPE-USDT-SWAP","interval":"15m","strategy":"strategy2_baseline",)"
            R"("threshold":0.05,"side":"LONG","entry_time":-1,)"
            R"("exit_time":1714554000000,"entry_index":40,"exit_index":44,"hold_bars":4,)"
            R"("entry_price":64000.5,"exit_price":63500,"entry_rsi":71.2345,)"
            R"("entry_hist":0.000021,"entry_hist_slope":0.000003,"confidence":0.6125,)"
            R"("mfe_roi_pct":0,"mae_roi_pct":-3.9,)"
            R"("realized_roi_pct":-3.9,"tp_hits":0,"exit_reason":"stop_loss"})");
}

// The name in the message has no prefix, since a trade's numbers are not nested as a row's metrics
// are.
TEST(EncodeTrade, NonFiniteFailsTheTrade) {
  Trade t = tradeWithCosts();
  t.MFE = kInf;
  Result<std::string> got = encodeTrade(tradeKey, t);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "unsupported number in mfe_roi_pct: +Inf");
}

// A recent-mode run with consistent totals: 9 wins and 8 losses make 17 trades, and 31.4 gross
// less 4.25 cost is 27.15. History days, page maximum, fee, funding, window and stop positions are
// left unset, and the tests below set them where needed.
Summary summary() {
  Summary s;
  s.RunAt = "2024-05-01T12:00:00+02:00";
  s.Host = "worker-1";
  s.CandleMode = "recent";
  s.PageLimit = 300;
  s.MinCandles = 120;
  // Zero on purpose: shard is written even at 0, as the golden text shows.
  s.Shard = 0;
  s.Shards = 1;
  s.Symbols = 2;
  s.Combos = 48;
  s.Failed = 1;
  s.Trades = 17;
  s.Wins = 9;
  s.Losses = 8;
  s.SlippageBps = 2.5;
  s.GrossRealizedROI = 31.4;
  s.CostROI = 4.25;
  s.RealizedROI = 27.15;
  s.Output = "out/vantrel.jsonl";
  return s;
}

// Two spaces of indent, one space after each colon, and no line break after the closing brace. The
// unset members leave no trace, not even a null.
TEST(EncodeSummaryIndented, Golden) {
  Result<std::string> got = encodeSummaryIndented(summary());
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(), R"({
  "run_at": "2024-05-01T12:00:00+02:00",
  "host": "worker-1",
  "candle_mode": "recent",
  "page_limit": 300,
  "min_candles": 120,
  "shard": 0,
  "shards": 1,
  "symbols": 2,
  "combos": 48,
  "failed": 1,
  "trades": 17,
  "wins": 9,
  "losses": 8,
  "slippage_bps": 2.5,
  "gross_realized_roi_pct": 31.4,
  "cost_roi_pct": 4.25,
  "realized_roi_pct": 27.15,
  "output": "out/vantrel.jsonl"
})");
}

TEST(EncodeSummaryIndented, HistoryModeWritesItsCountsAndFee) {
  // The result shows where the extra members go: history_days before page_limit, max_pages after
  // it, and fee_bps after losses, where slippage_bps would follow if it were not 0.
  Summary s = summary();
  s.CandleMode = "history";
  s.HistoryDays = -3;  // unchanged from the option, so negative is written too
  s.MaxPages = 12;
  s.FeeBps = 5;
  s.SlippageBps = 0;
  s.GrossRealizedROI = 0;
  s.CostROI = 0;
  // Still written as 0, while the gross and cost set to 0 just above are left out.
  s.RealizedROI = 0;
  Result<std::string> got = encodeSummaryIndented(s);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(), R"({
  "run_at": "2024-05-01T12:00:00+02:00",
  "host": "worker-1",
  "candle_mode": "history",
  "history_days": -3,
  "page_limit": 300,
  "max_pages": 12,
  "min_candles": 120,
  "shard": 0,
  "shards": 1,
  "symbols": 2,
  "combos": 48,
  "failed": 1,
  "trades": 17,
  "wins": 9,
  "losses": 8,
  "fee_bps": 5,
  "realized_roi_pct": 0,
  "output": "out/vantrel.jsonl"
})");
}

TEST(EncodeSummaryIndented, NonFiniteFailsTheSummary) {
  Summary s = summary();
  // The fee is normally left out at 0, but NaN is not equal to 0, so it reaches the number encoder
  // and fails the whole summary.
  s.FeeBps = kNaN;
  Result<std::string> got = encodeSummaryIndented(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "unsupported number in fee_bps: NaN");
}

TEST(EncodeSummaryIndented, AWindowedInterruptedRunEndsWithItsOptionalMembers) {
  Summary s = summary();
  s.From = "2024-04-01T00:00:00Z";
  s.To = "2024-05-01T00:00:00Z";
  s.Interrupted = true;
  s.OutputStoppedAt = 0;  // a file that stopped before its first line still says so
  // For these two positions, unset and 0 differ: unset leaves the member out, as in the golden
  // summaries, while 0 is written. Treating 0 as empty here would hide a file that stopped at
  // once.
  s.TradesOutputStoppedAt = 41;
  Result<std::string> got = encodeSummaryIndented(s);
  ASSERT_TRUE(got) << got.error().Message;
  // Only the end is compared, which fixes the order of these members after output and that nothing
  // follows them.
  EXPECT_TRUE(got.value().ends_with(R"(
  "output": "out/vantrel.jsonl",
  "from": "2024-04-01T00:00:00Z",
  "to": "2024-05-01T00:00:00Z",
  "interrupted": true,
  "output_stopped_at": 0,
  "trades_output_stopped_at": 41
})")) << got.value();
}

// Funding goes right after the costs in every record that has it, and only when not 0.
TEST(EncodeRecords, FundingFollowsTheCostsWhenNotZero) {
  // This and the next two lambdas each set the funding on a fresh sample record and encode it.
  // They capture nothing, so they convert to the one function pointer type in the table and three
  // kinds of record can share a loop.
  const auto row = [](double funding) {
    Row r = resultRow();
    r.Metrics.FundingROI = funding;
    return encodeRow(r);
  };
  const auto trade = [](double funding) {
    Trade t = tradeWithCosts();
    t.FundingROI = funding;
    return encodeTrade(tradeKey, t);
  };
  const auto indented = [](double funding) {
    Summary s = summary();
    s.FundingROI = funding;
    return encodeSummaryIndented(s);
  };
  struct Case {
    Result<std::string> (*Encode)(double);
    double Funding;
    std::string_view Want;
  };
  // Each expected text spans cost, funding and realized together, so it fails if funding is
  // missing, misplaced or written when it should not be. The -0.0 case counts as zero and is left
  // out. The summary texts differ in spacing because that record is indented.
  const Case cases[] = {
      {row, -0.42, R"("cost_roi_pct":1.2,"funding_roi_pct":-0.42,"realized_roi_pct":11.3,)"},
      {row, 0.0, R"("cost_roi_pct":1.2,"realized_roi_pct":11.3,)"},
      {row, -0.0, R"("cost_roi_pct":1.2,"realized_roi_pct":11.3,)"},
      {trade, 0.015, R"("cost_roi_pct":0.3,"funding_roi_pct":0.015,"realized_roi_pct":2.1,)"},
      {trade, 0.0, R"("cost_roi_pct":0.3,"realized_roi_pct":2.1,)"},
      {indented, 1e-7,
       "\"cost_roi_pct\": 4.25,\n  \"funding_roi_pct\": 1e-7,\n  \"realized_roi_pct\": 27.15,"},
      {indented, 0.0, "\"cost_roi_pct\": 4.25,\n  \"realized_roi_pct\": 27.15,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    const Result<std::string> got = c.Encode(c.Funding);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_NE(got.value().find(c.Want), std::string::npos) << got.value();
  }
  // Only the row's message carries the metrics prefix, because only there is funding nested inside
  // another object.
  EXPECT_EQ(row(kNaN).error().Message, "unsupported number in metrics.funding_roi_pct: NaN");
  EXPECT_EQ(trade(-kInf).error().Message, "unsupported number in funding_roi_pct: -Inf");
  EXPECT_EQ(indented(kInf).error().Message, "unsupported number in funding_roi_pct: +Inf");
}

}  // namespace
}  // namespace vantrel
