// Text escaping and number layout on arbitrary input: escaped text must be valid UTF-8 with
// nothing a line reader or an HTML page could trip on, valid input must come back unchanged
// once unescaped, and every finite double must read back to itself. Whole records built from
// the input must encode to one line of JSON that a JSON reader reads back to the same values,
// invalid UTF-8 replaced, members in their order and left out where zero or empty; a record
// with a NaN or an infinity must not encode at all.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/target.h"
#include "records/records.h"

namespace vantrel {
namespace {

// Undoes the record escapes; \ufffd stays as U+FFFD.
std::string unescape(std::string_view q) {
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    const char c = q[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        const unsigned long cp = std::strtoul(std::string(q.substr(i + 1, 4)).c_str(), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {  // only U+2028, U+2029 and U+FFFD are escaped above ASCII
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

// Strict UTF-8 check, written independently of the encoder's.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The text a reader must see: every byte that does not begin a valid UTF-8 character at its
// position becomes U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
      if (validUTF8(s.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += s.substr(i, len);
      i += len;
    }
  }
  return out;
}

// Takes record fields from the input; past its end every field is zero or empty.
class Fields {
 public:
  explicit Fields(std::string_view in) : in_(in) {}

  uint8_t byte() { return pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_++]) : 0; }

  // A value from a table of awkward ones, or any eight bytes: NaN, infinities, subnormals.
  double number() {
    static constexpr double awkward[] = {0.0,      -0.0,      1e-7,   0.000001,      1e21,
                                         -1e21,    0.05,      0.1,    0.3,           100,
                                         -2.25,    1.23e-6,   1e300,  5e-324,        NAN,
                                         INFINITY, -INFINITY, 1.8e19, 123456789.125, 0.000000999};
    const uint8_t sel = byte();
    if (sel < sizeof awkward / sizeof awkward[0]) return awkward[sel];
    double x = 0;
    char raw[sizeof x] = {};
    for (char& c : raw) c = static_cast<char>(byte());
    std::memcpy(&x, raw, sizeof x);
    // The JSON reader refuses integer literals beyond the 64-bit integers, and the positional
    // layout writes every such magnitude below 1e21 as one: keep those out of the round trip.
    if (std::fabs(x) >= 0x1p63 && std::fabs(x) < 1e21) x = std::ldexp(x, -20);
    return x;
  }

  int64_t integer() {
    static constexpr int64_t awkward[] = {0, -1, 1, INT64_MAX, INT64_MIN, 1747094400000};
    const uint8_t sel = byte();
    if (sel < sizeof awkward / sizeof awkward[0]) return awkward[sel];
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | byte();
    return static_cast<int64_t>(v);
  }

  std::string text() {
    const std::size_t want = byte() % 24;
    const std::size_t n = std::min(want, in_.size() - pos_);
    std::string t(in_.substr(pos_, n));
    pos_ += n;
    return t;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Walks the members of one encoded object in order, checking each against what was encoded.
class Members {
 public:
  explicit Members(simdjson::dom::object obj) : it_(obj.begin()), end_(obj.end()) {}

  void text(std::string_view key, std::string_view want) {
    std::string_view got;
    if (next(key).get(got) != simdjson::SUCCESS || got != replaceInvalid(want)) std::abort();
  }
  void textUnlessEmpty(std::string_view key, std::string_view want) {
    if (!want.empty()) text(key, want);
  }
  void integer(std::string_view key, int64_t want) {
    int64_t got = 0;
    if (next(key).get(got) != simdjson::SUCCESS || got != want) std::abort();
  }
  void integerUnlessZero(std::string_view key, int64_t want) {
    if (want != 0) integer(key, want);
  }
  void number(std::string_view key, double want) {
    double got = 0;
    if (next(key).get(got) != simdjson::SUCCESS || got != want) std::abort();
  }
  void numberUnlessZero(std::string_view key, double want) {
    if (want != 0) number(key, want);
  }
  simdjson::dom::object object(std::string_view key) {
    simdjson::dom::object o;
    if (next(key).get(o) != simdjson::SUCCESS) std::abort();
    return o;
  }
  void end() const {
    if (!(it_ == end_)) std::abort();
  }

 private:
  simdjson::dom::element next(std::string_view key) {
    if (it_ == end_ || (*it_).key != key) std::abort();
    simdjson::dom::element e = (*it_).value;
    ++it_;
    return e;
  }
  simdjson::dom::object::iterator it_, end_;
};

void checkMetrics(simdjson::dom::object obj, const Metrics& m) {
  Members got(obj);
  got.integer("trades", m.Trades);
  got.integer("wins", m.Wins);
  got.integer("losses", m.Losses);
  got.number("win_rate", m.WinRate);
  got.numberUnlessZero("gross_realized_roi_pct", m.GrossRealizedROI);
  got.numberUnlessZero("cost_roi_pct", m.CostROI);
  got.number("realized_roi_pct", m.RealizedROI);
  got.number("max_drawdown_pct", m.MaxDrawdown);
  got.end();
}

// Encoded must be present exactly when every number is finite; a line must be one line.
simdjson::dom::object parsed(simdjson::dom::parser& parser, const Result<std::string>& encoded,
                             std::initializer_list<double> numbers, bool oneLine) {
  bool finite = true;
  for (const double x : numbers) finite = finite && std::isfinite(x);
  if (static_cast<bool>(encoded) != finite) std::abort();
  simdjson::dom::object obj;
  if (!encoded) return obj;
  const std::string& text = encoded.value();
  if (oneLine && text.find_first_of("\n\r") != std::string::npos) std::abort();
  if (parser.parse(text).get(obj) != simdjson::SUCCESS) std::abort();
  return obj;
}

void checkRecords(std::string_view in) {
  Fields f(in);
  simdjson::dom::parser parser;

  Row r;
  r.Key.RunAt = f.text();
  r.Key.Host = f.text();
  r.Key.Provider = f.text();
  r.Key.InstID = f.text();
  r.Key.Interval = f.text();
  r.Key.Strategy = f.text();
  r.Key.Threshold = f.number();
  r.Candles = f.integer();
  r.Metrics = {f.integer(), f.integer(), f.integer(), f.number(),
               f.number(),  f.number(),  f.number(),  f.number()};
  r.Error = f.text();
  const Metrics& m = r.Metrics;
  const Result<std::string> row = encodeRow(r);
  if (simdjson::dom::object obj = parsed(
          parser, row,
          {r.Key.Threshold, m.WinRate, m.GrossRealizedROI, m.CostROI, m.RealizedROI, m.MaxDrawdown},
          true);
      row) {
    Members got(obj);
    got.text("run_at", r.Key.RunAt);
    got.text("host", r.Key.Host);
    got.text("provider", r.Key.Provider);
    got.text("inst_id", r.Key.InstID);
    got.text("interval", r.Key.Interval);
    got.text("strategy", r.Key.Strategy);
    got.number("threshold", r.Key.Threshold);
    got.integer("candles", r.Candles);
    checkMetrics(got.object("metrics"), r.Metrics);
    got.textUnlessEmpty("error", r.Error);
    got.end();
  }

  // A trade line: a key and a trade, read in the order of their members.
  SeriesKey k;
  Trade t;
  k.RunAt = f.text();
  k.Host = f.text();
  k.Provider = f.text();
  k.InstID = f.text();
  k.Interval = f.text();
  k.Strategy = f.text();
  k.Threshold = f.number();
  t.Side = sideCatalogue[f.byte() % sideCatalogue.size()].Id;
  t.EntryTime = f.integer();
  t.ExitTime = f.integer();
  t.EntryIndex = f.integer();
  t.ExitIndex = f.integer();
  t.HoldBars = f.integer();
  t.EntryPrice = f.number();
  t.ExitPrice = f.number();
  t.EntryRSI = f.number();
  t.EntryHist = f.number();
  t.EntrySlope = f.number();
  t.Confidence = f.number();
  t.MFE = f.number();
  t.MAE = f.number();
  t.GrossRealizedROI = f.number();
  t.CostROI = f.number();
  t.RealizedROI = f.number();
  t.TPHits = f.integer();
  t.ExitReason = exitReasonCatalogue[f.byte() % exitReasonCatalogue.size()].Id;
  const Result<std::string> trade = encodeTrade(k, t);
  if (simdjson::dom::object obj =
          parsed(parser, trade,
                 {k.Threshold, t.EntryPrice, t.ExitPrice, t.EntryRSI, t.EntryHist, t.EntrySlope,
                  t.Confidence, t.MFE, t.MAE, t.GrossRealizedROI, t.CostROI, t.RealizedROI},
                 true);
      trade) {
    Members got(obj);
    got.text("run_at", k.RunAt);
    got.text("host", k.Host);
    got.text("provider", k.Provider);
    got.text("inst_id", k.InstID);
    got.text("interval", k.Interval);
    got.text("strategy", k.Strategy);
    got.number("threshold", k.Threshold);
    got.text("side", sideText(t.Side));
    got.integer("entry_time", t.EntryTime);
    got.integer("exit_time", t.ExitTime);
    got.integer("entry_index", t.EntryIndex);
    got.integer("exit_index", t.ExitIndex);
    got.integer("hold_bars", t.HoldBars);
    got.number("entry_price", t.EntryPrice);
    got.number("exit_price", t.ExitPrice);
    got.number("entry_rsi", t.EntryRSI);
    got.number("entry_hist", t.EntryHist);
    got.number("entry_hist_slope", t.EntrySlope);
    got.number("confidence", t.Confidence);
    got.number("mfe_roi_pct", t.MFE);
    got.number("mae_roi_pct", t.MAE);
    got.numberUnlessZero("gross_realized_roi_pct", t.GrossRealizedROI);
    got.numberUnlessZero("cost_roi_pct", t.CostROI);
    got.number("realized_roi_pct", t.RealizedROI);
    got.integer("tp_hits", t.TPHits);
    got.text("exit_reason", exitReasonSpec(t.ExitReason).Text);
    got.end();
  }

  Summary s;
  s.RunAt = f.text();
  s.Host = f.text();
  s.CandleMode = f.text();
  s.HistoryDays = f.integer();
  s.PageLimit = f.integer();
  s.MaxPages = f.integer();
  s.MinCandles = f.integer();
  s.Shard = f.integer();
  s.Shards = f.integer();
  s.Symbols = f.integer();
  s.Combos = f.integer();
  s.Failed = f.integer();
  s.Trades = f.integer();
  s.Wins = f.integer();
  s.Losses = f.integer();
  s.FeeBps = f.number();
  s.SlippageBps = f.number();
  s.GrossRealizedROI = f.number();
  s.CostROI = f.number();
  s.RealizedROI = f.number();
  s.Output = f.text();
  const Result<std::string> summary = encodeSummaryIndented(s);
  if (simdjson::dom::object obj =
          parsed(parser, summary,
                 {s.FeeBps, s.SlippageBps, s.GrossRealizedROI, s.CostROI, s.RealizedROI}, false);
      summary) {
    // Indented: one member a line, two spaces in, the braces alone on the first and last.
    const std::string& text = summary.value();
    if (!text.starts_with("{\n  \"") || !text.ends_with("\n}")) std::abort();
    Members got(obj);
    got.text("run_at", s.RunAt);
    got.text("host", s.Host);
    got.text("candle_mode", s.CandleMode);
    got.integerUnlessZero("history_days", s.HistoryDays);
    got.integer("page_limit", s.PageLimit);
    got.integerUnlessZero("max_pages", s.MaxPages);
    got.integer("min_candles", s.MinCandles);
    got.integer("shard", s.Shard);
    got.integer("shards", s.Shards);
    got.integer("symbols", s.Symbols);
    got.integer("combos", s.Combos);
    got.integer("failed", s.Failed);
    got.integer("trades", s.Trades);
    got.integer("wins", s.Wins);
    got.integer("losses", s.Losses);
    got.numberUnlessZero("fee_bps", s.FeeBps);
    got.numberUnlessZero("slippage_bps", s.SlippageBps);
    got.numberUnlessZero("gross_realized_roi_pct", s.GrossRealizedROI);
    got.numberUnlessZero("cost_roi_pct", s.CostROI);
    got.number("realized_roi_pct", s.RealizedROI);
    got.text("output", s.Output);
    got.end();
  }
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q;
  appendText(q, in);
  if (!validUTF8(q) || q.find_first_of("<>&\n\r") != std::string::npos ||
      q.find("\u2028") != std::string::npos || q.find("\u2029") != std::string::npos) {
    std::abort();
  }
  for (const char c : q) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (validUTF8(in) && unescape(q) != in) std::abort();

  if (size >= sizeof(double)) {
    double x;
    std::memcpy(&x, data, sizeof x);
    Result<std::string> s = encodeNumber(x);
    if (static_cast<bool>(s) != std::isfinite(x)) std::abort();
    if (s) {
      const double back = std::strtod(s.value().c_str(), nullptr);
      if (back != x || std::signbit(back) != std::signbit(x)) std::abort();
    }
  }
  checkRecords(in);
  return 0;
}
