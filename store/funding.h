// store/funding.h: funding history kept in the store like candles: per instrument, the
// settlements and the spans of settlement times in which they are all the exchange had; runs
// read it through a funding source that asks the exchange only for what the store lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"

namespace vantrel {

class CandleStore;  // store/store.h

// Settlement times From..To, both included, in which the store holds every settlement the
// exchange answered.
struct FundingSpan {
  int64_t From = 0;
  int64_t To = 0;
};

// What the store keeps of one instrument's funding: spans ordered by From, apart from each
// other (never overlapping nor meeting), and the settlements, ascending by time, distinct.
struct FundingKept {
  std::vector<FundingSpan> Spans;
  std::vector<FundingRate> Rates;
};

// kept with an answer of the exchange added: inside the answer's span its settlements replace
// the kept ones, and spans that overlap or meet become one. An empty answer adds nothing.
FundingKept mergeFunding(const FundingKept& kept, const FundingHistory& answer);

// The history kept that vouches for from: the span that holds it, else the first one after it,
// with its settlements; an empty history when there is none.
FundingHistory keptHistory(const FundingKept& kept, int64_t from);

// kept without anything before t: settlements before t go and spans are cut at t.
FundingKept fundingSince(const FundingKept& kept, int64_t t);

// The store in front of the exchange's funding. With a kept span that reaches back to from, it
// asks only for what settled after its end (the exchange's walk stops there: one request);
// otherwise for the whole history from from. What came is kept (a failed write costs the store,
// as for candles) and the history answered is the kept one with it. A failed request is the
// answer, unchanged. Not thread-safe, as its store is not.
class StoreFirstFunding final : public FundingSource {
 public:
  StoreFirstFunding(CandleStore& store, FundingSource& exchange)
      : store_(store), exchange_(exchange) {}
  Result<FundingHistory> funding(std::string_view instID, int64_t from) override;

 private:
  CandleStore& store_;
  FundingSource& exchange_;
};

// The store's funding for runs that send nothing: what it keeps, no request. An instrument
// without kept funding answers an empty span, never rates of 0.
class StoredFunding final : public FundingSource {
 public:
  explicit StoredFunding(CandleStore& store) : store_(store) {}
  Result<FundingHistory> funding(std::string_view instID, int64_t from) override;

 private:
  CandleStore& store_;
};

}  // namespace vantrel
