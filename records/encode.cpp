// records/encode.cpp: the byte-exact JSON encoding of the output records. Everything appends
// into one string per record; a non-finite number fails the whole record.
#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "records/records.h"

namespace vantrel {
namespace {

// The name of a value that JSON cannot hold, for the error text.
const char* nonFiniteName(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// Appends a finite x by the record number rules: shortest round-trip digits, positional from
// 1e-6 (the double nearest it) up to below 1e21, exponent form otherwise. The text is laid out
// on the stack and appended once.
void appendFinite(std::string& out, double x) {
  if (x == 0) {
    out.append(std::signbit(x) ? "-0" : "0");
    return;
  }
  // Scientific shortest form: [-]d[.ddd]e(+|-)dd[d]. It already has the digits and exponent.
  char sci[32];
  const char* const sciEnd =
      std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  char text[48];  // the longest layout, "-0.00000" and 17 digits, needs 25
  char* q = text;
  if (*p == '-') *q++ = *p++;
  char digits[20];
  std::size_t n = 0;
  const char* const mantissa = p;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  const char* const mantissaEnd = p;
  const bool negativeExp = p[1] == '-';
  p += 2;
  while (p != sciEnd - 1 && *p == '0') ++p;  // exponents come as at least two digits
  int exp = 0;
  for (const char* e = p; e != sciEnd; ++e) exp = exp * 10 + (*e - '0');

  const double ax = std::fabs(x);
  if (ax >= 1e-6 && ax < 1e21) {
    if (negativeExp) {
      *q++ = '0';
      *q++ = '.';
      q = std::fill_n(q, exp - 1, '0');
      q = std::copy_n(digits, n, q);
    } else {
      const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
      if (n <= intDigits) {
        q = std::copy_n(digits, n, q);
        q = std::fill_n(q, intDigits - n, '0');
      } else {
        q = std::copy_n(digits, intDigits, q);
        *q++ = '.';
        q = std::copy_n(digits + intDigits, n - intDigits, q);
      }
    }
  } else {
    q = std::copy(mantissa, mantissaEnd, q);
    *q++ = 'e';
    *q++ = negativeExp ? '-' : '+';
    q = std::copy(p, sciEnd, q);
  }
  out.append(text, static_cast<std::size_t>(q - text));
}

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// For each ASCII byte: 0 when it is written as itself, otherwise the letter of its short
// escape, or 'u' for \u00xx.
constexpr std::array<char, 128> asciiEscapes = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  // Kept out of the text so that it can sit inside HTML unharmed.
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// Builds one JSON object member by member. The first non-finite number is remembered and fails
// the record when it is finished; whatever was appended by then is thrown away with it.
class ObjectEncoder {
 public:
  // Separators: compact lines use none of the white space the indented summary needs.
  struct Layout {
    std::string_view Open, Comma, Colon, Close;
  };
  static constexpr Layout compact{"{", ",", ":", "}"};
  static constexpr Layout indented{"{\n  ", ",\n  ", ": ", "\n}"};

  ObjectEncoder(std::string& out, const Layout& layout) : out_(out), layout_(layout) {
    out_ += layout_.Open;
  }

  void text(std::string_view key, std::string_view v) {
    this->key(key);
    appendText(out_, v);
  }
  void textUnlessEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) text(key, v);
  }
  void integer(std::string_view key, int64_t v) {
    this->key(key);
    appendInteger(out_, v);
  }
  void boolean(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
  }
  void texts(std::string_view key, const std::vector<std::string>& vs) {
    list(key, vs, [&](const std::string& v) { appendText(out_, v); });
  }
  void numbers(std::string_view key, const std::vector<double>& vs) {
    list(key, vs, [&](double v) { finite(key, v); });
  }
  void integerUnlessZero(std::string_view key, int64_t v) {
    if (v != 0) integer(key, v);
  }
  void number(std::string_view key, double v) {
    this->key(key);
    finite(key, v);
  }
  // For a record written whatever its values: a number that is not finite goes as null, its
  // name beside it as key_text ("NaN", "+Inf", "-Inf").
  void numberOrNull(std::string_view key, double v) {
    if (std::isfinite(v)) return number(key, v);
    this->key(key);
    out_ += "null";
    text(std::string(key) + "_text", nonFiniteName(v));
  }
  // -0 compares equal to 0 and is left out too; NaN does not, and so fails the record.
  void numberUnlessZero(std::string_view key, double v) {
    if (v != 0) number(key, v);
  }
  void metrics(std::string_view key, const Metrics& m) {
    this->key(key);
    ObjectEncoder inner(out_, compact);
    inner.integer("trades", m.Trades);
    inner.integer("wins", m.Wins);
    inner.integer("losses", m.Losses);
    inner.number("win_rate", m.WinRate);
    inner.numberUnlessZero("gross_realized_roi_pct", m.GrossRealizedROI);
    inner.numberUnlessZero("cost_roi_pct", m.CostROI);
    inner.numberUnlessZero("funding_roi_pct", m.FundingROI);
    inner.number("realized_roi_pct", m.RealizedROI);
    inner.number("max_drawdown_pct", m.MaxDrawdown);
    inner.close();
    if (!bad_ && inner.bad_) {
      bad_ = true;
      badKey_ = inner.badKey_;
      badValue_ = inner.badValue_;
      badPrefix_ = "metrics.";
    }
  }

