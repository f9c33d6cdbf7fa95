// main/funding.h: the funding of a run with -funding: each symbol's series fetched together, its
// history asked for once from the earliest time they need, and a series the history cannot
// vouch for made a failure rather than booked as if it paid nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"
#include "main/grid.h"

namespace vantrel {

// The settlements a series' trades may book lie in [first open + barMillis, last open]; null
// when there are none.
struct FundingNeed {
  int64_t From = 0, To = 0;
};
std::optional<FundingNeed> fundingNeeded(std::span<const Candle> c, int64_t barMillis);
// from moved back to the first settlement c's trades may book, if that is earlier: a symbol's
// history is asked for once, from the earliest its series need.
void widenFundingStart(std::optional<int64_t>& from, std::span<const Candle> c, int64_t barMillis);

// Nothing when h covers what the series needs; else its failure, naming in UTC the first time
// h does not cover.
std::optional<Error> fundingGap(std::span<const Candle> c, int64_t barMillis,
                                const FundingHistory& h);

// The series of a run, symbol after symbol, each interval of a symbol in the order given, with
// the symbol's funding. The first series asked for of a symbol fetches all of its series, then
// asks source once (never when none needs funding). Thread-safe: series of one symbol wait for
// its first; source is asked by one thread at a time.
class FundedSeries {
 public:
  // Fetches the series of symbol s at interval i.
  using Fetch = std::function<Result<std::vector<Candle>>(size_t s, size_t i)>;
  FundedSeries(FundingSource& source, const std::vector<std::string>& symbols,
               const std::vector<std::string>& intervals, Fetch fetch);
  // Series k: symbol k / intervals, interval k % intervals; each k once.
  SeriesInput series(size_t k);
  // The series made failures for their funding: the history missed part of what they need or
  // could not be had.
  int64_t unfunded() const;

 private:
  struct Batch {
    std::mutex M;
    bool Fetched = false;
    std::vector<Result<std::vector<Candle>>> Candles;
    std::shared_ptr<const FundingHistory> History;
    std::optional<Error> Failure;  // the funding request's
  };
  void fetchBatch(size_t s, Batch& b);

  FundingSource& source_;
  const std::vector<std::string>& symbols_;
  const std::vector<std::string>& intervals_;
  Fetch fetch_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::mutex sourceM_;
  mutable std::mutex countM_;
  int64_t unfunded_ = 0;
};

// The line for standard error of a run with series it could not fund.
std::string unfundedNote(int64_t unfunded, size_t series);

}  // namespace vantrel
