// records/encode.cpp: the byte-exact JSON encoding of the output records, member by member from
// their field tables. Everything appends into one string per record; a non-finite number fails
// the whole record unless its rule writes it as null.
#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "records/records.h"

namespace vantrel {
namespace {

// Each table's rules fit its members' types and its keys differ, or the build fails.
template <class R, std::size_t N>
constexpr bool rulesFit(const Field<R> (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    const Field<R>& f = table[i];
    const FieldType t = f.Type;
    const bool countable =
        t == FieldType::Integer || t == FieldType::Number || t == FieldType::Boolean;
    if ((f.Presence == Presence::Optional) != (t == FieldType::OptionalInteger)) return false;
    if (f.Presence == Presence::UnlessZero && !countable) return false;
    if (f.Presence == Presence::UnlessEmpty && t != FieldType::Text && t != FieldType::Texts &&
        t != FieldType::Numbers) {
      return false;
    }
    if (f.NonFinite != NonFinite::Fails && t != FieldType::Number) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].Key == f.Key) return false;
    }
  }
  return true;
}
static_assert(rulesFit(seriesKeyFields) && rulesFit(rowFields) && rulesFit(metricsFields) &&
              rulesFit(tradeFields) && rulesFit(summaryFields) && rulesFit(manifestFields));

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

  // The members of r that its table says are written, in the table's order.
  template <const auto& table, class R>
  void fields(const R& r) {
    fieldsAt<table>(r, std::make_index_sequence<std::size(table)>{});
  }

  void close() { out_ += layout_.Close; }

  // The finished object, or an Error naming the first member that could not be encoded.
  Result<std::string> finish() {
    if (bad_) {
      return errorf("unsupported number in %.*s%s%.*s: %s", static_cast<int>(badOuter_.size()),
                    badOuter_.data(), badOuter_.empty() ? "" : ".",
                    static_cast<int>(badKey_.size()), badKey_.data(), nonFiniteName(badValue_));
    }
    return std::move(out_);
  }

 private:
  // One call per entry, so that each entry's type and rule are constants where it is encoded.
  template <const auto& table, class R, std::size_t... I>
  void fieldsAt(const R& r, std::index_sequence<I...>) {
    (field(table[I], r), ...);
  }

  template <class R>
  [[gnu::always_inline]] void field(const Field<R>& f, const R& r) {
    const bool unlessZero = f.Presence == Presence::UnlessZero;
    const bool unlessEmpty = f.Presence == Presence::UnlessEmpty;
    switch (f.Type) {
      case FieldType::Text: {
        const std::string& v = r.*f.TextOf;
        if (unlessEmpty && v.empty()) return;
        key(f.Key);
        return appendText(out_, v);
      }
      case FieldType::Integer: {
        const int64_t v = r.*f.IntegerOf;
        if (unlessZero && v == 0) return;
        return integer(f.Key, v);
      }
      case FieldType::Number: {
        // -0 compares equal to 0 and is left out too; NaN does not, and so reaches its rule.
        const double v = r.*f.NumberOf;
        if (unlessZero && v == 0) return;
        if (f.NonFinite == NonFinite::NullNamed && !std::isfinite(v)) return null(f.Key, v);
        return number(f.Key, v);
      }
      case FieldType::Boolean: {
        const bool v = r.*f.BooleanOf;
        if (unlessZero && !v) return;
        key(f.Key);
        out_ += v ? "true" : "false";
        return;
      }
      case FieldType::Texts: {
        const std::vector<std::string>& vs = r.*f.TextsOf;
        if (unlessEmpty && vs.empty()) return;
        return texts(f.Key, vs);
      }
      case FieldType::Numbers: {
        const std::vector<double>& vs = r.*f.NumbersOf;
        if (unlessEmpty && vs.empty()) return;
        return numbers(f.Key, vs);
      }
      case FieldType::OptionalInteger: {
        const std::optional<int64_t>& v = r.*f.OptionalOf;
        if (v) integer(f.Key, *v);
        return;
      }
      case FieldType::Metrics:
        return object<metricsFields>(f.Key, r.*f.MetricsOf);
      case FieldType::Side:
        key(f.Key);
        return appendText(out_, sideText(r.*f.SideOf));
      case FieldType::ExitReason:
        key(f.Key);
        return appendText(out_, exitReasonSpec(r.*f.ExitReasonOf).Text);
    }
  }

  void integer(std::string_view k, int64_t v) {
    key(k);
    appendInteger(out_, v);
  }
  void number(std::string_view k, double v) {
    key(k);
    finite(k, v);
  }
  // A number that is not finite, for a record written whatever its values: null, and its name
  // beside it.
  void null(std::string_view k, double v) {
    key(k);
    out_ += "null";
    key(k, "_text");
    appendText(out_, nonFiniteName(v));
  }
  void texts(std::string_view k, const std::vector<std::string>& vs) {
    list(k, vs, [&](const std::string& v) { appendText(out_, v); });
  }
  // A number in the list that is not finite fails the record as a lone one would.
  void numbers(std::string_view k, const std::vector<double>& vs) {
    list(k, vs, [&](double v) { finite(k, v); });
  }
  // A member holding an object; a number in it that fails names both keys.
  template <const auto& table, class R>
  void object(std::string_view k, const R& r) {
    key(k);
    ObjectEncoder inner(out_, compact);
    inner.fields<table>(r);
    inner.close();
    if (!bad_ && inner.bad_) {
      bad_ = true;
      badKey_ = inner.badKey_;
      badValue_ = inner.badValue_;
      badOuter_ = k;
    }
  }

  // Separator, quoted key and colon go out in one append; keys are short plain ASCII.
  void key(std::string_view k, std::string_view suffix = {}) {
    char buf[64];
    assert(k.size() + suffix.size() <= sizeof buf - 8);
    char* q = buf;
    if (!first_) q = std::copy(layout_.Comma.begin(), layout_.Comma.end(), q);
    first_ = false;
    *q++ = '"';
    q = std::copy(k.begin(), k.end(), q);
    q = std::copy(suffix.begin(), suffix.end(), q);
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
  // v, or, when it is not finite, the record's failure under key (the first one counts).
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
  std::string_view badOuter_;  // the member whose object holds badKey_, if any
  double badValue_ = 0;
};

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
  o.fields<seriesKeyFields>(r.Key);
  o.fields<rowFields>(r);
  o.close();
  return o.finish();
}

Result<std::string> encodeTrade(const SeriesKey& key, const Trade& t) {
  std::string out;
  const std::string_view side = sideText(t.Side);
  const std::string_view reason = exitReasonSpec(t.ExitReason).Text;
  out.reserve(capacityFor(640 + keyTextSize(key), {side, reason}));
  ObjectEncoder o(out, ObjectEncoder::compact);
  o.fields<seriesKeyFields>(key);
  o.fields<tradeFields>(t);
  o.close();
  return o.finish();
}

Result<std::string> encodeSummaryIndented(const Summary& s) {
  std::string out;
  out.reserve(capacityFor(640, {s.RunAt, s.Host, s.CandleMode, s.Output}));
  ObjectEncoder o(out, ObjectEncoder::indented);
  o.fields<summaryFields>(s);
  o.close();
  return o.finish();
}

Result<std::string> encodeManifest(const Manifest& m) {
  std::string out;
  out.reserve(capacityFor(640, {m.RunAt, m.Host, m.Output, m.TradesOutput, m.Store}));
  ObjectEncoder o(out, ObjectEncoder::compact);
  o.fields<manifestFields>(m);
  o.close();
  return o.finish();
}

}  // namespace vantrel
