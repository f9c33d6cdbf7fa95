// tests/support/funding_source.h: funding histories held in memory, for runs without the
// exchange's funding endpoint: per instrument a history or an error, and every request asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "candles/candles.h"

namespace vantrel {

// Settlements every `every` ms from `from` to `to` (both whole multiples of it), at rate(time).
inline FundingHistory regularFunding(int64_t from, int64_t to, int64_t every,
                                     const std::function<double(int64_t)>& rate) {
  FundingHistory h{from, to, {}};
  for (int64_t t = from; t <= to; t += every) h.Rates.push_back({t, rate(t)});
  return h;
}

class HeldFunding final : public FundingSource {
 public:
  struct Asked {
    std::string InstID;
    int64_t From = 0;
    bool operator==(const Asked&) const = default;
  };
  // An instrument held nowhere has an empty history: nothing known.
  std::map<std::string, Result<FundingHistory>, std::less<>> Held;

  Result<FundingHistory> funding(std::string_view instID, int64_t from) override {
    {
      const std::lock_guard lock(m_);
      asked_.push_back({std::string(instID), from});
    }
    const auto it = Held.find(instID);
    if (it == Held.end()) return FundingHistory{};
    return it->second;
  }
  std::vector<Asked> asked() const {
    const std::lock_guard lock(m_);
    return asked_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Asked> asked_;
};

}  // namespace vantrel
