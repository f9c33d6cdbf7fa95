// Text escaping and number layout on arbitrary input: escaped text must be valid UTF-8 with
// nothing a line reader or an HTML page could trip on, valid input must come back unchanged
// once unescaped, and every finite double must read back to itself. Whole records built from
// the input, member by member from the records' field tables, must encode to one line of JSON
// that a JSON reader reads back to the same values, invalid UTF-8 replaced, members in their
// order and left out as their rules say; a record with a NaN or an infinity must not encode at
// all, unless its rule writes it as null (the manifest's costs).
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

// Sets every member the table lists from the input, in the table's order.
template <class R, std::size_t N>
void fill(Fields& in, const Field<R> (&table)[N], R& rec) {
  for (const Field<R>& f : table) {
    switch (f.Type) {
      case FieldType::Text:
        rec.*f.TextOf = in.text();
        break;
      case FieldType::Integer:
        rec.*f.IntegerOf = in.integer();
        break;
      case FieldType::Number:
        rec.*f.NumberOf = in.number();
        break;
      case FieldType::Boolean:
        rec.*f.BooleanOf = (in.byte() & 1) != 0;
        break;
      case FieldType::Texts:
        (rec.*f.TextsOf).resize(in.byte() % 4);
        for (std::string& t : rec.*f.TextsOf) t = in.text();
        break;
      case FieldType::Numbers:
        (rec.*f.NumbersOf).resize(in.byte() % 4);
        // Lists hold finite numbers only: the options refuse any other threshold.
        for (double& d : rec.*f.NumbersOf) {
          d = in.number();
          if (!std::isfinite(d)) d = 0;
        }
        break;
      case FieldType::OptionalInteger:
        if ((in.byte() & 1) != 0) rec.*f.OptionalOf = in.integer();
        break;
      case FieldType::Metrics:
        fill(in, metricsFields, rec.*f.MetricsOf);
        break;
      case FieldType::Side:
        rec.*f.SideOf = sideCatalogue[in.byte() % sideCatalogue.size()].Id;
        break;
      case FieldType::ExitReason:
        rec.*f.ExitReasonOf = exitReasonCatalogue[in.byte() % exitReasonCatalogue.size()].Id;
        break;
    }
  }
}

// Whether every number that would fail the record is finite.
template <class R, std::size_t N>
bool encodable(const Field<R> (&table)[N], const R& rec) {
  for (const Field<R>& f : table) {
    if (f.Type == FieldType::Metrics && !encodable(metricsFields, rec.*f.MetricsOf)) return false;
    if (f.Type == FieldType::Number && f.NonFinite == NonFinite::Fails &&
        !std::isfinite(rec.*f.NumberOf)) {
      return false;
    }
    if (f.Type == FieldType::Numbers) {
      for (const double d : rec.*f.NumbersOf) {
        if (!std::isfinite(d)) return false;
      }
    }
  }
  return true;
}

