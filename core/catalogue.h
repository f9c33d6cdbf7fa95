// core/catalogue.h: the system's fixed tables as data, for the engine, the driver and the
// report alike: the bar intervals with their exchange bar codes and the refined strategy's
// parameters, the strategies, the sides and the exit reasons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

struct IntervalSpec {
  std::string_view Label;    // in every record and rule
  std::string_view BarCode;  // in candle requests only
  int64_t Millis = 0;        // the spacing of its candles
  // The refined strategy: the one threshold it runs at here, if any; its stop, its break-even
  // lock (armed at Arm, closing at Floor, ROI percent) and its time stop in hours.
  std::optional<double> RefinedThreshold;
  double RefinedStop = 9;
  double BreakEvenArm = 4.5;
  double BreakEvenFloor = 0.5;
  double MaxHoldHours = 24;
};

// In the order of the default interval list.
inline constexpr std::array<IntervalSpec, 7> intervalCatalogue = {{
    {"1m", "1m", 60'000, std::nullopt, 7.5, 2.5, 0.2, 8},
    {"3m", "3m", 180'000, 0.10, 8, 3.8, 0.4, 18},
    {"5m", "5m", 300'000, 0.25, 8, 3.4, 0.3, 18},
    {"15m", "15m", 900'000, std::nullopt, 9, 4.5, 0.5, 24},
    {"30m", "30m", 1'800'000, std::nullopt, 8.5, 4.5, 0.6, 48},
    {"1h", "1H", 3'600'000, std::nullopt, 9, 5, 0.8, 72},
    {"2h", "2H", 7'200'000, std::nullopt, 9, 5, 0.8, 72},
}};

// What a label outside the catalogue (the empty one included) takes.
inline constexpr IntervalSpec otherInterval = {};

// The catalogue's entry for a label, or otherInterval.
constexpr const IntervalSpec& intervalByLabel(std::string_view label) {
  for (const IntervalSpec& i : intervalCatalogue) {
    if (i.Label == label) return i;
  }
  return otherInterval;
}

// The entry of an exchange bar code ("1H"), or otherInterval.
constexpr const IntervalSpec& intervalByBarCode(std::string_view bar) {
  for (const IntervalSpec& i : intervalCatalogue) {
    if (i.BarCode == bar) return i;
  }
  return otherInterval;
}

// The entry whose candles are ms apart, or otherInterval.
constexpr const IntervalSpec& intervalByMillis(int64_t ms) {
  for (const IntervalSpec& i : intervalCatalogue) {
    if (i.Millis == ms) return i;
  }
  return otherInterval;
}

enum class Strategy : uint8_t { LongBaseline, LongRefined, ShortBaseline };

struct StrategySpec {
  std::string_view Name;
  Strategy Id;
  bool IsShort;
  bool IsRefined;  // the refined long rules: trend filter, break-even lock, time stop
};

// In the order of the default strategy list.
inline constexpr std::array<StrategySpec, 3> strategyCatalogue = {{
    {"strategy1_baseline", Strategy::LongBaseline, false, false},
    {"strategy1_refined", Strategy::LongRefined, false, true},
    {"strategy2_baseline", Strategy::ShortBaseline, true, false},
}};

// The entry of a name, compared byte for byte; nothing for a name outside the catalogue.
constexpr std::optional<StrategySpec> strategyByName(std::string_view name) {
  for (const StrategySpec& s : strategyCatalogue) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

static_assert(
    [] {
      for (size_t k = 0; k < strategyCatalogue.size(); ++k) {
        if (static_cast<size_t>(strategyCatalogue[k].Id) != k) return false;
      }
      return true;
    }(),
    "the catalogue lists the strategies in the order of their ids");

constexpr std::string_view strategyName(Strategy s) {
  return strategyCatalogue[static_cast<size_t>(s)].Name;
}

// The leverage every strategy trades at: a position's ROI is its price move times this.
inline constexpr double tradeLeverage = 5;

// The confidence thresholds every strategy is replayed at, in the order of the rows.
inline constexpr std::array<double, 8> confidenceThresholds = {0.05, 0.10, 0.15, 0.20,
                                                               0.25, 0.30, 0.40, 0.50};

// The side a position takes.
enum class Side : uint8_t { Long, Short };

struct SideSpec {
  Side Id;
  std::string_view Text;  // in trade lines
};

inline constexpr std::array<SideSpec, 2> sideCatalogue = {{
    {Side::Long, "LONG"},
    {Side::Short, "SHORT"},
}};

// In the order the exit rules are tried.
enum class ExitReason : uint8_t { StopLoss, BreakEvenLock, TimeStop, EndOfWindow, TpFull };

struct ExitReasonSpec {
  ExitReason Id;
  std::string_view Text;    // in trade lines
  std::string_view Colour;  // on the report's page
};

inline constexpr std::array<ExitReasonSpec, 5> exitReasonCatalogue = {{
    {ExitReason::StopLoss, "stop_loss", "#d73027"},
    {ExitReason::BreakEvenLock, "break_even_lock", "#fdae61"},
    {ExitReason::TimeStop, "time_stop", "#74add1"},
    {ExitReason::EndOfWindow, "end_of_window", "#8c959f"},
    {ExitReason::TpFull, "tp_full", "#1a9850"},
}};

static_assert(
    [] {
      for (size_t k = 0; k < sideCatalogue.size(); ++k) {
        if (static_cast<size_t>(sideCatalogue[k].Id) != k) return false;
      }
      for (size_t k = 0; k < exitReasonCatalogue.size(); ++k) {
        if (static_cast<size_t>(exitReasonCatalogue[k].Id) != k) return false;
      }
      return true;
    }(),
    "the catalogues list the sides and exit reasons in the order of their ids");

constexpr std::string_view sideText(Side s) { return sideCatalogue[static_cast<size_t>(s)].Text; }

constexpr const ExitReasonSpec& exitReasonSpec(ExitReason r) {
  return exitReasonCatalogue[static_cast<size_t>(r)];
}

// The texts of the exit reasons, in the order the rules are tried.
inline constexpr std::array<std::string_view, exitReasonCatalogue.size()> exitReasonNames = [] {
  std::array<std::string_view, exitReasonCatalogue.size()> names{};
  for (size_t k = 0; k < names.size(); ++k) names[k] = exitReasonCatalogue[k].Text;
  return names;
}();

// The entry a trade line's text names, compared byte for byte; nothing for any other text.
constexpr std::optional<Side> sideByText(std::string_view text) {
  for (const SideSpec& s : sideCatalogue) {
    if (s.Text == text) return s.Id;
  }
  return std::nullopt;
}
constexpr std::optional<ExitReason> exitReasonByText(std::string_view text) {
  for (const ExitReasonSpec& r : exitReasonCatalogue) {
    if (r.Text == text) return r.Id;
  }
  return std::nullopt;
}

}  // namespace vantrel
