// backtest/backtest.h: the replay of one strategy at one confidence threshold over one candle
// series, and the catalogue rule the grid needs. Pure: no I/O; simulate keeps nothing between
// calls. The engine's working types are in backtest/internal.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "candles/candles.h"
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

struct Ladder;
struct Position;
struct RunSettings;

// What a replay books as funding: the settlements of the series' instrument, oldest first, and
// the nominal length of the series' bars in milliseconds.
struct SeriesFunding {
  std::span<const FundingRate> Rates;
  int64_t BarMillis = 0;
};

// What every combination over one series shares, computed in one pass at load: which bars pass
// the guards, each strategy's entry candidates, and the highest and lowest prices of each block
// of bars, so that a replay skips whole blocks where an open position cannot change. A grid
// loads a series once and replays every strategy and threshold over it; all storage is kept
// for the next series and the next replay.
class SeriesReplay {
 public:
  // c, and the rates of funding when given, must stay alive and unchanged while replays run
  // over them. With funding every trade books its settlements and every net figure adds them.
  void load(std::span<const Candle> c, std::optional<SeriesFunding> funding = std::nullopt);
  // Exactly what simulate gives for the loaded series (without withTrades only its Metrics: its
  // Trades may be left out); valid until the next load or the next replay of the same strategy.
  // Replays of one strategy at many costs share every position: only the booking is done for
  // each.
  const SimResult& replay(Strategy strategy, double th, const CostConfig& costCfg,
                          bool withTrades = true);

 private:
  struct Loader;

  // Walks an open position from the bar after its entry: true with its trade in closed, or
  // false when the series ends with it open. With fills, where its ladder filled.
  bool manage(Position& pos, const RunSettings& s, Trade& closed, Ladder* fills) const;
  bool manageBarByBar(Position& pos, const RunSettings& s, Trade& closed, Ladder* fills) const;
  void prefetchBars(int64_t from, int64_t to) const;

  // One bar where a strategy would open a position if its threshold allows: the bar passes the
  // guards and every entry condition but the threshold. What a position entered there takes.
  struct Candidate {
    int64_t Index = 0;
    int64_t OpenTime = 0;
    double Close = 0;
    double Conf = 0;
    double RSI = 0, Hist = 0, Slope = 0;
  };
  // A strategy's replays since the series was loaded. Costs change how a trade is booked, never
  // a position's path, so positions are managed without them: a position entered at a
  // candidate ends the same way whatever the threshold and the costs, and each is managed once.
  // Ends[k] is the index in Closed of the trade of the position entered at candidate k, or one
  // of the two marks below. A threshold lets through the Passing candidates of highest
  // confidence, so one that lets as many through books the same Path of trades again, and at
  // the same charge per trade gives the last Result again.
  struct Replays {
    static constexpr size_t notYet = SIZE_MAX, openAtEnd = SIZE_MAX - 1;
    bool Valid = false;
    std::vector<size_t> Ends;
    std::vector<Trade> Closed;  // booked without costs
    bool HasPath = false;
    size_t Passing = 0;
    uint64_t Threshold = 0;  // the bits of the threshold asked for last, which lets Passing through
    std::vector<size_t> Path;  // indexes in Closed, in closing order
    bool HasResult = false;
    uint64_t Charge = 0;      // the bits of the cost each trade of Result is charged
    bool WithTrades = false;  // Result holds its trades
    SimResult Result;
  };
  // Over the bars of one block that pass the guards, NaN prices left out: the highest high and
  // the lowest low, -inf and inf without any. The low is -inf too when one of them has a high
  // at or below 0, where a short position's ratio has its pole: such a block is never passed
  // over.
  struct Extremes {
    double High, Low;
  };

  // Manages the position entered at candidate k: the index of its trade, added to closed, or
  // Replays::openAtEnd.
  size_t managed(const std::vector<Candidate>& candidates, size_t k, const RunSettings& s,
                 std::vector<Trade>& closed) const;

  std::span<const Candle> c_;
  std::optional<SeriesFunding> funding_;
  std::vector<uint8_t> okBits_;          // bit i % 8 of byte i / 8: bar i passes the guards
  std::vector<Extremes> small_, large_;  // blocks of 8 and of 64 bars
  std::vector<Candidate> long_, refined_, short_;
  std::array<Replays, strategyCatalogue.size()> replays_;
  SimResult none_;  // the zero result, never changed
};

}  // namespace vantrel
