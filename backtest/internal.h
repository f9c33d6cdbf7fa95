// backtest/internal.h: the engine's working types and rules, for its own files and its tests:
// the catalogue rules a replay fixes, entry signals, the open position and the book of trades.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"
#include "core/catalogue.h"
#include "core/core.h"

namespace vantrel {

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

// What one replay fixes before its bar loop. ROI figures in ROI percent.
struct RunSettings {
  bool isShort = false;
  bool isRefinedLong = false;
  double leverage = tradeLeverage;
  double roundTripCost = 0;
  std::array<double, 3> tp{10, 15, 20};
  std::array<double, 3> cum{0.34, 0.67, 1.0};  // cumulative share closed at each level
  double stop = 10;
  int64_t maxHoldBars = 0;  // 0: no time stop
  double breakEvenArm = 0;
  double breakEvenFloor = 0;
};

// Empty when the refined strategy is refused on the interval detected from the candles.
std::optional<RunSettings> deriveRunSettings(std::span<const Candle> c, Strategy strategy,
                                             double th, const CostConfig& costCfg);

// Entry confidence from 0 to 1; hSlope is hist minus the previous bar's hist. NaN when any
// input is NaN.
double confidence(bool isShort, double rsi, double hist, double hSlope, double close);

// The confidence of bar i when it opens a position for the strategy of s at threshold th,
// else nothing. A comparison with NaN fails, so undefined values never open one.
std::optional<double> entrySignal(const RunSettings& s, double th, double rsi, double hist,
                                  double prevHist, double ema20, double ema50, double close);

// The one open position. ROI figures in ROI percent.
struct Position {
  Side side = Side::Long;
  int64_t entryTime = 0;
  int64_t entryIdx = 0;
  double entry = 0;
  double conf = 0;
  double entryRSI = 0;
  double entryHist = 0;
  double entrySlope = 0;
  double remain = 1;  // share of the initial size still open
  double realized = 0;
  double peak = 0;
  double mae = 0;
  int64_t nextTP = 0;  // take-profit levels reached so far
};

// Where the ladder of a position filled: the bar each of its first Levels levels filled on, and
// the share still open after it.
struct Ladder {
  int64_t Levels = 0;
  std::array<int64_t, 3> Bar{};
  std::array<double, 3> Remain{};
};

// Carries pos through bar i (later than its entry bar); last is the index of the series' last
// bar. Returns the closed trade, whose RealizedROI is the net figure to book, or nothing while
// the position stays open. With fills, the levels this bar fills are added to it.
std::optional<Trade> manageBar(Position& pos, const Candle& bar, int64_t i, int64_t last,
                               const RunSettings& s, Ladder* fills = nullptr);

// The funding of the position pos entered, closed on bar exitIdx of c, in ROI percent rounded to
// 0.01: every settlement T of rates (oldest first) with OpenTime(entry) + barMillis <= T <=
// OpenTime(exit) books -side x rate x remain(T) x (price(T) / entry) x leverage x 100, summed in
// time order. price(T) is the Open of the bar opening at T, else the Close of the last bar
// opened before it; remain(T) is what was open after the ladders of the bars opened before T.
double fundingROI(std::span<const Candle> c, const Position& pos, const Ladder& ladder,
                  int64_t exitIdx, std::span<const FundingRate> rates, int64_t barMillis,
                  double leverage);

// Charges t once, its costROI already rounded: the net figure from the rounded gross one, and
// with funding its FundingROI added after the cost.
void chargeCost(Trade& t, double costROI, bool funded);

// The accounting of one replay: trades booked in closing order.
struct Book {
  std::vector<Trade> trades;  // left empty by bookFigures
  int64_t count = 0;
  int64_t wins = 0;
  double total = 0;  // the net figures summed in closing order
  double grossTotal = 0;
  double costTotal = 0;
  double fundingTotal = 0;
  double equity = 0;
  double peak = 0;
  double dd = 0;
};
void bookTrade(Book& book, const Trade& t);
// Books t's figures alone, keeping no trade.
void bookFigures(Book& book, const Trade& t);
Metrics bookMetrics(const Book& book);

}  // namespace vantrel