  void close() { out_ += layout_.Close; }

  // The finished object, or an Error naming the first member that could not be encoded.
  Result<std::string> finish() {
    if (bad_) {
      return errorf("unsupported number in %s%.*s: %s", badPrefix_,
                    static_cast<int>(badKey_.size()), badKey_.data(), nonFiniteName(badValue_));
    }
    return std::move(out_);
  }

 private:
  // Separator, quoted key and colon go out in one append; keys are short plain ASCII.
  void key(std::string_view k) {
    char buf[64];
    assert(k.size() <= sizeof buf - 8);
    char* q = buf;
    if (!first_) q = std::copy(layout_.Comma.begin(), layout_.Comma.end(), q);
    first_ = false;
    *q++ = '"';
    q = std::copy(k.begin(), k.end(), q);
    *q++ = '"';
    q = std::copy(layout_.Colon.begin(), layout_.Colon.end(), q);
    out_.append(buf, static_cast<std::size_t>(q - buf));
  }
  template <class T, class Put>
  void list(std::string_view key, const std::vector<T>& vs, Put put) {
    this->key(key);
    out_ += '[';
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i > 0) out_ += ',';
      put(vs[i]);
    }
    out_ += ']';
  }
  void finite(std::string_view key, double v) {
    if (std::isfinite(v)) {
      appendFinite(out_, v);
    } else if (!bad_) {
      bad_ = true;
      badKey_ = key;
      badValue_ = v;
    }
  }

  std::string& out_;
  const Layout& layout_;
  bool first_ = true;
  bool bad_ = false;
  std::string_view badKey_;
  const char* badPrefix_ = "";
  double badValue_ = 0;
};

// The members every result row and trade line begin with.
void appendKey(ObjectEncoder& o, const SeriesKey& k) {
  o.text("run_at", k.RunAt);
  o.text("host", k.Host);
  o.text("provider", k.Provider);
  o.text("inst_id", k.InstID);
  o.text("interval", k.Interval);
  o.text("strategy", k.Strategy);
  o.number("threshold", k.Threshold);
}

size_t keyTextSize(const SeriesKey& k) {
  return k.RunAt.size() + k.Host.size() + k.Provider.size() + k.InstID.size() + k.Interval.size() +
         k.Strategy.size();
}

// Room for the fixed members plus the texts, so that a plain record never reallocates.
std::size_t capacityFor(std::size_t fixed, std::initializer_list<std::string_view> texts) {
  std::size_t n = fixed;
  for (std::string_view t : texts) n += t.size();
  return n;
}

}  // namespace

Result<std::string> encodeNumber(double x) {
  if (!std::isfinite(x)) return errorf("unsupported number: %s", nonFiniteName(x));
  std::string out;
  appendFinite(out, x);
  return out;
}

