// Output files from many machines, read back by the report: no input may crash the decoder or
// read past its bytes. A record it accepts must encode and then decode to the same record (the
// second encoding equals the first), and the line-by-line decoder must read a line as the
// one-record functions do. The first byte picks the record; the rest is its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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
  if (kind.value() == RecordKind::Row) {
    require(static_cast<bool>(row));
    const Result<std::string> a = encodeRow(r), b = encodeRow(row.value());
    require(static_cast<bool>(a) == static_cast<bool>(b) && (!a || a.value() == b.value()));
  } else {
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
      if (s) {
        stable(encodeSummaryIndented(s.value()), decodeSummary,
               [](const Summary& x) { return encodeSummaryIndented(x); });
      }
      break;
    }
    default: {
      Result<Manifest> m = decodeManifest(text);
      if (m) {
        stable(encodeManifest(m.value()), decodeManifest,
               [](const Manifest& x) { return encodeManifest(x); });
      }
      break;
    }
  }
  return 0;
}
