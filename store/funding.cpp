// store/funding.cpp: funding spans merged as candle coverage is, and the two funding sources
// over the store.
#include "store/funding.h"

#include <algorithm>
#include <cmath>

#include "store/backend.h"
#include "store/store.h"

namespace vantrel {

namespace {

bool empty(const FundingHistory& h) { return h.To < h.From; }

// The settlements of rates with From <= Time <= To.
std::vector<FundingRate> ratesIn(const std::vector<FundingRate>& rates, FundingSpan s) {
  const auto lo = std::lower_bound(rates.begin(), rates.end(), s.From,
                                   [](const FundingRate& r, int64_t t) { return r.Time < t; });
  const auto hi = std::upper_bound(lo, rates.end(), s.To,
                                   [](int64_t t, const FundingRate& r) { return t < r.Time; });
  return {lo, hi};
}

}  // namespace

FundingKept mergeFunding(const FundingKept& kept, const FundingHistory& answer) {
  if (empty(answer)) return kept;
  const FundingSpan in{answer.From, answer.To};
  FundingKept out;
  for (const FundingRate& r : kept.Rates) {
    if (r.Time < in.From) out.Rates.push_back(r);
  }
  for (const FundingRate& r : answer.Rates) {
    if (r.Time >= in.From && r.Time <= in.To) out.Rates.push_back(r);
  }
  for (const FundingRate& r : kept.Rates) {
    if (r.Time > in.To) out.Rates.push_back(r);
  }
  std::vector<FundingSpan> spans = kept.Spans;
  spans.push_back(in);
  std::sort(spans.begin(), spans.end(),
            [](const FundingSpan& a, const FundingSpan& b) { return a.From < b.From; });
  for (const FundingSpan& s : spans) {
    // Settlement times are whole milliseconds: [a, b] and [b + 1, c] leave nothing between.
    if (!out.Spans.empty() && s.From <= saturatingAdd(out.Spans.back().To, 1)) {
      out.Spans.back().To = std::max(out.Spans.back().To, s.To);
    } else {
      out.Spans.push_back(s);
    }
  }
  return out;
}

FundingHistory keptHistory(const FundingKept& kept, int64_t from) {
  for (const FundingSpan& s : kept.Spans) {
    if (s.To < from) continue;
    return {s.From, s.To, ratesIn(kept.Rates, s)};
  }
  return {};
}

FundingKept fundingSince(const FundingKept& kept, int64_t t) {
  FundingKept out;
  for (const FundingSpan& s : kept.Spans) {
    if (s.To >= t) out.Spans.push_back({std::max(s.From, t), s.To});
  }
  for (const FundingRate& r : kept.Rates) {
    if (r.Time >= t) out.Rates.push_back(r);
  }
  return out;
}

Result<FundingKept> CandleStore::keptFunding(std::string_view inst) {
  FundingKept out;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<FundingKept> got = db_->funding(inst);
    if (!got) return got.error();
    out = std::move(got).value();
    return {};
  });
  if (!r) return r.error();
  return out;
}

std::optional<FundingKept> CandleStore::saveFunding(std::string_view inst,
                                                    const FundingHistory& answer) {
  if (!writing_ || empty(answer)) return std::nullopt;
  // A rate the store could not give back as it came is no settlement it can vouch for.
  for (const FundingRate& r : answer.Rates) {
    if (!std::isfinite(r.Rate)) return std::nullopt;
  }
  FundingKept merged;
  // Read again under the write lock: another worker may have kept funding meanwhile.
  Result<void> r = db_->write([&]() -> Result<void> {
    Result<FundingKept> kept = db_->funding(inst);
    if (!kept) return kept.error();
    merged = mergeFunding(kept.value(), answer);
    const FundingSpan in{answer.From, answer.To};
    return db_->replaceFunding(inst, in, ratesIn(merged.Rates, in), merged.Spans);
  });
  if (!r) {
    writeFailed(r.error());
    return std::nullopt;
  }
  return merged;
}

Result<FundingHistory> StoreFirstFunding::funding(std::string_view instID, int64_t from) {
  // A store that cannot be read is asked nothing of: the exchange answers it all.
  Result<FundingKept> read = store_.keptFunding(instID);
  const FundingKept kept = read ? std::move(read).value() : FundingKept{};
  int64_t since = from;
  for (const FundingSpan& s : kept.Spans) {
    if (s.From <= from && from <= s.To) since = s.To;
  }
  Result<FundingHistory> answer = exchange_.funding(instID, since);
  if (!answer) return answer.error();
  std::optional<FundingKept> saved = store_.saveFunding(instID, answer.value());
  return keptHistory(saved ? *saved : mergeFunding(kept, answer.value()), from);
}

Result<FundingHistory> StoredFunding::funding(std::string_view instID, int64_t from) {
  Result<FundingKept> kept = store_.keptFunding(instID);
  if (!kept) return kept.error();
  return keptHistory(kept.value(), from);
}

}  // namespace vantrel
