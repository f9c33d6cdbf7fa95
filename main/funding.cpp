// main/funding.cpp: a symbol's series and its funding history, fetched together.
#include "main/funding.h"

#include <algorithm>
#include <utility>

#include "main/window.h"

namespace vantrel {

// A single candle needs nothing: one opening at 0 with barMillis 60000 gives From 60000 and To 0.
// With opens 0, 60000 and 120000 the need is 60000 to 120000, both ends included.
std::optional<FundingNeed> fundingNeeded(std::span<const Candle> c, int64_t barMillis) {
  if (c.empty()) return std::nullopt;
  const FundingNeed need{saturatingAdd(c.front().OpenTime, barMillis), c.back().OpenTime};
  if (need.From > need.To) return std::nullopt;
  return need;
}

void widenFundingStart(std::optional<int64_t>& from, std::span<const Candle> c, int64_t barMillis) {
  const std::optional<FundingNeed> need = fundingNeeded(c, barMillis);
  // A series without a need leaves from as it was, so from stays unset until some series needs
  // funding.
  if (need) from = std::min(from.value_or(need->From), need->From);
}

std::optional<Error> fundingGap(std::span<const Candle> c, int64_t barMillis,
                                const FundingHistory& h) {
  const std::optional<FundingNeed> need = fundingNeeded(c, barMillis);
  if (!need) return std::nullopt;
  const std::string from = timeText(need->From);
  // A history whose To lies before its From is empty, so this test comes first: its bounds would
  // mean nothing in the messages below.
  if (h.To < h.From) {
    return errorf("funding history does not reach back to %s: none was found", from.c_str());
  }
  // The start is tested before the end, so a history short at both ends is reported by the
  // earliest time it misses.
  if (need->From < h.From) {
    return errorf("funding history does not reach back to %s: the history found begins at %s",
                  from.c_str(), timeText(h.From).c_str());
  }
  if (need->To > h.To) {
    return errorf("funding history does not reach up to %s: the history found ends at %s",
                  timeText(need->To).c_str(), timeText(h.To).c_str());
  }
  return std::nullopt;
}

FundedSeries::FundedSeries(FundingSource& source, const std::vector<std::string>& symbols,
                           const std::vector<std::string>& intervals, Fetch fetch)
    : source_(source), symbols_(symbols), intervals_(intervals), fetch_(std::move(fetch)) {
  batches_.reserve(symbols.size());
  // A Batch holds a mutex and cannot be moved, hence the pointers.
  for (size_t s = 0; s < symbols.size(); ++s) batches_.push_back(std::make_unique<Batch>());
}

void FundedSeries::fetchBatch(size_t s, Batch& b) {
  b.Candles.reserve(intervals_.size());
  std::optional<int64_t> from;
  for (size_t i = 0; i < intervals_.size(); ++i) {
    // Failed fetches are kept too, so that index i still matches the interval.
    b.Candles.push_back(fetch_(s, i));
    if (b.Candles.back()) {
      widenFundingStart(from, b.Candles.back().value(), intervalByLabel(intervals_[i]).Millis);
    }
  }
  // No series here needs funding, yet History must be set because series() dereferences it
  // whenever Failure is empty.
  if (!from) {
    b.History = std::make_shared<const FundingHistory>();
    return;
  }
  Result<FundingHistory> got = [&] {
    // Held for the request alone, so other symbols can fetch their candles meanwhile.
    const std::lock_guard lock(sourceM_);
    return source_.funding(symbols_[s], *from);
  }();
  if (!got) {
    // Not the candles' kind: a store that lacks funding is not one that lacks candles.
    b.Failure = Error{"funding history: " + got.error().Message};
    return;
  }
  b.History = std::make_shared<const FundingHistory>(std::move(got).value());
}

SeriesInput FundedSeries::series(size_t k) {
  // With 3 intervals, k = 7 is symbol 2, interval 1.
  const size_t s = k / intervals_.size(), i = k % intervals_.size();
  Batch& b = *batches_[s];
  SeriesInput in;
  in.Symbol = symbols_[s];
  in.Interval = intervals_[i];
  {
    const std::lock_guard lock(b.M);
    if (!b.Fetched) {
      fetchBatch(s, b);
      b.Fetched = true;
    }
    in.Candles = std::move(b.Candles[i]);
    // The candles were moved out, so a repeated request for k finds an error instead of an emptied
    // series.
    b.Candles[i] = Error{};
  }
  if (!in.Candles) return in;
  // Read without b.M: Failure and History are written only by the fetch, which ended before this
  // thread released that lock.
  std::optional<Error> failure = b.Failure;
  if (!failure) {
    failure = fundingGap(in.Candles.value(), intervalByLabel(in.Interval).Millis, *b.History);
  }
  if (failure) {
    // The error replaces the candles, so the replay writes a failure row. Series whose own candles
    // failed returned earlier and are not counted in unfunded_.
    in.Candles = std::move(*failure);
    const std::lock_guard lock(countM_);
    ++unfunded_;
    return in;
  }
  in.Funding = b.History;
  return in;
}

int64_t FundedSeries::unfunded() const {
  const std::lock_guard lock(countM_);
  return unfunded_;
}

std::string unfundedNote(int64_t unfunded, size_t series) {
  return "vantrel: " + std::to_string(unfunded) + " of " + std::to_string(series) +
         " series could not be funded: the funding history does not cover them (their rows "
         "say from when) or could not be had; they are failure rows, not booked as paying "
         "nothing";
}

}  // namespace vantrel