const char* nonFiniteName(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// Walks the members of one encoded object in order, checking each against what was encoded.
class Members {
 public:
  explicit Members(simdjson::dom::object obj) : it_(obj.begin()), end_(obj.end()) {}

  // The members the table says are written, with their values, in its order.
  template <class R, std::size_t N>
  void check(const Field<R> (&table)[N], const R& rec) {
    for (const Field<R>& f : table) {
      const bool unlessZero = f.Presence == Presence::UnlessZero;
      const bool unlessEmpty = f.Presence == Presence::UnlessEmpty;
      switch (f.Type) {
        case FieldType::Text:
          if (!(unlessEmpty && (rec.*f.TextOf).empty())) text(f.Key, rec.*f.TextOf);
          break;
        case FieldType::Integer:
          if (!(unlessZero && rec.*f.IntegerOf == 0)) integer(f.Key, rec.*f.IntegerOf);
          break;
        case FieldType::Number:
          if (!(unlessZero && rec.*f.NumberOf == 0)) number(f, rec.*f.NumberOf);
          break;
        case FieldType::Boolean:
          if (!(unlessZero && !(rec.*f.BooleanOf))) boolean(f.Key, rec.*f.BooleanOf);
          break;
        case FieldType::Texts:
          if (!(unlessEmpty && (rec.*f.TextsOf).empty())) texts(f.Key, rec.*f.TextsOf);
          break;
        case FieldType::Numbers:
          if (!(unlessEmpty && (rec.*f.NumbersOf).empty())) numbers(f.Key, rec.*f.NumbersOf);
          break;
        case FieldType::OptionalInteger:
          if (rec.*f.OptionalOf) integer(f.Key, *(rec.*f.OptionalOf));
          break;
        case FieldType::Metrics: {
          simdjson::dom::object o;
          if (next(f.Key).get(o) != simdjson::SUCCESS) std::abort();
          Members inner(o);
          inner.check(metricsFields, rec.*f.MetricsOf);
          inner.end();
          break;
        }
        case FieldType::Side:
          text(f.Key, sideText(rec.*f.SideOf));
          break;
        case FieldType::ExitReason:
          text(f.Key, exitReasonSpec(rec.*f.ExitReasonOf).Text);
          break;
      }
    }
  }
  void end() const {
    if (!(it_ == end_)) std::abort();
  }

 private:
  void text(std::string_view key, std::string_view want) {
    std::string_view got;
    if (next(key).get(got) != simdjson::SUCCESS || got != replaceInvalid(want)) std::abort();
  }
  void integer(std::string_view key, int64_t want) {
    int64_t got = 0;
    if (next(key).get(got) != simdjson::SUCCESS || got != want) std::abort();
  }
  // A number that is not finite reaches here only in a record that writes it as null.
  template <class R>
  void number(const Field<R>& f, double want) {
    if (!std::isfinite(want)) {
      if (f.NonFinite != NonFinite::NullNamed || !next(f.Key).is_null()) std::abort();
      text(std::string(f.Key) + "_text", nonFiniteName(want));
      return;
    }
    double got = 0;
    if (next(f.Key).get(got) != simdjson::SUCCESS || got != want) std::abort();
  }
  void boolean(std::string_view key, bool want) {
    bool got = false;
    if (next(key).get(got) != simdjson::SUCCESS || got != want) std::abort();
  }
  void texts(std::string_view key, const std::vector<std::string>& want) {
    simdjson::dom::array got;
    if (next(key).get(got) != simdjson::SUCCESS || got.size() != want.size()) std::abort();
    std::size_t i = 0;
    for (simdjson::dom::element e : got) {
      std::string_view t;
      if (e.get(t) != simdjson::SUCCESS || t != replaceInvalid(want[i++])) std::abort();
    }
  }
  void numbers(std::string_view key, const std::vector<double>& want) {
    simdjson::dom::array got;
    if (next(key).get(got) != simdjson::SUCCESS || got.size() != want.size()) std::abort();
    std::size_t i = 0;
    for (simdjson::dom::element e : got) {
      double d = 0;
      if (e.get(d) != simdjson::SUCCESS || d != want[i++]) std::abort();
    }
  }
  simdjson::dom::element next(std::string_view key) {
    if (it_ == end_ || (*it_).key != key) std::abort();
    simdjson::dom::element e = (*it_).value;
    ++it_;
    return e;
  }
  simdjson::dom::object::iterator it_, end_;
};

// Encoded must be present exactly when every number that fails the record is finite; a line
// must be one line.
simdjson::dom::object parsed(simdjson::dom::parser& parser, const Result<std::string>& encoded,
                             bool finite, bool oneLine) {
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
  fill(f, seriesKeyFields, r.Key);
  fill(f, rowFields, r);
  const Result<std::string> row = encodeRow(r);
  if (simdjson::dom::object obj =
          parsed(parser, row, encodable(seriesKeyFields, r.Key) && encodable(rowFields, r), true);
      row) {
    Members got(obj);
    got.check(seriesKeyFields, r.Key);
    got.check(rowFields, r);
    got.end();
  }

  // A trade line: a key and a trade, read in the order of their members.
  SeriesKey k;
  Trade t;
  fill(f, seriesKeyFields, k);
  fill(f, tradeFields, t);
  const Result<std::string> trade = encodeTrade(k, t);
  if (simdjson::dom::object obj =
          parsed(parser, trade, encodable(seriesKeyFields, k) && encodable(tradeFields, t), true);
      trade) {
    Members got(obj);
    got.check(seriesKeyFields, k);
    got.check(tradeFields, t);
    got.end();
  }

  Summary s;
  fill(f, summaryFields, s);
  const Result<std::string> summary = encodeSummaryIndented(s);
  if (simdjson::dom::object obj = parsed(parser, summary, encodable(summaryFields, s), false);
      summary) {
    // Indented: one member a line, two spaces in, the braces alone on the first and last.
    const std::string& text = summary.value();
    if (!text.starts_with("{\n  \"") || !text.ends_with("\n}")) std::abort();
    Members got(obj);
    got.check(summaryFields, s);
    got.end();
  }

  // The manifest is written whatever its numbers.
  Manifest m;
  fill(f, manifestFields, m);
  const Result<std::string> manifest = encodeManifest(m);
  if (simdjson::dom::object obj = parsed(parser, manifest, true, true); manifest) {
    Members got(obj);
    got.check(manifestFields, m);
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
