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

// What every combination over one series shares, computed in one pass at load: which bars pass
// the guards, each strategy's entry candidates, and the highest and lowest prices of each block
// of bars, so that a replay skips whole blocks where an open position cannot change. A grid
// loads a series once and replays every strategy and threshold over it; all storage is kept
// for the next series and the next replay.
class SeriesReplay {
 public:
  // c must stay alive and unchanged while replays run over it.
  void load(std::span<const Candle> c);
  // Exactly what simulate gives for the loaded series; valid until the next replay or load.
  const SimResult& replay(Strategy strategy, double th, const CostConfig& costCfg);

 private:
  struct Loader;

  // Walks an open position from the bar after its entry; the index of its exit bar after the
  // trade is booked, or -1 when the series ends with it open.
  int64_t manage(Position& pos, const RunSettings& s, Book& book) const;
  int64_t manageBarByBar(Position& pos, const RunSettings& s, Book& book) const;

  // One bar where a strategy would open a position if its threshold allows: the bar passes the
  // guards and every entry condition but the threshold. The indicator values it enters with.
  struct Candidate {
    int64_t Index = 0;
    double Conf = 0;
    double RSI = 0, Hist = 0, Slope = 0;
  };
  // Over the bars of one block that pass the guards, NaN prices left out; -inf, inf and inf
  // for a block without any.
  struct Extremes {
    double High, LowestHigh, Low;
  };

  std::span<const Candle> c_;
  std::vector<uint8_t> ok_;  // bar i passes the guards
  std::vector<Extremes> blocks_;
  std::vector<Candidate> long_, refined_, short_;
  SimResult result_;
};

}  // namespace vantrel
