// backtest/backtest.h: the replay of one strategy at one confidence threshold over one candle
// series, and the catalogue rules the grid needs. Pure: no I/O, no state between calls.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace vantrel {

struct SimResult {
  vantrel::Metrics Metrics;
  std::vector<Trade> Trades;  // in closing order; identity fields left empty
};

// Never fails: fewer than 80 candles or a refused refined combination give the zero result.
SimResult simulate(std::span<const Candle> c, std::string_view strategy, double th,
                   const CostConfig& costCfg);

// True when the interval label has a refined threshold and th lies within 1e-9 of it.
bool allowStrategy1Refined(std::string_view intervalLabel, double th);

struct RefinedTarget {
  double Target = 0;
  bool Ok = false;
};
struct BreakEven {
  double Arm = 0;
  double Floor = 0;
};

// The label of the spacing of the first two candles, or "" when it is none of the seven.
std::string detectInterval(std::span<const Candle> c);
RefinedTarget refinedThreshold(std::string_view intervalLabel);
double refinedStop(std::string_view intervalLabel);
BreakEven refinedBreakEven(std::string_view intervalLabel);
// Time-stop length in bars; 0 switches the time stop off.
int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel);
// Cost of one round trip in ROI percent.
double roundTripCostROI(double leverage, const CostConfig& cfg);

}  // namespace vantrel
