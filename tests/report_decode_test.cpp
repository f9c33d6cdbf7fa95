// Reading the output records back: every member of every kind, members left out, bad lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "report/decode.h"

namespace vantrel {
namespace {

// Checks that records written by the encoders are read back by the decoders without loss, and that
// bad input gives an exact error text. The main method is a round trip: encode a record, decode
// the text, encode the result again and compare the two texts. Two filled samples feed this
// directly, while table-driven helpers fill a record through its Field table and run the same
// trip. The other tests decode hand-written JSON to pin defaults, number reading, messages and the
// reuse of one RecordDecoder, whose outputs are passed in by the caller.
Row fullRow() {
  Row r;
  r.Key.RunAt = "2026-01-05T10:00:00+01:00";
  r.Key.Host = "worker-a";
  r.Key.Provider = "okx_public";
  r.Key.InstID = "BTC-USDT-SWAP";
  r.Key.Interval = "15m";
  r.Key.Strategy = "strategy1_refined";
  r.Key.Threshold = 0.25;
  r.Candles = 300;
  // The braces fill Metrics by position, so these numbers follow the order of its members. They
  // agree with each other: 4 of 7 is 0.5714, and 12.5 - 1.75 = 10.75.
  r.Metrics = Metrics{7, 4, 3, 0.5714, 12.5, 1.75, 10.75, 3.25};
  r.Metrics.FundingROI = 0.0625;
  return r;
}

// Sample trade that is consistent in time but not in price. Bars 40 to 43 are 3 bars held, and the
// two times lie 10,800,000 ms apart, which is 3 hours on the 1h interval. The two prices are
// unrelated: one very small and one large value put different number forms through the encoder.
KeyedTrade fullTrade() {
  KeyedTrade k;
  k.Key = {"2026-01-05T10:00:00Z", "h", "okx_public", "ETH-USDT-SWAP", "1h",
           "strategy2_baseline",   0.05};
  Trade& t = k.Trade;
  t.Side = Side::Short;
  t.EntryTime = 1767600000000;
  t.ExitTime = 1767610800000;
  t.EntryIndex = 40;
  t.ExitIndex = 43;
  t.HoldBars = 3;
  t.EntryPrice = 0.00000123;
  t.ExitPrice = 96720.7;
  t.EntryRSI = 69.8741;
  // Negative zero equals 0.0 under ==, so a lost sign shows only in the encoded text.
  t.EntryHist = -0.0;
  t.EntrySlope = -5.119021;
  t.Confidence = 0.5222;
  t.MFE = 0.14;
  t.MAE = -4.24;
  t.GrossRealizedROI = -3.69;
  t.CostROI = 0.2;
  // Gross less cost: -3.69 - 0.2 = -3.89.
  t.RealizedROI = -3.89;
  t.TPHits = 2;
  t.ExitReason = ExitReason::BreakEvenLock;
  t.FundingROI = -0.001;
  return k;
}

// Decoding what the encoder wrote and encoding it again gives the same bytes: every member
// comes back, with its value, including the sign of zero.
TEST(DecodeRecords, EncodedRecordsComeBackWhole) {
  // A row that carries an error and leaves its metrics at their defaults. The error text mixes
  // markup characters, quotes, a line break and a two-byte UTF-8 character, so that escaping is
  // exercised in both directions.
  Row failure;
  failure.Key.RunAt = "2026-01-05T10:00:00Z";
  failure.Key.Provider = "okx_public";
  failure.Key.InstID = "X-USDT-SWAP";
  failure.Key.Interval = "1m";
  failure.Error = "HTTP 404 <html> & \"quoted\"\n\xC3\xA9";
  for (const Row& r : {fullRow(), failure, Row{}}) {
    const Result<std::string> line = encodeRow(r);
    ASSERT_TRUE(line);
    SCOPED_TRACE(line.value());
    const Result<Row> back = decodeRow(line.value());
    ASSERT_TRUE(back) << back.error().Message;
    // Comparing texts covers what the encoder writes in one step, without an equality operator on
    // Row.
    EXPECT_EQ(encodeRow(back.value()).value(), line.value());
  }
  const Result<Row> f = decodeRow(encodeRow(failure).value());
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value().Error, failure.Error);  // the escapes \u003c, \u0026, \n are undone

