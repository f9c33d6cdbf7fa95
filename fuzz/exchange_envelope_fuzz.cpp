// Envelope bodies from arbitrary bytes: decoding never crashes, a failed body leaves the record
// as it was, and every failure says "decode body: ".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  DataRowsResp rows{"before", "kept", {{"a", "b"}}};
  const DataRowsResp rowsBefore = rows;
  if (Result<void> got = decodeDataRowsResp(body, rows); !got) {
    if (got.error().Message.rfind("decode body: ", 0) != 0) std::abort();
    if (rows.Code != rowsBefore.Code || rows.Msg != rowsBefore.Msg ||
        rows.Data != rowsBefore.Data) {
      std::abort();
    }
  } else {
    // What decoded feeds the candle rows; they must come out ordered.
    const std::vector<Candle> cs = rowsToCandles(rows.Data);
    for (std::size_t i = 1; i < cs.size(); ++i) {
      if (cs[i - 1].OpenTime > cs[i].OpenTime) std::abort();
    }
  }

  InstrumentResp listing{"before", "kept", {{"A", "live", "USDT", "linear"}}};
  if (Result<void> got = decodeInstrumentResp(body, listing); !got) {
    if (got.error().Message.rfind("decode body: ", 0) != 0) std::abort();
    if (listing.Code != "before" || listing.Data.size() != 1 || listing.Data[0].InstID != "A") {
      std::abort();
    }
  }
  return 0;
}