void appendText(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  std::size_t plainStart = 0;  // the run of bytes written as themselves, appended in one go
  const auto flush = [&] { out.append(s.data() + plainStart, i - plainStart); };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char esc = asciiEscapes[b];
      if (esc == 0) {
        ++i;
        continue;
      }
      flush();
      if (esc == 'u') {
        const char u[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
        out.append(u, sizeof u);
      } else {
        const char e[] = {'\\', esc};
        out.append(e, sizeof e);
      }
      plainStart = ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      plainStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers of JSON.
    if (len == 3 && b == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      plainStart = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

Result<std::string> encodeRow(const Row& r) {
  std::string out;
  out.reserve(capacityFor(320 + keyTextSize(r.Key), {r.Error}));
  ObjectEncoder o(out, ObjectEncoder::compact);
  appendKey(o, r.Key);
  o.integer("candles", r.Candles);
  o.metrics("metrics", r.Metrics);
  o.textUnlessEmpty("error", r.Error);
  o.close();
  return o.finish();
}

Result<std::string> encodeTrade(const SeriesKey& key, const Trade& t) {
  std::string out;
  const std::string_view side = sideText(t.Side);
  const std::string_view reason = exitReasonSpec(t.ExitReason).Text;
  out.reserve(capacityFor(640 + keyTextSize(key), {side, reason}));
  ObjectEncoder o(out, ObjectEncoder::compact);
  appendKey(o, key);
  o.text("side", side);
  o.integer("entry_time", t.EntryTime);
  o.integer("exit_time", t.ExitTime);
  o.integer("entry_index", t.EntryIndex);
  o.integer("exit_index", t.ExitIndex);
  o.integer("hold_bars", t.HoldBars);
  o.number("entry_price", t.EntryPrice);
  o.number("exit_price", t.ExitPrice);
  o.number("entry_rsi", t.EntryRSI);
  o.number("entry_hist", t.EntryHist);
  o.number("entry_hist_slope", t.EntrySlope);
  o.number("confidence", t.Confidence);
  o.number("mfe_roi_pct", t.MFE);
  o.number("mae_roi_pct", t.MAE);
  o.numberUnlessZero("gross_realized_roi_pct", t.GrossRealizedROI);
  o.numberUnlessZero("cost_roi_pct", t.CostROI);
  o.numberUnlessZero("funding_roi_pct", t.FundingROI);
  o.number("realized_roi_pct", t.RealizedROI);
  o.integer("tp_hits", t.TPHits);
  o.text("exit_reason", reason);
  o.close();
  return o.finish();
}

Result<std::string> encodeSummaryIndented(const Summary& s) {
  std::string out;
  out.reserve(capacityFor(640, {s.RunAt, s.Host, s.CandleMode, s.Output}));
  ObjectEncoder o(out, ObjectEncoder::indented);
  o.text("run_at", s.RunAt);
  o.text("host", s.Host);
  o.text("candle_mode", s.CandleMode);
  o.integerUnlessZero("history_days", s.HistoryDays);
  o.integer("page_limit", s.PageLimit);
  o.integerUnlessZero("max_pages", s.MaxPages);
  o.integer("min_candles", s.MinCandles);
  o.integer("shard", s.Shard);
  o.integer("shards", s.Shards);
  o.integer("symbols", s.Symbols);
  o.integer("combos", s.Combos);
  o.integer("failed", s.Failed);
  o.integer("trades", s.Trades);
  o.integer("wins", s.Wins);
  o.integer("losses", s.Losses);
  o.numberUnlessZero("fee_bps", s.FeeBps);
  o.numberUnlessZero("slippage_bps", s.SlippageBps);
  o.numberUnlessZero("gross_realized_roi_pct", s.GrossRealizedROI);
  o.numberUnlessZero("cost_roi_pct", s.CostROI);
  o.numberUnlessZero("funding_roi_pct", s.FundingROI);
  o.number("realized_roi_pct", s.RealizedROI);
  o.text("output", s.Output);
  o.textUnlessEmpty("from", s.From);
  o.textUnlessEmpty("to", s.To);
  if (s.Interrupted) o.boolean("interrupted", true);
  if (s.OutputStoppedAt) o.integer("output_stopped_at", *s.OutputStoppedAt);
  if (s.TradesOutputStoppedAt) o.integer("trades_output_stopped_at", *s.TradesOutputStoppedAt);
  o.close();
  return o.finish();
}

Result<std::string> encodeManifest(const Manifest& m) {
  std::string out;
  out.reserve(capacityFor(640, {m.RunAt, m.Host, m.Output, m.TradesOutput, m.Store}));
  ObjectEncoder o(out, ObjectEncoder::compact);
  o.text("run_id", m.RunID);
  o.text("run_at", m.RunAt);
  o.text("host", m.Host);
  o.text("state", m.State);
  o.text("output", m.Output);
  o.textUnlessEmpty("trades_output", m.TradesOutput);
  o.text("candle_mode", m.CandleMode);
  o.integer("history_days", m.HistoryDays);
  o.integer("page_limit", m.PageLimit);
  o.integer("max_pages", m.MaxPages);
  o.integer("min_candles", m.MinCandles);
  o.textUnlessEmpty("from", m.From);
  o.textUnlessEmpty("to", m.To);
  o.numberOrNull("fee_bps", m.FeeBps);
  o.numberOrNull("slippage_bps", m.SlippageBps);
  o.texts("intervals", m.Intervals);
  o.texts("strategies", m.Strategies);
  if (!m.Thresholds.empty()) o.numbers("thresholds", m.Thresholds);
  o.boolean("offline", m.Offline);
  o.textUnlessEmpty("store", m.Store);
  o.integer("shard", m.Shard);
  o.integer("shards", m.Shards);
  o.integer("symbols", m.Symbols);
  o.integer("combos", m.Combos);
  o.integer("failed", m.Failed);
  o.integer("trades", m.Trades);
  o.text("version", m.Version);
  o.text("commit", m.Commit);
  // Only a run whose file stopped taking lines has these, as its last members.
  if (m.OutputStoppedAt) o.integer("output_stopped_at", *m.OutputStoppedAt);
  if (m.TradesOutputStoppedAt) o.integer("trades_output_stopped_at", *m.TradesOutputStoppedAt);
  o.close();
  return o.finish();
}

}  // namespace vantrel
