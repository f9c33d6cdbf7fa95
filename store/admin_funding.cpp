// store/admin_funding.cpp: funding listed, read, checked, pruned and copied, alike on both
// engines.
#include "store/admin_funding.h"

#include <climits>
#include <cmath>
#include <functional>
#include <utility>

namespace vantrel {

namespace {

// "funding" stands where a series names its bar, so that a problem's line says what it is of.
constexpr const char* fundingBar = "funding";

// Each instrument's funding as kept, in instrument order.
Result<void> eachFunding(StoreBackend& db,
                         const std::function<Result<void>(const std::string&, FundingKept&)>& f) {
  // Stops at the first error, whether from the engine or from f, and hands it back so that the
  // enclosing transaction fails as a whole. What f receives is this loop's own object, so f may
  // move from it.
  Result<std::vector<std::string>> insts = db.fundingInstruments();
  if (!insts) return insts.error();
  for (const std::string& inst : insts.value()) {
    Result<FundingKept> kept = db.funding(inst);
    if (!kept) return kept.error();
    if (Result<void> r = f(inst, kept.value()); !r) return r;
  }
  return {};
}

// Adds each problem it finds to the report and carries on, so one damaged instrument does not hide
// the rest. Spans and settlements are walked in the order the engine returned them, which is
// itself under test.
void checkKept(const std::string& inst, const FundingKept& k, CheckReport& report) {
  const auto add = [&](std::string what, TimeRange at) {
    report.Problems.push_back({inst, fundingBar, std::move(what), at});
  };
  // Both ends of a span are included. So [0, 9] and [10, 20] leave no gap between them and are
  // reported: 9 >= 10 - 1. Spans [0, 9] and [11, 20] pass, as 9 < 10.
  for (size_t i = 0; i < k.Spans.size(); ++i) {
    const FundingSpan& s = k.Spans[i];
    if (s.From > s.To) add("a funding span is empty", {s.From, s.To});
    // Spans that meet are kept as one.
    if (i > 0 && k.Spans[i - 1].To >= saturatingSub(s.From, 1)) {
      add("funding spans overlap or meet", {s.From, k.Spans[i - 1].To});
    }
  }
  // The index into the spans moves forward only, so spans and settlements are matched in one pass.
  // This counts on both being ascending.
  size_t span = 0;
  for (size_t i = 0; i < k.Rates.size(); ++i) {
    const FundingRate& r = k.Rates[i];
    if (i > 0 && k.Rates[i - 1].Time >= r.Time) {
      add(k.Rates[i - 1].Time == r.Time ? "a funding settlement is repeated"
                                        : "funding settlements out of order",
          {r.Time, r.Time});
    }
    if (!std::isfinite(r.Rate)) add("a funding rate is not finite", {r.Time, r.Time});
    while (span < k.Spans.size() && k.Spans[span].To < r.Time) ++span;
    // The loop above stopped at the first span that ends at or after the settlement. With spans
    // [0, 9] and [20, 30], a settlement at 15 moves on to the second, which begins too late, so it
    // is reported.
    if (span == k.Spans.size() || k.Spans[span].From > r.Time) {
      add("a funding settlement outside every span", {r.Time, r.Time});
    }
  }
  ++report.FundingInstruments;
  report.Settlements += static_cast<int64_t>(k.Rates.size());
}

}  // namespace

Result<std::vector<FundingSummary>> AdminStore::listFunding() {
  std::vector<FundingSummary> out;
  Result<void> r = db_->read([&]() -> Result<void> {
    return eachFunding(*db_, [&](const std::string& inst, FundingKept& k) -> Result<void> {
      // The spans are moved out of k, and the count comes from Rates, which the move leaves alone.
      out.push_back({inst, std::move(k.Spans), static_cast<int64_t>(k.Rates.size())});
      return {};
    });
  });
  if (!r) return r.error();
  return out;
}

Result<std::vector<FundingRate>> AdminStore::fundingRates(std::string_view inst, TimeRange range) {
  std::vector<FundingRate> out;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<FundingKept> kept = db_->funding(inst);
    if (!kept) return kept.error();
    // Only an instrument with neither spans nor settlements is an error. One with funding but
    // nothing timed in the range gives an empty list.
    if (kept.value().Spans.empty() && kept.value().Rates.empty()) {
      return errorf("store %s has no funding of %.*s", name_.c_str(), static_cast<int>(inst.size()),
                    inst.data());
    }
    for (const FundingRate& f : kept.value().Rates) {
      // The range is half-open, unlike a span: a settlement timed exactly at range.Hi is left out.
      if (f.Time >= range.Lo && f.Time < range.Hi) out.push_back(f);
    }
    return {};
  });
  if (!r) return r.error();
  return out;
}

Result<void> checkFunding(StoreBackend& db, CheckReport& report) {
  return eachFunding(db, [&](const std::string& inst, FundingKept& k) -> Result<void> {
    checkKept(inst, k, report);
    return {};
  });
}

Result<void> pruneFunding(StoreBackend& db, const PruneSpec& spec, PruneReport& report) {
  if (spec.Bar) return {};
  return eachFunding(db, [&](const std::string& inst, FundingKept& k) -> Result<void> {
    if (spec.InstID && *spec.InstID != inst) return {};
    // Without Before nothing is left, so all the instrument's funding goes.
    const FundingKept left = spec.Before ? fundingSince(k, *spec.Before) : FundingKept{};
    const auto lost = static_cast<int64_t>(k.Rates.size() - left.Rates.size());
    // A cut may only shorten the first span, losing no settlement and no span, so its start is
    // compared too. That test is reached only when both lists have the same length, so k.Spans has
    // a front whenever left.Spans does.
    const bool cut = lost > 0 || left.Spans.size() != k.Spans.size() ||
                     (!left.Spans.empty() && left.Spans.front().From != k.Spans.front().From);
    if (!cut) return {};
    // Everything before the cut goes; what is left of the spans is written anew.
    const int64_t before = spec.Before ? saturatingAdd(*spec.Before, -1) : INT64_MAX;
    // The range includes both ends: Before = 1000 clears up to 999 and a settlement at 1000 stays.
    // The spans are replaced whole whatever the range, so all that remain must be passed, not just
    // the one that was cut.
    if (Result<void> r = db.replaceFunding(inst, {INT64_MIN, before}, {}, left.Spans); !r) {
      return r;
    }
    ++report.FundingInstruments;
    report.Settlements += lost;
    return {};
  });
}

Result<void> copyFunding(StoreBackend& from, StoreBackend& to, CopyReport& report) {
  return eachFunding(from, [&](const std::string& inst, FundingKept& k) -> Result<void> {
    // The full range of times makes this replace whatever the target holds for the instrument
    // instead of adding to it.
    if (Result<void> r = to.replaceFunding(inst, {INT64_MIN, INT64_MAX}, k.Rates, k.Spans); !r) {
      return r;
    }
    ++report.FundingInstruments;
    report.Settlements += static_cast<int64_t>(k.Rates.size());
    return {};
  });
}

}  // namespace vantrel
