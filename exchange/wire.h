// exchange/wire.h: what only exchange/ and its tests use: the request routines with their retry
// rules, and the wire forms of the exchange's answers, kept pure so that they are tested
// without HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "exchange/exchange.h"

namespace vantrel {

struct InstrumentResp {
  std::string Code;
  std::string Msg;
  std::vector<Instrument> Data;
};

// The two request routines, whose failed attempts are retried by different rules.
enum class Routine { Listing, Candles };
// Whether a failed attempt of routine is followed by another, after its pause. The listing's
// envelope code is the caller's to judge, once.
bool retried(Routine routine, ErrorKind kind);

// Fills dst from url with up to three attempts, each under a 35 s deadline; status must be 2xx,
// the envelope's code is left to the caller. Members an answer lacks keep dst's values. Every
// failed attempt is followed by a pause of attempt x 700 ms, unless a stop was asked; only the
// last error is returned.
Result<void> getJSON(const HttpClient& client, const std::string& url, InstrumentResp& dst);

struct ParsedCandle {
  Candle C;
  bool Ok = false;
};

// Decode one JSON object into dst, matching members by key and ignoring the others. A member the
// body lacks keeps dst's value; an array present replaces the list whole. A body that is not
// JSON leaves dst as it was; otherwise every member of the right type reaches dst, and a value
// of the wrong type anywhere in a known member is the error. Errors read "decode body: ..." and
// say what was wrong and where.
Result<void> decodeInstrumentResp(std::string_view body, InstrumentResp& dst);

struct CandlePageResp {
  std::string Code;
  std::string Msg;
  CandlePage Data;
};

// As decodeInstrumentResp. The rows of the data array are read straight into candles, without
// keeping their texts: a row that is not an array, has fewer than six texts or does not parse is
// counted and dropped (a cell that is null or of the wrong type reads as empty), and the candles
// are ordered by OpenTime, equal times in arrival order.
Result<void> decodeCandlePageResp(std::string_view body, CandlePageResp& dst);
// The row whose first six texts these are. Column 0 is a base-10 int64 with an optional sign;
// columns 1 to 5 are decimal numbers, or NaN, [+-]Inf, [+-]Infinity in any letter case. Nothing
// else is accepted: no blanks, hexadecimal, signed NaN, or magnitudes that leave the finite
// range or round to zero. A refused row gives an all-zero candle.
ParsedCandle parseCandleTexts(std::span<const std::string_view, 6> texts);
// Orders candles by OpenTime, equal times in their present order.
void sortByOpenTime(std::vector<Candle>& cs);

struct FundingPageResp {
  std::string Code;
  std::string Msg;
  std::vector<FundingRate> Data;
};

// As decodeInstrumentResp. Each entry of the data array is an object whose "fundingTime" is a
// base-10 int64 text and whose rate is "realizedRate", or "fundingRate" where that is empty or
// missing, a finite decimal text; the settlements come oldest first, equal times in arrival
// order. An entry without a readable time or rate is a fault of the body, of kind WrongType:
// a settlement is never left out unseen.
Result<void> decodeFundingPageResp(std::string_view body, FundingPageResp& dst);

// Texts as the exchange writes numbers: a base-10 int64 with an optional sign; and a decimal
// number within the finite range that does not round to zero, or NaN, [+-]Inf, [+-]Infinity
// in any letter case (the rules of parseCandleTexts).
bool parseInt64Text(std::string_view s, int64_t& out);
bool parseFloat64Text(std::string_view s, double& out);

// The address of an endpoint without parameters: origin, path and its fixed query.
std::string endpointURL(std::string_view base, Endpoint e);

// base + the funding path + "?instId=<inst>&limit=<limit>", then "&after=<after>" when given.
std::string fundingURL(std::string_view base, std::string_view inst, int64_t limit,
                       std::optional<int64_t> after);
// One funding answer's settlements, with the retries and pauses of fetchCandlePage.
Result<std::vector<FundingRate>> fetchFundingRates(const HttpClient& client,
                                                   const std::string& url);

// The rate class of a request: by its path, before any query; the listing's class (which no
// busier endpoint undercuts) for any other path.
Endpoint endpointOf(std::string_view url);
// The instrument whose allowance a request of a per-instrument class takes: its instId
// parameter as written in url; "" for every other class.
std::string_view rateKeyOf(std::string_view url);

// s with every byte other than A-Z a-z 0-9 and those of keep written as %XX, so that a value
// cannot add or change query parameters (with the unreserved "-._~" a URL keeps).
std::string percentEncode(std::string_view s, std::string_view keep = "-._~");

// base + path + "?instId=<inst>&bar=<bar>&limit=<limit>", then "&after=<after>" unless after is
// empty.
std::string candlesURL(std::string_view base, std::string_view path, std::string_view inst,
                       std::string_view bar, int64_t limit, std::string_view after);

}  // namespace vantrel