  // The default trade goes through as well, so the default side and exit reason must also survive
  // encoding and decoding.
  for (const KeyedTrade& t : {fullTrade(), KeyedTrade{}}) {
    const Result<std::string> line = encodeTrade(t.Key, t.Trade);
    ASSERT_TRUE(line);
    SCOPED_TRACE(line.value());
    const Result<KeyedTrade> back = decodeTrade(line.value());
    ASSERT_TRUE(back) << back.error().Message;
    EXPECT_EQ(encodeTrade(back.value().Key, back.value().Trade).value(), line.value());
  }

  Summary s;
  s.RunAt = "2026-01-05T10:00:00Z";
  s.Host = "worker-a";
  s.CandleMode = "history";
  s.HistoryDays = 7;
  s.PageLimit = 300;
  s.MaxPages = 12;
  s.MinCandles = 80;
  s.Shard = 2;
  s.Shards = 3;
  s.Symbols = 41;
  s.Combos = 5000;
  s.Failed = 2;
  s.Trades = 900;
  s.Wins = 500;
  s.Losses = 400;
  s.FeeBps = 5;
  s.SlippageBps = 1.5;
  s.GrossRealizedROI = 120.5;
  s.CostROI = 20.25;
  s.RealizedROI = 100.25;
  s.Output = "out/shard-2.jsonl";
  // A run over a window, stopped by a signal, one of its files full.
  Summary windowed = s;
  windowed.From = "2025-05-01T00:00:00Z";
  windowed.To = "2025-06-01T00:00:00Z";
  windowed.Interrupted = true;
  windowed.FundingROI = -0.75;
  // s leaves this member untouched, while here it is set to 0 explicitly, so the round trip meets
  // both.
  windowed.TradesOutputStoppedAt = 0;
  for (const Summary& sum : {s, windowed}) {
    const Result<std::string> text = encodeSummaryIndented(sum);
    ASSERT_TRUE(text);
    SCOPED_TRACE(text.value());
    // The added line break shows that white space after the closing brace is accepted, as in a
    // text file that ends with a newline.
    const Result<Summary> back = decodeSummary(text.value() + "\n");
    ASSERT_TRUE(back) << back.error().Message;
    EXPECT_EQ(encodeSummaryIndented(back.value()).value(), text.value());
    // These members are also compared directly: one that the encoder left out would be missing
    // from both texts, and the comparison above would still pass.
    EXPECT_EQ(back.value().From, sum.From);
    EXPECT_EQ(back.value().To, sum.To);
    EXPECT_EQ(back.value().Interrupted, sum.Interrupted);
  }
}

// Every member of a record's table set to a value that is written; each value differs from the
// others, so that a member read into another's place shows.
template <class R, std::size_t N>
void setEveryMember(const Field<R> (&table)[N], R& rec, int& n) {
  // Type says which of the entry's member pointers applies, and only that one may be used on rec.
  // The counter comes in by reference and runs on over several tables, so numbers do not repeat
  // between them. With n at 3, a text becomes "text 3", an integer -3000 and a number 3.125.
  for (const Field<R>& f : table) {
    // Counting before use makes the first value 1, so no integer is set to 0.
    ++n;
    switch (f.Type) {
      case FieldType::Text:
        rec.*f.TextOf = "text " + std::to_string(n);
        break;
      case FieldType::Integer:
        rec.*f.IntegerOf = -1000 * n;
        break;
      case FieldType::Number:
        // Eighths and quarters are exact in binary, so the decimal text stands for exactly this
        // double.
        rec.*f.NumberOf = n + 0.125;
        break;
      case FieldType::Boolean:
        rec.*f.BooleanOf = true;
        break;
      case FieldType::Texts:
        rec.*f.TextsOf = {"a", std::to_string(n)};
        break;
      case FieldType::Numbers:
        rec.*f.NumbersOf = {0.5, n + 0.25};
        break;
      case FieldType::OptionalInteger:
        rec.*f.OptionalOf = n;
        break;
      case FieldType::Metrics:
        // The nested table continues the same count; starting again at 0 would repeat values
        // already given to the outer record.
        setEveryMember(metricsFields, rec.*f.MetricsOf, n);
        break;
      case FieldType::Side:
        rec.*f.SideOf = Side::Short;  // neither is the default
        break;
      case FieldType::ExitReason:
        rec.*f.ExitReasonOf = ExitReason::TpFull;
        break;
    }
  }
}

// Whether text names every key of the tables.
template <class... Tables>
bool namesEveryKey(const std::string& text, const Tables&... tables) {
  const auto has = [&](const auto& table) {
    for (const auto& f : table) {
      // The quotes are part of the search, so "fee_bps_text" does not pass for "fee_bps".
      if (text.find('"' + std::string(f.Key) + '"') == std::string::npos) return false;
    }
    return true;
  };
  // Expands to has(first) && has(second) and so on, stopping at the first table with a key not
  // found.
  return (has(tables) && ...);
}

// rec, encoded with every member of the tables, decodes to what encodes the same.
template <class T, class Encode, class Decode, class... Tables>
void comesBack(const T& rec, Encode encode, Decode decode, const Tables&... tables) {
  const std::string text = encode(rec).value();
  SCOPED_TRACE(text);
  // Needed beside the comparison below: a key the encoder drops would be absent from both texts,
  // and they would still match.
  EXPECT_TRUE(namesEveryKey(text, tables...));
  const auto back = decode(text);
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next record.
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(encode(back.value()).value(), text);
}

// Whatever a table lists comes back, so that a member added to a table is read back without
// more code, and without more tests.
TEST(DecodeRecords, EveryMemberOfEveryTableComesBack) {
  int n = 0;
  Row row;
  setEveryMember(seriesKeyFields, row.Key, n);
  setEveryMember(rowFields, row, n);
  // metricsFields is listed for the key check only; its members were filled through the metrics
  // entry in rowFields. encodeRow and decodeRow are passed by name, which works only while neither
  // is overloaded.
  comesBack(row, encodeRow, decodeRow, seriesKeyFields, rowFields, metricsFields);

  KeyedTrade trade;
  setEveryMember(seriesKeyFields, trade.Key, n);
  setEveryMember(tradeFields, trade.Trade, n);
  // encodeTrade takes key and trade apart, so a lambda adapts it to the single record that
  // comesBack passes.
  comesBack(
      trade, [](const KeyedTrade& t) { return encodeTrade(t.Key, t.Trade); }, decodeTrade,
      seriesKeyFields, tradeFields);

  Summary summary;
  setEveryMember(summaryFields, summary, n);
  comesBack(summary, encodeSummaryIndented, decodeSummary, summaryFields);

  Manifest manifest;
  setEveryMember(manifestFields, manifest, n);
  comesBack(manifest, encodeManifest, decodeManifest, manifestFields);
  // A cost that is not finite is null, and reads back as NaN (the name beside it is not read).
  manifest.FeeBps = std::nan("");
  manifest.SlippageBps = std::nan("");
  // NaN is unequal to itself, so a comparison of the numbers would fail here, while the texts can
  // match.
  comesBack(manifest, encodeManifest, decodeManifest, manifestFields);
  EXPECT_NE(encodeManifest(manifest).value().find(R"("fee_bps":null,"fee_bps_text":"NaN",)"),
            std::string::npos);
}

// Members left out read as 0 or "", in any order, and unknown members are skipped.
TEST(DecodeRecords, LeftOutMembersAreZeroAndOrderIsFree) {
  // An empty or partial metrics object is enough to mark a row. The unknown member comes first and
  // is nested, so skipping it has to pass over a whole array before the known members are reached.
  const Result<Row> row = decodeRow(
      R"({"extra":[1,{"a":null}],"metrics":{"realized_roi_pct":-2.5,"trades":2},"threshold":0.3,)"
      R"("inst_id":"A-USDT-SWAP"})");
  ASSERT_TRUE(row) << row.error().Message;
  const Row& r = row.value();
  EXPECT_EQ(r.Key.InstID, "A-USDT-SWAP");
  EXPECT_EQ(r.Key.Threshold, 0.3);
  EXPECT_EQ(r.Metrics.Trades, 2);
  EXPECT_EQ(r.Metrics.RealizedROI, -2.5);
  EXPECT_EQ(r.Metrics.Wins, 0);
  EXPECT_EQ(r.Metrics.CostROI, 0);
  EXPECT_EQ(r.Key.RunAt, "");
  EXPECT_EQ(r.Candles, 0);
  EXPECT_EQ(r.Error, "");

  const Result<KeyedTrade> trade = decodeTrade(R"({"exit_reason":"tp_full","realized_roi_pct":4})");
  ASSERT_TRUE(trade) << trade.error().Message;
  // The text of the line is kept beside the enum value. For a member left out, such as side here,
  // the text is empty, which the enum alone could not tell.
  EXPECT_EQ(trade.value().Texts.ExitReason, "tp_full");
  EXPECT_EQ(trade.value().Trade.ExitReason, ExitReason::TpFull);
  EXPECT_EQ(trade.value().Trade.RealizedROI, 4);
  EXPECT_EQ(trade.value().Texts.Side, "");
  EXPECT_EQ(trade.value().Trade.GrossRealizedROI, 0);
  EXPECT_EQ(trade.value().Trade.EntryIndex, 0);
  EXPECT_EQ(trade.value().Key.InstID, "");

  // Either "output" or "combos" is enough for a text to count as a summary.
  const Result<Summary> summary = decodeSummary(R"({"output":"x.jsonl"})");
  ASSERT_TRUE(summary) << summary.error().Message;
  EXPECT_EQ(summary.value().Output, "x.jsonl");
  EXPECT_EQ(summary.value().Shards, 0);
}

// A number of many digits reads as the double nearest it, as a short one does.
TEST(DecodeRecords, LongNumbersReadAsTheDoubleNearestThem) {
  struct Case {
    std::string_view Text;
    double Want;
  };
  // Doubles near 1e9 lie about 1.2e-7 apart, so 1000000000.000000001 reads as exactly 1e9. The
  // last case spells out the stored value of 0.1 to more digits than a double needs, and must give
  // 0.1 again.
  const Case cases[] = {
      {"0.95000000000000000000", 0.95},
      {"-0.33333333333333333333", -1.0 / 3},
      {"1000000000.000000001", 1e9},
      {"-0.0000012345678901234567", -0.0000012345678901234567},
      {"123456789012345678901234.5", 1.2345678901234568e23},
      {"0.1000000000000000055511151231257827", 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // Each number is read inside a nested object, as the last member of a row and, below, before a
    // line break in an indented summary. The comparisons are exact, so even the neighbouring
    // double fails.
    const Result<Row> row = decodeRow(R"({"metrics":{"win_rate":)" + std::string(c.Text) +
                                      R"(},"threshold":)" + std::string(c.Text) + "}");
    ASSERT_TRUE(row) << row.error().Message;
    EXPECT_EQ(row.value().Key.Threshold, c.Want);
    EXPECT_EQ(row.value().Metrics.WinRate, c.Want);
    const Result<Summary> s =
        decodeSummary("{\n  \"combos\": 1,\n  \"fee_bps\": " + std::string(c.Text) + "\n}\n");
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_EQ(s.value().FeeBps, c.Want);
  }
}

// A decoder reused over many lines starts each record afresh: nothing of one line shows in the
// next, whatever its kind.
TEST(DecodeRecords, ReusedDecoderForgetsThePreviousLine) {
  // The decoder and all three output records are shared by the calls below, so anything not reset
  // would carry over.
  RecordDecoder d;
  Row row;
  Trade trade;
  TradeTexts texts;
  const KeyedTrade fullKeyed = fullTrade();
  const std::string full = encodeTrade(fullKeyed.Key, fullKeyed.Trade).value();
  ASSERT_TRUE(d.decode(full, full.size(), row, trade, texts));
  const std::string sparse = R"({"side":"LONG"})";
  const Result<RecordKind> kind = d.decode(sparse, sparse.size(), row, trade, texts);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind.value(), RecordKind::Trade);
  Trade want;
  want.Side = Side::Long;
  // The key of a trade line lands in row.Key, so that must be cleared too: only the side may
  // differ from a default record.
  EXPECT_EQ(encodeTrade(row.Key, trade).value(), encodeTrade(SeriesKey{}, want).value());

  const std::string fullRowLine = encodeRow(fullRow()).value();
  ASSERT_TRUE(d.decode(fullRowLine, fullRowLine.size(), row, trade, texts));
  // The empty metrics object marks the line as a row while supplying no values.
  const std::string bare = R"({"metrics":{}})";
  ASSERT_TRUE(d.decode(bare, bare.size(), row, trade, texts));
  EXPECT_EQ(encodeRow(row).value(), encodeRow(Row{}).value());
}

TEST(DecodeRecords, BadLinesSayWhatIsWrong) {
  struct Case {
    std::string_view Line;
    std::string_view Want;
  };
  // The kind is decided by which keys are present, so most member cases carry "metrics" just to
  // get that far. 99999999999999999999 exceeds the 64-bit range, about 9.2e18, and counts as not
  // an integer; 1e999 exceeds the largest double, about 1.8e308, and is reported as a number that
  // cannot be parsed. The byte FF cannot occur in UTF-8.
  const Case cases[] = {
      {"", "empty line"},
      {"  \r", "empty line"},
      {"[1,2]", "not a JSON object"},
      {"\"metrics\"", "not a JSON object"},
      {"{}", R"(neither a result row nor a trade line: no "metrics", "side" or "exit_reason")"},
      {R"({"run_at":"x","host":"h"})",
       R"(neither a result row nor a trade line: no "metrics", "side" or "exit_reason")"},
      {R"({"metrics":{},"side":"LONG"})",
       R"(both a result row's "metrics" and a trade line's "side" or "exit_reason")"},
      {R"({"metrics":{}} {"metrics":{}})", "text after the end of the object"},
      {R"({"metrics":{}}})", "text after the end of the object"},
      {R"({"metrics":{},"candles":"300"})", R"("candles" is not an integer)"},
      {R"({"metrics":{},"candles":300.5})", R"("candles" is not an integer)"},
      {R"({"metrics":{},"threshold":"0.3"})", R"("threshold" is not a number)"},
      {R"({"metrics":{},"host":null})", R"("host" is not a text)"},
      {R"({"metrics":[]})", R"("metrics" is not an object)"},
      {R"({"metrics":{"trades":true}})", R"("trades" is not an integer)"},
      {R"({"side":"LONG","entry_time":1.5})", R"("entry_time" is not an integer)"},
      {R"({"exit_reason":7})", R"("exit_reason" is not a text)"},
      {R"({"metrics":{},"candles":99999999999999999999})", R"("candles" is not an integer)"},
      {R"({"metrics":{},"threshold":1e999})", R"("threshold": Problem while parsing a number)"},
      {R"({"metrics":{}, "run_at":"2026-01-0)",
       "not valid JSON: A string is opened, but never closed."},
      {R"({"metrics":{"trades":1)",
       "not valid JSON: JSON document ended early in the middle of an object or array."},
      {R"({"metrics":{} "host":"h"})",
       "not valid JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {"{\"metrics\":{},\"host\":\"\xFF\"}", "not valid JSON: The input is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // A fresh decoder per case keeps each message independent of the failures before it.
    RecordDecoder d;
    Row row;
    Trade trade;
    TradeTexts texts;
    const Result<RecordKind> got = d.decode(c.Line, c.Line.size(), row, trade, texts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
  // Both lines are valid records of the other kind; decodeRow and decodeTrade refuse them because
  // each accepts one kind only.
  EXPECT_EQ(decodeRow(R"({"side":"LONG"})").error().Message, "a trade line, not a result row");
  EXPECT_EQ(decodeTrade(R"({"metrics":{}})").error().Message, "a result row, not a trade line");
  EXPECT_EQ(decodeSummary(R"({"run_at":"x"})").error().Message,
            R"(not a run summary: no "combos" or "output")");
  // With "combos" present the text counts as a summary, so the wrong type is reported instead of
  // the missing keys.
  EXPECT_EQ(decodeSummary(R"({"combos":"5"})").error().Message, R"("combos" is not an integer)");
}

// A manifest in any member order, with members it does not know; the summary's optional members.
TEST(DecodeRecords, ManifestsAndTheSummarysOptionalMembers) {
  const Result<Manifest> m = decodeManifest(
      R"({"fee_bps":2.5,"state":"complete","run_id":"abc","new_member":{"x":[1]},)"
      R"("intervals":["5m","1h"],"strategies":[],"offline":true,"output":"out/r.jsonl",)"
      R"("from":"2025-05-01T00:00:00Z","combos":12,"run_at":"t","host":"h"})"
      "\n");
  ASSERT_TRUE(m) << m.error().Message;
  EXPECT_EQ(m.value().RunID, "abc");
  EXPECT_EQ(m.value().State, "complete");
  EXPECT_EQ(m.value().FeeBps, 2.5);
  EXPECT_EQ(m.value().Intervals, (std::vector<std::string>{"5m", "1h"}));
  EXPECT_TRUE(m.value().Strategies.empty());
  EXPECT_TRUE(m.value().Offline);
  EXPECT_EQ(m.value().From, "2025-05-01T00:00:00Z");
  EXPECT_EQ(m.value().To, "");
  EXPECT_EQ(m.value().Combos, 12);

  // A setting that was not finite: null, its name beside it.
  const Result<Manifest> odd = decodeManifest(
      R"({"run_id":"a","fee_bps":null,"fee_bps_text":"NaN","slippage_bps":-1e+308})");
  ASSERT_TRUE(odd) << odd.error().Message;
  EXPECT_TRUE(std::isnan(odd.value().FeeBps));
  // Close to the limit of a double but still finite, so it is written as a number and not as null.
  EXPECT_EQ(odd.value().SlippageBps, -1e308);

  struct Case {
    std::string_view Text, Want;
  };
  // Apart from the first, each case has a run_id, so the check for a manifest passes and the
  // member's own fault is reported. The last shows that the name "NaN" is not accepted in the
  // place of the number itself, where null is.
  const Case bad[] = {
      {R"({"run_at":"t"})", R"(not a run manifest: no "run_id")"},
      {R"({"run_id":"a","offline":"yes"})", R"("offline" is not true or false)"},
      {R"({"run_id":"a","intervals":"5m"})", R"("intervals" is not an array)"},
      {R"({"run_id":"a","intervals":[5]})", R"("intervals" is not a list of texts)"},
      {R"({"run_id":"a","fee_bps":"NaN"})", R"("fee_bps" is not a number)"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.Text);
    const Result<Manifest> got = decodeManifest(c.Text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }

  // The same reading through the decoder's own method, which takes the size as well, on an
  // indented text with few members.
  RecordDecoder d;
  const std::string text =
      "{\n  \"combos\": 3,\n  \"output\": \"r.jsonl\",\n  \"from\": \"2025-05-01T00:00:00Z\",\n  "
      "\"to\": \"2025-06-01T00:00:00Z\",\n  \"interrupted\": true\n}\n";
  const Result<Summary> x = d.decodeSummary(text, text.size());
  ASSERT_TRUE(x) << x.error().Message;
  EXPECT_EQ(x.value().From, "2025-05-01T00:00:00Z");
  EXPECT_EQ(x.value().To, "2025-06-01T00:00:00Z");
  EXPECT_TRUE(x.value().Interrupted);
}

}  // namespace
}  // namespace vantrel
