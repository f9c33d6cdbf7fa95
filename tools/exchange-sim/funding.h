// tools/exchange-sim/funding.h: the simulator's funding history: settled rates that are pure
// functions of (seed, instrument, settlement time), so that answers repeat and pages join, and
// a later --now-ms only adds newer settlements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/exchange-sim/market.h"

namespace vantrel::sim {

struct FundingQuery {
  int64_t Limit = 100;           // already within 1 and the endpoint's page limit
  std::optional<int64_t> After;  // only settlements strictly before it
};

// Every instrument settles every 8 hours from midnight UTC, except:
// - SOL-USDT-SWAP, every 4 hours from 2025-04-01 and every hour from 2025-04-29;
// - XRP-USDT-SWAP, whose realized rate the exchange never published ("").
// Rates run in stretches of three days at a level between -0.04 % and 0.08 %, with a little
// noise per settlement; the realized rate is the announced one less a fiftieth (and at least
// 1e-8) in size.
class FundingMarket {
 public:
  // Settlements up to nowMs are served, none older than historyDays before it, none before an
  // instrument's listing.
  FundingMarket(uint64_t seed, int64_t nowMs, int64_t historyDays);

  // The data array of an answer: objects in the exchange's layout, newest first.
  std::string data(const InstrumentSpec& inst, const FundingQuery& q) const;
  // How many settlements data would give.
  int64_t count(const InstrumentSpec& inst, const FundingQuery& q) const;

 private:
  // The settlements answering q, newest first, as times.
  std::vector<int64_t> times(const InstrumentSpec& inst, const FundingQuery& q) const;

  uint64_t seed_;
  int64_t nowMs_;
  int64_t historyDays_;
};

}  // namespace vantrel::sim
