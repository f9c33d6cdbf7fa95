// backtest/backtest.h: the replay of one strategy at one confidence threshold over one candle
// series, and the catalogue rule the grid needs. Pure: no I/O, no state between calls. The
// engine's working types are in backtest/internal.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/core.h"
#include "indicators/indicators.h"

namespace vantrel {

struct SimResult {
  vantrel::Metrics Metrics;
  std::vector<Trade> Trades;  // in closing order
};

// Never fails: fewer than 80 candles or a refused refined combination give the zero result.
SimResult simulate(std::span<const Candle> c, Strategy strategy, double th,
                   const CostConfig& costCfg);

// True when the interval label has a refined threshold and th lies within 1e-9 of it.
bool allowStrategy1Refined(std::string_view intervalLabel, double th);

struct Position;
struct RunSettings;
struct Book;

// What every combination over one series shares: the indicator series, which bars pass the
// guards, and each strategy's entry candidates. A grid loads a series once and replays every
// strategy and threshold over it; the storage is kept for the next series.
class SeriesReplay {
 public:
  // c must stay alive and unchanged while replays run over it.
  void load(std::span<const Candle> c);
  // Exactly what simulate gives for the loaded series.
  SimResult replay(Strategy strategy, double th, const CostConfig& costCfg) const;

 private:
  // Walks an open position from the bar after its entry; the index of its exit bar after the
  // trade is booked, or -1 when the series ends with it open.
  int64_t manage(Position& pos, const RunSettings& s, Book& book) const;

  // One bar where a strategy would open a position if its threshold allows: the bar passes the
  // guards and every entry condition but the threshold.
  struct Candidate {
    int64_t Index = 0;
    double Conf = 0;
  };

  std::span<const Candle> c_;
  IndicatorSet ind_;
  std::vector<uint8_t> ok_;  // bar i passes the guards
  std::vector<Candidate> long_, refined_, short_;
};

}  // namespace vantrel
