// tools/exchange-sim/funding.cpp: the settlement schedules and the seeded funding rates.
#include "tools/exchange-sim/funding.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace vantrel::sim {

namespace {

constexpr int64_t hour = 3'600'000;
constexpr int64_t stretch = 3 * dayMillis;

// The instrument whose interval shortens, and when.
constexpr std::string_view shortening = "SOL-USDT-SWAP";
constexpr int64_t fourHoursFrom = 1'743'465'600'000;  // 2025-04-01T00:00:00Z
constexpr int64_t oneHourFrom = 1'745'884'800'000;    // 2025-04-29T00:00:00Z
// The instrument whose realized rates are not published.
constexpr std::string_view unrealized = "XRP-USDT-SWAP";

// splitmix64's finaliser over a running state.
uint64_t scramble(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t hashText(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ull;
  return h;
}

// A draw in [lo, hi] for the key.
int64_t draw(uint64_t seed, std::string_view inst, int64_t key, int64_t lo, int64_t hi) {
  const uint64_t x = scramble(
      seed ^ scramble(hashText(inst) + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(key)));
  return lo + static_cast<int64_t>(x % static_cast<uint64_t>(hi - lo + 1));
}

int64_t intervalAt(std::string_view inst, int64_t t) {
  if (inst != shortening || t < fourHoursFrom) return 8 * hour;
  return t < oneHourFrom ? 4 * hour : hour;
}

int64_t floorTo(int64_t t, int64_t step) {
  const int64_t q = t / step;
  return (q * step > t ? q - 1 : q) * step;
}

// The latest settlement strictly before t. Every change of interval falls on a settlement of
// both schedules, so the floor on the interval in force just before t is that settlement.
int64_t settlementBefore(std::string_view inst, int64_t t) {
  return floorTo(t - 1, intervalAt(inst, t - 1));
}

}  // namespace

FundingMarket::FundingMarket(uint64_t seed, int64_t nowMs, int64_t historyDays)
    : seed_(seed), nowMs_(nowMs), historyDays_(historyDays) {}

std::vector<int64_t> FundingMarket::times(const InstrumentSpec& inst, const FundingQuery& q) const {
  const int64_t oldest = std::max(nowMs_ - historyDays_ * dayMillis, inst.ListTime);
  const int64_t before = q.After ? std::min(*q.After, nowMs_ + 1) : nowMs_ + 1;
  std::vector<int64_t> out;
  for (int64_t t = settlementBefore(inst.InstID, before);
       t >= oldest && static_cast<int64_t>(out.size()) < q.Limit;
       t = settlementBefore(inst.InstID, t)) {
    out.push_back(t);
  }
  return out;
}

int64_t FundingMarket::count(const InstrumentSpec& inst, const FundingQuery& q) const {
  return static_cast<int64_t>(times(inst, q).size());
}

std::string FundingMarket::data(const InstrumentSpec& inst, const FundingQuery& q) const {
  std::string out = "[";
  for (const int64_t t : times(inst, q)) {
    const int64_t level = draw(seed_, inst.InstID, t / stretch, -40'000, 80'000);
    const int64_t units = level + draw(seed_, inst.InstID, t, -3'000, 3'000);
    // Smaller by a fiftieth and at least a unit, so that a client can tell which it booked.
    const int64_t settled = units - units / 50 - (units > 0 ? 1 : 0) + (units < 0 ? 1 : 0);
    const std::string realized = inst.InstID == unrealized ? "" : formatScaled(settled, 8);
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out),
                   R"({{"formulaType":"withRate","fundingRate":"{}","fundingTime":"{}",)"
                   R"("instId":"{}","instType":"SWAP","method":"current_period",)"
                   R"("realizedRate":"{}"}})",
                   formatScaled(units, 8), t, inst.InstID, realized);
  }
  out += ']';
  return out;
}

}  // namespace vantrel::sim
