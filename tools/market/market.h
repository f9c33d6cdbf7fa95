// tools/market/market.h: the synthetic candle markets of the simulator, the tests and the
// benchmarks. The simulator's exchange: a fixed instrument listing and candles that are pure
// functions of (seed, instrument, bar, open time) for given --now-ms and --history-days, so
// recent and history answers agree and pages join without gaps or overlaps. The tests' and the
// benchmarks' series: one path of a chosen shape. Every market answers a candle request by one
// rule (requestSpan).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"

namespace vantrel::market {

inline constexpr int64_t dayMillis = 86'400'000;

struct InstrumentSpec {
  std::string InstID;
  std::string Base;
  std::string SettleCcy;
  std::string CtType;  // "linear" or "inverse"
  std::string State;   // "live", "suspend" or "preopen"
  double RefPrice = 0;
  int PriceDecimals = 0;  // the tick is 10^-PriceDecimals
  int CtValExp = 0;       // contract value is 10^CtValExp of the base currency (linear)
  double Vol1m = 0;       // typical relative move of one 1-minute bar
  double Notional1m = 0;  // typical traded value per minute, in USDT
  int64_t InstIDCode = 0;
  int64_t ListTime = 0;  // the listing's "listTime", ms since the epoch
};

// The first n entries of a fixed, unsorted listing: mostly live USDT-settled linear swaps, with
// an inverse swap, a suspended and a pre-open one among them for the worker to skip.
std::vector<InstrumentSpec> listingSpecs(int64_t n);

// {"code":"0","msg":"","data":[...]} with every entry carrying the exchange's extra members.
std::string listingBody(const std::vector<InstrumentSpec>& insts);

struct BarCode {
  std::string_view Code;
  int64_t Millis;
};
// The bar codes served ("1m" … "2H"); nothing for any other text.
std::optional<BarCode> findBar(std::string_view code);

// One instrument's one-minute path over the served history and two hours before it, so that
// every coarser bar is the aggregate of the minutes it spans and all bars tell one story.
struct MinutePath {
  int64_t Start = 0;           // open time of minute 0
  std::vector<double> Closes;  // element m is the open of minute m, element m + 1 its close
  std::vector<double> Highs, Lows, Quote;  // per minute; Quote is the traded value in USDT
};

struct CandleQuery {
  int64_t Limit = 100;           // already capped at the endpoint's page limit, at least 1
  std::optional<int64_t> After;  // only bars opened strictly before it
};

// The bars [lo, hi) of count bars, bar 0 opening at first and the others step apart, that answer
// a candle request: the newest q.Limit of those opened strictly before q.After.
std::pair<int64_t, int64_t> requestSpan(int64_t count, int64_t first, int64_t step,
                                        const CandleQuery& q);

// The shapes of a series of candles, one per step.
enum class Path {
  // Two sines and a slow rise around 100, so that every strategy trades: the whole-run tests.
  Swing,
  // A multiplicative random walk around 100 from Seed, with highs and lows a little way off the
  // close so that levels and stops are reached now and then: the benchmarks.
  Walk,
};

struct SeriesShape {
  Path Kind = Path::Walk;
  size_t Bars = 0;
  int64_t FirstOpen = 1'700'000'000'000;
  int64_t StepMillis = 60'000;
  uint64_t Seed = 0x9E3779B97F4A7C15u;  // the walk's
};

// The same shape gives the same candles, oldest first.
std::vector<Candle> series(const SeriesShape& shape);

// What shapes the markets besides the seed.
struct MarketShape {
  int64_t NowMs = 0;
  int64_t HistoryDays = 0;
  // Serve the bar that contains NowMs too, as the exchange does: "confirm" "0", made of the
  // minutes that opened up to NowMs.
  bool Forming = false;
  // Where the one-minute paths start (0: two hours before the served history). The same start
  // gives the same candles whatever NowMs is, so a later NowMs only adds newer ones.
  int64_t PathStartMs = 0;
};

class Market {
 public:
  Market(uint64_t seed, int64_t nowMs, int64_t historyDays, int64_t instruments);
  Market(uint64_t seed, const MarketShape& shape, int64_t instruments);

  const std::vector<InstrumentSpec>& insts() const { return specs_; }
  const InstrumentSpec* find(std::string_view instID) const;

  // The data array of a candle answer: rows of nine strings, newest first. A pre-open
  // instrument has no candles yet.
  std::string candleRows(const InstrumentSpec& inst, const BarCode& bar, const CandleQuery& q);
  // The bars [lo, hi) that answer the query, counted from the oldest served one; empty for a
  // pre-open instrument. Two queries with the same span have the same answer.
  std::pair<int64_t, int64_t> rowSpan(const InstrumentSpec& inst, const BarCode& bar,
                                      const CandleQuery& q) const;
  // Appends the data array of bars [lo, hi) of rowSpan to out.
  void appendCandleRows(std::string& out, const InstrumentSpec& inst, const BarCode& bar,
                        int64_t lo, int64_t hi);
  // How many rows candleRows would give, without formatting them.
  int64_t candleCount(const InstrumentSpec& inst, const BarCode& bar, const CandleQuery& q);

 private:
  std::shared_ptr<const MinutePath> path(const InstrumentSpec& inst);
  // Bars [lo, hi) of the served history answer the query; bar 0 opens at barStart(bar).
  std::pair<int64_t, int64_t> span(const BarCode& bar, const CandleQuery& q) const;
  int64_t barStart(const BarCode& bar) const;
  int64_t barCount(const BarCode& bar) const;
  // Bars served: the complete ones and the forming one.
  int64_t servedCount(const BarCode& bar) const;

  uint64_t seed_;
  int64_t nowMs_;
  int64_t historyDays_;
  bool forming_ = false;
  int64_t pathStartMs_ = 0;
  std::vector<InstrumentSpec> specs_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const MinutePath>, std::less<>> paths_;
};

// Text of an integer count of 10^-decimals units, trailing fractional zeros dropped; a negative
// decimals count multiplies instead ("1040.37", "102806", "3000").
std::string formatScaled(int64_t units, int decimals);

}  // namespace vantrel::market
