// exchange/wire.h: the wire forms of the exchange's requests and answers, kept pure so that they
// are tested without HTTP. Internal to exchange/ and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "exchange/exchange.h"

namespace vantrel {

inline constexpr std::string_view instrumentsPath = "/api/v5/public/instruments?instType=SWAP";
inline constexpr std::string_view recentCandlesPath = "/api/v5/market/candles";
inline constexpr std::string_view historyCandlesPath = "/api/v5/market/history-candles";

// Decode one JSON object into dst, matching members by key and ignoring the others. A member the
// body lacks keeps dst's value; an array present replaces the list whole. A value of the wrong
// type anywhere in a known member fails the whole body, and a failed decode leaves dst as it
// was. Errors read "decode body: ..." and say what was wrong and where.
Result<void> decodeInstrumentResp(std::string_view body, InstrumentResp& dst);
Result<void> decodeDataRowsResp(std::string_view body, DataRowsResp& dst);

struct CandlePageResp {
  std::string Code;
  std::string Msg;
  CandlePage Data;
};

// decodeDataRowsResp followed by rowsToCandles on the data, without keeping the texts: the same
// members, the same errors, the same candles.
Result<void> decodeCandlePageResp(std::string_view body, CandlePageResp& dst);
// parseCandle of a row whose first six texts these are.
ParsedCandle parseCandleTexts(std::span<const std::string_view, 6> texts);
// Orders candles by OpenTime, equal times in their present order.
void sortByOpenTime(std::vector<Candle>& cs);

// The rate class of a request: by its path, before any query; the listing's class (which no
// busier endpoint undercuts) for any other path.
Endpoint endpointOf(std::string_view url);

// s with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX, so that a value cannot add or
// change query parameters.
std::string percentEncode(std::string_view s);

// base + path + "?instId=<inst>&bar=<bar>&limit=<limit>", then "&after=<after>" unless after is
// empty.
std::string candlesURL(std::string_view base, std::string_view path, std::string_view inst,
                       std::string_view bar, int64_t limit, std::string_view after);

}  // namespace vantrel
