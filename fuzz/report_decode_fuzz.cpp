// Output files from many machines, read back by the report: no input may crash the decoder or
// read past its bytes. A record it accepts must hold every member its field table lists as
// simdjson's DOM reader reads the text, must encode and then decode to the same record (the
// second encoding equals the first), and the line-by-line decoder must read a line as the
// one-record functions do. The first byte picks the record; the rest is its text.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/target.h"
#include "records/records.h"
#include "report/decode.h"

namespace vantrel {
namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// decode(encode(x)) encodes as x did.
template <class Decode, class Encode>
void stable(const Result<std::string>& first, Decode decode, Encode encode) {
  if (!first) return;
  auto again = decode(first.value());
  require(static_cast<bool>(again));
  const Result<std::string> second = encode(again.value());
  require(second && second.value() == first.value());
}

// The last member under key, as simdjson's DOM reader sees it.
bool lastMember(simdjson::dom::object obj, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (const simdjson::dom::key_value_pair kv : obj) {
    if (kv.key == key) {
      out = kv.value;
      found = true;
    }
  }
  return found;
}

// e as a T; the decoder took the member, so it must be one.
template <class T>
T as(simdjson::dom::element e) {
  T v{};
  require(e.get(v) == simdjson::SUCCESS);
  return v;
}

// The DOM reader takes "-0" for the integer 0, so the sign of zero counts only for a number
// written with a fraction or an exponent.
bool sameNumber(simdjson::dom::element e, double got) {
  if (e.is_null()) return std::isnan(got);
  const double want = as<double>(e);
  if (e.type() != simdjson::dom::element_type::DOUBLE) return want == got;
  return want == got && std::signbit(want) == std::signbit(got);
}

// Every member the table lists that obj holds (the last, where a key comes twice) was read into
// rec as another JSON reader reads it; a side or an exit reason into its text.
template <class R, std::size_t N>
void sameAsDOM(const Field<R> (&table)[N], simdjson::dom::object obj, const R& rec,
               const TradeTexts* texts = nullptr) {
  for (const Field<R>& f : table) {
    simdjson::dom::element e;
    if (!lastMember(obj, f.Key, e)) continue;
    switch (f.Type) {
      case FieldType::Text:
        require(as<std::string_view>(e) == rec.*f.TextOf);
        break;
      case FieldType::Integer:
        require(as<int64_t>(e) == rec.*f.IntegerOf);
        break;
      case FieldType::Number:
        require(sameNumber(e, rec.*f.NumberOf));
        break;
      case FieldType::Boolean:
        require(as<bool>(e) == rec.*f.BooleanOf);
        break;
      case FieldType::Texts: {
        const std::vector<std::string>& got = rec.*f.TextsOf;
        std::size_t i = 0;
        const auto items = as<simdjson::dom::array>(e);
        for (const simdjson::dom::element item : items) {
          require(i < got.size() && as<std::string_view>(item) == got[i++]);
        }
        require(i == got.size());
        break;
      }
      case FieldType::Numbers: {
        const std::vector<double>& got = rec.*f.NumbersOf;
        std::size_t i = 0;
        for (const simdjson::dom::element item : as<simdjson::dom::array>(e)) {
          require(i < got.size() && sameNumber(item, got[i++]));
        }
        require(i == got.size());
        break;
      }
      case FieldType::OptionalInteger:
        require((rec.*f.OptionalOf).has_value() && as<int64_t>(e) == *(rec.*f.OptionalOf));
        break;
      case FieldType::Metrics:
        sameAsDOM(metricsFields, as<simdjson::dom::object>(e), rec.*f.MetricsOf);
        break;
      case FieldType::Side:
        require(texts != nullptr && as<std::string_view>(e) == texts->Side);
        break;
      case FieldType::ExitReason:
        require(texts != nullptr && as<std::string_view>(e) == texts->ExitReason);
        break;
    }
  }
}

// The object another JSON reader makes of text, if it reads it at all (it also parses members
// the decoder skips, and so refuses some texts the decoder takes).
bool domObject(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::object& out) {
  return parser.parse(text.data(), text.size()).get(out) == simdjson::SUCCESS;
}

void rowLine(std::string_view text) {
  const auto encRow = [](const Row& r) { return encodeRow(r); };
  const auto encTrade = [](const KeyedTrade& t) { return encodeTrade(t.Key, t.Trade); };
  Result<Row> row = decodeRow(text);
  if (row) stable(encodeRow(row.value()), decodeRow, encRow);
  Result<KeyedTrade> trade = decodeTrade(text);
  if (trade) stable(encTrade(trade.value()), decodeTrade, encTrade);

  RecordDecoder lines;
  Row r;
  Trade t;
  TradeTexts texts;
  Result<RecordKind> kind = lines.decode(text, text.size(), r, t, texts);
  if (!kind) return;
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  const bool dom = domObject(parser, text, obj);
  if (kind.value() == RecordKind::Row) {
    if (dom) {
      sameAsDOM(seriesKeyFields, obj, r.Key);
      sameAsDOM(rowFields, obj, r);
    }
    require(static_cast<bool>(row));
    const Result<std::string> a = encodeRow(r), b = encodeRow(row.value());
    require(static_cast<bool>(a) == static_cast<bool>(b) && (!a || a.value() == b.value()));
  } else {
    if (dom) {
      sameAsDOM(seriesKeyFields, obj, r.Key);
      sameAsDOM(tradeFields, obj, t, &texts);
    }
    require(static_cast<bool>(trade));
    const Result<std::string> a = encodeTrade(r.Key, t);
    const Result<std::string> b = encodeTrade(trade.value().Key, trade.value().Trade);
    require(static_cast<bool>(a) == static_cast<bool>(b) && (!a || a.value() == b.value()));
  }
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  if (size == 0) return 0;
  // An exact copy, so that a read past the text is a read past the allocation.
  const std::size_t n = size - 1;
  const std::unique_ptr<char[]> bytes(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(bytes.get(), data + 1, n);
  const std::string_view text(bytes.get(), n);
  switch (data[0] % 3) {
    case 0:
      rowLine(text);
      break;
    case 1: {
      Result<Summary> s = decodeSummary(text);
      simdjson::dom::parser parser;
      simdjson::dom::object obj;
      if (s && domObject(parser, text, obj)) sameAsDOM(summaryFields, obj, s.value());
      if (s) {
        stable(encodeSummaryIndented(s.value()), decodeSummary,
               [](const Summary& x) { return encodeSummaryIndented(x); });
      }
      break;
    }
    default: {
      Result<Manifest> m = decodeManifest(text);
      simdjson::dom::parser parser;
      simdjson::dom::object obj;
      if (m && domObject(parser, text, obj)) sameAsDOM(manifestFields, obj, m.value());
      if (m) {
        stable(encodeManifest(m.value()), decodeManifest,
               [](const Manifest& x) { return encodeManifest(x); });
      }
      break;
    }
  }
  return 0;
}
