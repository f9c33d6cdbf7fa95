// backtest/backtest.cpp: the replay of one strategy over one candle series: catalogue rules,
// entry signals, position management and the accounting of closed trades.
#include "backtest/backtest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "backtest/internal.h"
#include "indicators/indicators.h"

namespace vantrel {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The spacing of the first two candles; saturated, since open times are not range-checked.
int64_t barMillis(std::span<const Candle> c) { return saturatingSub(c[1].OpenTime, c[0].OpenTime); }

// A price move in ROI percent, evaluated left to right.
double moveROI(double ratio, double leverage) { return (ratio - 1) * leverage * 100; }

}  // namespace

std::string detectInterval(std::span<const Candle> c) {
  if (c.size() < 2) return "";
  return std::string(intervalByMillis(barMillis(c)).Label);
}

RefinedTarget refinedThreshold(std::string_view intervalLabel) {
  const std::optional<double> th = intervalByLabel(intervalLabel).RefinedThreshold;
  if (!th) return {0, false};
  return {*th, true};
}

bool allowStrategy1Refined(std::string_view intervalLabel, double th) {
  const RefinedTarget t = refinedThreshold(intervalLabel);
  return t.Ok && std::fabs(th - t.Target) < 1e-9;
}

double refinedStop(std::string_view intervalLabel) {
  return intervalByLabel(intervalLabel).RefinedStop;
}

BreakEven refinedBreakEven(std::string_view intervalLabel) {
  const IntervalSpec& i = intervalByLabel(intervalLabel);
  return {i.BreakEvenArm, i.BreakEvenFloor};
}

int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel) {
  if (c.size() < 2) return 0;
  const int64_t barMs = barMillis(c);
  if (barMs <= 0) return 0;
  const double maxHoldHours = intervalByLabel(intervalLabel).MaxHoldHours;
  // At most 72 h in whole milliseconds over a spacing of at least 1 ms: fits in int64.
  const auto bars =
      static_cast<int64_t>(maxHoldHours * 60 * 60 * 1000 / static_cast<double>(barMs));
  return bars < 12 ? 12 : bars;
}

double roundTripCostROI(double leverage, const CostConfig& cfg) {
  const double fee = cfg.FeeBps;
  const double slippage = cfg.SlippageBps;
  if (fee <= 0 && slippage <= 0) return 0;
  return ((fee + slippage) * 2 / 10000) * leverage * 100;
}

std::optional<RunSettings> deriveRunSettings(std::span<const Candle> c, Strategy strategy,
                                             double th, const CostConfig& costCfg) {
  const std::string intervalLabel = detectInterval(c);
  RunSettings s;
  const StrategySpec& strat = strategyCatalogue[static_cast<size_t>(strategy)];
  s.isShort = strat.IsShort;
  s.isRefinedLong = strat.IsRefined;
  s.roundTripCost = roundTripCostROI(s.leverage, costCfg);
  if (s.isRefinedLong) {
    if (!allowStrategy1Refined(intervalLabel, th)) return std::nullopt;
    s.stop = refinedStop(intervalLabel);
    s.maxHoldBars = deriveMaxHoldBars(c, intervalLabel);
    const BreakEven be = refinedBreakEven(intervalLabel);
    s.breakEvenArm = be.Arm;
    s.breakEvenFloor = be.Floor;
  }
  return s;
}

double confidence(bool isShort, double rsi, double hist, double hSlope, double close) {
  double rcomp = 0;
  double hcomp = 0;
  double scomp = 0;
  double mc = 0;
  if (isShort) {
    rcomp = clamp((rsi - 60) / 20, 0, 1);
    hcomp = nanMin(std::fabs(-hist / nanMax(close, 1)), 1);
    scomp = clamp(-hSlope * 1000, 0, 1);
    mc = hist < 0 ? 1 : 0;
  } else {
    rcomp = clamp((40 - rsi) / 20, 0, 1);
    hcomp = nanMin(std::fabs(hist / nanMax(close, 1)), 1);
    scomp = clamp(1000 * hSlope, 0, 1);
    mc = hist > 0 ? 1 : 0;
  }
  return ((0.45 * rcomp + 0.25 * hcomp) + 0.2 * scomp) + 0.1 * mc;
}

namespace {

// The histogram turning to the strategy's side on this bar.
bool histTurn(bool isShort, double hist, double prevHist) {
  return isShort ? prevHist >= 0 && hist < 0 : prevHist <= 0 && hist > 0;
}

}  // namespace

std::optional<double> entrySignal(const RunSettings& s, double th, double rsi, double hist,
                                  double prevHist, double ema20, double ema50, double close) {
  bool turn = histTurn(s.isShort, hist, prevHist) && (s.isShort ? rsi >= 60 : rsi <= 40);
  // The trend filter: EMA(20) at most 0.5 % below EMA(50).
  if (turn && s.isRefinedLong) {
    turn = !std::isnan(ema20) && !std::isnan(ema50) && ema20 >= 0.995 * ema50;
  }
  if (!turn) return std::nullopt;
  const double conf = confidence(s.isShort, rsi, hist, hist - prevHist, close);
  if (!(conf >= th)) return std::nullopt;
  return conf;
}

void chargeCost(Trade& t, double costROI, bool funded) {
  t.CostROI = costROI;
  // Left to right: with funding a -0 net becomes 0, without it stays -0.
  t.RealizedROI = funded ? round2(t.GrossRealizedROI - costROI + t.FundingROI)
                         : round2(t.GrossRealizedROI - costROI);
}

double fundingROI(std::span<const Candle> c, const Position& pos, const Ladder& ladder,
                  int64_t exitIdx, std::span<const FundingRate> rates, int64_t barMillis,
                  double leverage) {
  // Never a settlement before the entry bar opened, whatever the length given.
  const int64_t from = saturatingAdd(pos.entryTime, std::max<int64_t>(barMillis, 0));
  const int64_t to = c[static_cast<size_t>(exitIdx)].OpenTime;
  const auto byTime = [](const FundingRate& r, int64_t t) { return r.Time < t; };
  auto r = std::lower_bound(rates.begin(), rates.end(), from, byTime);
  // Bars from the entry to the exit, searched by open time.
  const auto first = c.begin() + pos.entryIdx;
  const auto end = c.begin() + exitIdx + 1;
  const auto opensAfter = [](int64_t t, const Candle& k) { return t < k.OpenTime; };
  const double side = pos.side == Side::Long ? 1 : -1;
  double sum = 0;
  double remain = 1;
  int64_t level = 0;
  for (; r != rates.end() && r->Time <= to; ++r) {
    const int64_t at = r->Time;
    // The last bar opened at or before the settlement; the entry bar opened before it.
    const auto after = std::upper_bound(first, end, at, opensAfter);
    const Candle& bar = after == first ? *first : *(after - 1);
    const double price = bar.OpenTime == at ? bar.Open : bar.Close;
    while (level < ladder.Levels &&
           c[static_cast<size_t>(ladder.Bar[static_cast<size_t>(level)])].OpenTime < at) {
      remain = ladder.Remain[static_cast<size_t>(level)];
      ++level;
    }
    const double pay = r->Rate * remain * (price / pos.entry) * leverage * 100;
    sum = sum + -side * pay;
  }
  return round2(sum);
}

namespace {

// The rare end of a position, kept out of line so the per-bar step stays small.
[[gnu::noinline]] std::optional<Trade> closePosition(Position& pos, const Candle& bar, int64_t i,
                                                     bool isLong, bool stopped,
                                                     bool shouldBreakEven, bool shouldTimeExit,
                                                     bool done, const RunSettings& s) {
  ExitReason reason = ExitReason::TpFull;
  double exitPrice = 0;
  double exit = 0;
  const double unit = s.leverage * 100;
  if (stopped) {
    reason = ExitReason::StopLoss;
    exitPrice = isLong ? pos.entry * (1 - s.stop / unit) : pos.entry / (1 - s.stop / unit);
    exit = -s.stop;
  } else if (shouldBreakEven) {
    reason = ExitReason::BreakEvenLock;
    exitPrice = pos.entry * (s.breakEvenFloor / unit + 1);
    exit = s.breakEvenFloor;
  } else if (shouldTimeExit || !done) {
    reason = shouldTimeExit ? ExitReason::TimeStop : ExitReason::EndOfWindow;
    exitPrice = bar.Close;
    exit = isLong ? moveROI(bar.Close / pos.entry, s.leverage)
                  : moveROI(pos.entry / bar.Close, s.leverage);
  } else {
    reason = ExitReason::TpFull;
    exitPrice = bar.Close;
    exit = 0;
  }
  pos.realized = pos.remain * exit + pos.realized;

  std::optional<Trade> closed(std::in_place);
  Trade& t = *closed;
  t.Side = pos.side;
  t.EntryTime = pos.entryTime;
  t.ExitTime = bar.OpenTime;
  t.EntryIndex = pos.entryIdx;
  t.ExitIndex = i;
  t.HoldBars = i - pos.entryIdx;
  t.EntryPrice = roundPrice(pos.entry);
  t.ExitPrice = roundPrice(exitPrice);
  t.EntryRSI = round4(pos.entryRSI);
  t.EntryHist = round6(pos.entryHist);
  t.EntrySlope = round6(pos.entrySlope);
  t.Confidence = round4(pos.conf);
  t.MFE = round2(pos.peak);
  t.MAE = round2(pos.mae);
  t.GrossRealizedROI = round2(pos.realized);
  chargeCost(t, round2(s.roundTripCost), false);
  t.TPHits = pos.nextTP;
  t.ExitReason = reason;
  return closed;
}

// One bar of an open position, inlined into the bar loop, where the side is known up front.
[[gnu::always_inline]] inline std::optional<Trade> stepPosition(Position& pos, const Candle& bar,
                                                                int64_t i, int64_t last,
                                                                const RunSettings& s, bool isLong,
                                                                Ladder* fills) {
  const double lev = s.leverage;
  const double peakROI = isLong ? moveROI(bar.High / pos.entry, lev)  //
                                : moveROI(pos.entry / bar.Low, lev);
  const double worstROI = isLong ? moveROI(bar.Low / pos.entry, lev)  //
                                 : moveROI(pos.entry / bar.High, lev);
  if (peakROI > pos.peak) pos.peak = peakROI;
  if (worstROI < pos.mae) pos.mae = worstROI;

  // Levels are booked before any exit rule, each at exactly its own ROI.
  while (pos.nextTP < 3 && peakROI >= s.tp[static_cast<size_t>(pos.nextTP)]) {
    const auto k = static_cast<size_t>(pos.nextTP);
    double frac = k == 0 ? s.cum[0] : s.cum[k] - s.cum[k - 1];
    if (frac > pos.remain) frac = pos.remain;
    pos.realized = s.tp[k] * frac + pos.realized;
    pos.remain = pos.remain - frac;
    if (fills != nullptr) {
      fills->Bar[k] = i;
      fills->Remain[k] = pos.remain;
      fills->Levels = pos.nextTP + 1;
    }
    pos.nextTP = pos.nextTP + 1;
  }

  const bool refined = s.isRefinedLong && isLong;
  const bool shouldBreakEven =
      refined && pos.peak >= s.breakEvenArm && worstROI <= s.breakEvenFloor;
  const bool shouldTimeExit = refined && s.maxHoldBars > 0 && i - pos.entryIdx >= s.maxHoldBars;
  const bool stopped = worstROI <= -s.stop;
  const bool done = pos.remain <= 1e-6;
  if (!stopped && !shouldBreakEven && !shouldTimeExit && !done && i != last) return std::nullopt;
  return closePosition(pos, bar, i, isLong, stopped, shouldBreakEven, shouldTimeExit, done, s);
}

}  // namespace

std::optional<Trade> manageBar(Position& pos, const Candle& bar, int64_t i, int64_t last,
                               const RunSettings& s, Ladder* fills) {
  return stepPosition(pos, bar, i, last, s, pos.side == Side::Long, fills);
}

void bookFigures(Book& book, const Trade& t) {
  ++book.count;
  if (t.RealizedROI > 0) ++book.wins;
  book.total = book.total + t.RealizedROI;
  book.grossTotal = book.grossTotal + t.GrossRealizedROI;
  book.costTotal = book.costTotal + t.CostROI;
  book.fundingTotal = book.fundingTotal + t.FundingROI;
  book.equity = t.RealizedROI + book.equity;
  if (book.equity > book.peak) book.peak = book.equity;
  if (book.peak > 0 && book.peak - book.equity > book.dd) book.dd = book.peak - book.equity;
}

void bookTrade(Book& book, const Trade& t) {
  bookFigures(book, t);
  book.trades.push_back(t);
}

Metrics bookMetrics(const Book& book) {
  Metrics m;
  m.Trades = book.count;
  m.Wins = book.wins;
  m.Losses = m.Trades - m.Wins;
  if (m.Trades > 0) m.WinRate = round4(static_cast<double>(m.Wins) / static_cast<double>(m.Trades));
  m.GrossRealizedROI = round2(book.grossTotal);
  m.CostROI = round2(book.costTotal);
  m.FundingROI = round2(book.fundingTotal);
  m.RealizedROI = round2(book.total);
  m.MaxDrawdown = round2(book.dd);
  return m;
}

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Prices at which a bar may change an open position. Any bar beyond one of them is handed to
// the exact step; the others can only move the excursions, which are monotone in the bar's
// high and low and so follow from the extremes once the next exact step needs them. The
// margin, far wider than the rounding of the ROI formulas, keeps a bar just inside a bound from
// being missed.
struct Bounds {
  double High = inf;        // a high at or above this may matter
  double HighFloor = -inf;  // a high at or below this may matter (short: the ratio's pole)
  double Low = -inf;        // a low at or below this may matter
};

constexpr double margin = 1e-9;

// Entries for which the bounds hold: positive and far from overflow and underflow.
bool boundsHold(double entry) { return entry > 1e-250 && entry < 1e250; }

Bounds boundsFor(const Position& pos, const RunSettings& s) {
  const double unit = s.leverage * 100;
  const double e = pos.entry;
  const double tp = pos.nextTP < 3 ? s.tp[static_cast<size_t>(pos.nextTP)] : inf;
  Bounds b;
  if (pos.side == Side::Long) {
    b.High = e * (1 + tp / unit) * (1 - margin);
    b.Low = e * (1 - s.stop / unit) * (1 + margin);
    if (s.isRefinedLong) {
      if (pos.peak >= s.breakEvenArm) {
        b.Low = std::max(b.Low, e * (1 + s.breakEvenFloor / unit) * (1 + margin));
      } else {
        b.High = std::min(b.High, e * (1 + s.breakEvenArm / unit) * (1 - margin));
      }
    }
  } else {
    b.Low = e / (1 + tp / unit) * (1 + margin);
    b.High = e / (1 - s.stop / unit) * (1 - margin);
    b.HighFloor = 0;
  }
  return b;
}

// Folds the extremes of the bars passed over since the last exact step into the excursions,
// as those bars would have one by one: the largest ROI comes from the extreme price.
void foldExtremes(Position& pos, double hiMax, double loMin, double lev) {
  const bool isLong = pos.side == Side::Long;
  const double peakROI = isLong ? moveROI(hiMax / pos.entry, lev) : moveROI(pos.entry / loMin, lev);
  const double worstROI =
      isLong ? moveROI(loMin / pos.entry, lev) : moveROI(pos.entry / hiMax, lev);
  if (peakROI > pos.peak) pos.peak = peakROI;
  if (worstROI < pos.mae) pos.mae = worstROI;
}

// The larger and the smaller of x and a, a when x is NaN (a never is), without a branch:
// MAXSD and MINSD return their second operand when either is NaN or both are zero.
double keepMax(double a, double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(x), _mm_set_sd(a)));
#else
  return x > a ? x : a;
#endif
}
double keepMin(double a, double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(x), _mm_set_sd(a)));
#else
  return x < a ? x : a;
#endif
}

constexpr size_t smallBlock = 8, largeBlock = 64;
static_assert(largeBlock % smallBlock == 0);

}  // namespace

// The one pass of load: the indicator steps, the guards, the candidates and the block extremes,
// bar after bar, keeping no indicator series. Its state stays in registers: nothing takes the
// address of a Loader.
struct SeriesReplay::Loader {
  uint8_t* okBits;
  Extremes* small;
  Extremes* large;
  size_t n;
  double prevHist = nan;
  uint8_t bits = 0;
  Extremes block{-inf, inf}, big{-inf, inf};

  [[gnu::always_inline]] void bar(SeriesReplay& r, size_t i, const Candle& k,
                                  const IndicatorStep::Values& v) {
    const double h = v.Hist, hp = prevHist;
    prevHist = h;
    // rsiVal is NaN exactly when the loss average is not 0 and the two averages' quotient is
    // NaN; both being at least 0 or NaN, so is their difference then, with no division.
    const bool rsiDefined = v.AvgLoss == 0 || !std::isnan(v.AvgGain - v.AvgLoss);
    const bool ok = i >= 35 && rsiDefined && !std::isnan(h) && !std::isnan(hp);
    if (ok) {
      bits = static_cast<uint8_t>(bits | 1u << (i % smallBlock));
      block.High = keepMax(block.High, k.High);
      block.Low = keepMin(block.Low, k.High <= 0 ? -inf : k.Low);
      if (histTurn(false, h, hp) || histTurn(true, h, hp)) candidate(r, i, k, v, h, hp);
    }
    if (i % smallBlock == smallBlock - 1 || i + 1 == n) {
      okBits[i / smallBlock] = bits;
      small[i / smallBlock] = block;
      big.High = keepMax(big.High, block.High);
      big.Low = keepMin(big.Low, block.Low);
      bits = 0;
      block = {-inf, inf};
      if (i % largeBlock == largeBlock - 1 || i + 1 == n) {
        large[i / largeBlock] = big;
        big = {-inf, inf};
      }
    }
  }

  [[gnu::noinline]] static void candidate(SeriesReplay& r, size_t i, const Candle& k,
                                          const IndicatorStep::Values& v, double h, double hp) {
    const double close = k.Close;
    const double rsi = rsiVal(v.AvgGain, v.AvgLoss);
    const auto idx = static_cast<int64_t>(i);
    if (histTurn(false, h, hp) && rsi <= 40) {
      const double conf = confidence(false, rsi, h, h - hp, close);
      if (std::isnan(conf)) return;
      r.long_.push_back({idx, k.OpenTime, k.Close, conf, rsi, h, h - hp});
      // The trend filter: EMA(20) at most 0.5 % below EMA(50).
      if (!std::isnan(v.Ema20) && !std::isnan(v.Ema50) && v.Ema20 >= 0.995 * v.Ema50) {
        r.refined_.push_back({idx, k.OpenTime, k.Close, conf, rsi, h, h - hp});
      }
    } else if (histTurn(true, h, hp) && rsi >= 60) {
      const double conf = confidence(true, rsi, h, h - hp, close);
      if (!std::isnan(conf)) r.short_.push_back({idx, k.OpenTime, k.Close, conf, rsi, h, h - hp});
    }
  }
};

void SeriesReplay::load(std::span<const Candle> c, std::optional<SeriesFunding> funding) {
  c_ = c;
  funding_ = funding;
  long_.clear();
  refined_.clear();
  short_.clear();
  // simulate replays nothing shorter.
  if (c.size() < 80) return;
  const size_t n = c.size();
  const size_t smalls = (n + smallBlock - 1) / smallBlock;
  if (okBits_.size() < smalls) {
    okBits_.resize(smalls);
    small_.resize(smalls);
    large_.resize((n + largeBlock - 1) / largeBlock);
  }
  Loader l{okBits_.data(), small_.data(), large_.data(), n};
  IndicatorStep warm;
  size_t i = 0;
  for (; i < n && !warm.seeded(); ++i) l.bar(*this, i, c[i], warm.warmUp(c[i].Close));
  // A copy whose address is never taken, so that its state stays in registers.
  IndicatorStep hot = warm;
  for (; i < n; ++i) l.bar(*this, i, c[i], hot.step(c[i].Close));
  // A replay books at most one trade per candidate: its storage never grows during replays.
  for (Replays& r : replays_) {
    r.Valid = false;
    r.Closed.reserve(std::max(long_.size(), short_.size()));
    r.Path.reserve(std::max(long_.size(), short_.size()));
    r.Result.Trades.reserve(std::max(long_.size(), short_.size()));
  }
}

// Asks for the cache lines of bars from to to at once, so that their fetches overlap.
void SeriesReplay::prefetchBars(int64_t from, int64_t to) const {
  if (from > to) return;
  const auto* first = reinterpret_cast<const char*>(&c_[static_cast<size_t>(from)]);
  const auto* end = reinterpret_cast<const char*>(&c_[static_cast<size_t>(to)] + 1);
  for (const char* p = first; p < end; p += 64) __builtin_prefetch(p);
}

bool SeriesReplay::manageBarByBar(Position& pos, const RunSettings& s, Trade& closed,
                                  Ladder* fills) const {
  const auto last = static_cast<int64_t>(c_.size()) - 1;
  const bool isLong = pos.side == Side::Long;
  for (int64_t i = pos.entryIdx + 1; i <= last; ++i) {
    const auto at = static_cast<size_t>(i);
    if ((okBits_[at / smallBlock] >> (at % smallBlock) & 1) == 0) continue;
    if (std::optional<Trade> t = stepPosition(pos, c_[at], i, last, s, isLong, fills)) {
      closed = *t;
      return true;
    }
  }
  return false;
}

bool SeriesReplay::manage(Position& pos, const RunSettings& s, Trade& closed, Ladder* fills) const {
  if (!boundsHold(pos.entry)) return manageBarByBar(pos, s, closed, fills);
  const auto last = static_cast<int64_t>(c_.size()) - 1;
  const bool isLong = pos.side == Side::Long;
  // The time stop and the last bar are reached by index.
  int64_t byIndex = last;
  if (s.isRefinedLong && isLong && s.maxHoldBars > 0) {
    byIndex = std::min(byIndex, saturatingAdd(pos.entryIdx, s.maxHoldBars));
  }
  Bounds b = boundsFor(pos, s);
  // Extremes of the bars passed over; the start values change no excursion.
  const double noHigh = isLong ? -inf : 0;
  double hiMax = noHigh;
  double loMin = inf;
  // Whole blocks before the index rules where no bar reaches a bound are passed over at once,
  // a large one where one starts, else a small one; the rest is walked bar by bar.
  constexpr auto smallLen = static_cast<int64_t>(smallBlock);
  constexpr auto largeLen = static_cast<int64_t>(largeBlock);
  const auto passOver = [&](const Extremes& e) {
    if (!(e.High < b.High && e.Low > b.Low)) return false;
    hiMax = keepMax(hiMax, e.High);
    loMin = keepMin(loMin, e.Low);
    return true;
  };
  int64_t i = pos.entryIdx + 1;
  while (i <= last) {
    const auto blk = static_cast<size_t>(i / smallLen);
    if (i % largeLen == 0 && i + largeLen - 1 < byIndex &&
        passOver(large_[static_cast<size_t>(i / largeLen)])) {
      i += largeLen;
      continue;
    }
    if (i % smallLen == 0 && i + smallLen - 1 < byIndex && passOver(small_[blk])) {
      i += smallLen;
      continue;
    }
    const unsigned bits = okBits_[blk];
    const int64_t end = std::min(i - i % smallLen + smallLen - 1, last);
    prefetchBars(i, end);
    for (; i <= end; ++i) {
      if ((bits >> (i % smallLen) & 1) == 0) continue;
      const auto at = static_cast<size_t>(i);
      const double high = c_[at].High, low = c_[at].Low;
      if (high >= b.High || high <= b.HighFloor || low <= b.Low || i >= byIndex) {
        foldExtremes(pos, hiMax, loMin, s.leverage);
        hiMax = noHigh;
        loMin = inf;
        if (std::optional<Trade> t = stepPosition(pos, c_[at], i, last, s, isLong, fills)) {
          closed = *t;
          return true;
        }
        b = boundsFor(pos, s);
        continue;
      }
      hiMax = keepMax(hiMax, high);
      loMin = keepMin(loMin, low);
    }
  }
  return false;
}

const SimResult& SeriesReplay::replay(Strategy strategy, double th, const CostConfig& costCfg,
                                      bool withTrades) {
  if (c_.size() < 80) return none_;
  const std::optional<RunSettings> settings = deriveRunSettings(c_, strategy, th, CostConfig{});
  if (!settings) return none_;
  const RunSettings& s = *settings;
  const double charge = round2(roundTripCostROI(s.leverage, costCfg));
  const std::vector<Candidate>& candidates = s.isShort         ? short_
                                             : s.isRefinedLong ? refined_
                                                               : long_;
  Replays& r = replays_[static_cast<size_t>(strategy)];
  if (!r.Valid) {
    r.Valid = true;
    r.Ends.assign(candidates.size(), Replays::notYet);
    r.Closed.clear();
    r.HasPath = false;
    r.HasResult = false;
  }
  // The pairs of a sweep ask at one threshold in a row: it is counted once.
  const auto thBits = std::bit_cast<uint64_t>(th);
  size_t passing = r.Passing;
  if (!r.HasPath || r.Threshold != thBits) {
    passing = 0;
    for (const Candidate& cand : candidates) passing += cand.Conf >= th ? 1 : 0;
  }
  r.Threshold = thBits;
  if (!r.HasPath || r.Passing != passing) {
    r.Path.clear();
    // Flat, the replay jumps from candidate to candidate; no entry is looked at while a position
    // is open or on the bar that closed it.
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (!(candidates[k].Conf >= th)) continue;
      size_t& end = r.Ends[k];
      if (end == Replays::notYet) end = managed(candidates, k, s, r.Closed);
      if (end == Replays::openAtEnd) break;  // still open at the end: no trade
      r.Path.push_back(end);
      const int64_t exitIndex = r.Closed[end].ExitIndex;
      while (k + 1 < candidates.size() && candidates[k + 1].Index <= exitIndex) ++k;
    }
    r.HasPath = true;
    r.Passing = passing;
    r.HasResult = false;
  }
  const auto chargeBits = std::bit_cast<uint64_t>(charge);
  if (r.HasResult && r.Charge == chargeBits && (r.WithTrades || !withTrades)) return r.Result;

  const bool funded = funding_.has_value();
  Book book;
  book.trades = std::move(r.Result.Trades);  // its storage, kept from replay to replay
  book.trades.clear();
  for (const size_t end : r.Path) {
    if (!withTrades) {
      Trade t = r.Closed[end];
      chargeCost(t, charge, funded);
      bookFigures(book, t);
      continue;
    }
    Trade& t = book.trades.emplace_back(r.Closed[end]);
    chargeCost(t, charge, funded);
    bookFigures(book, t);
  }
  r.Result.Metrics = bookMetrics(book);
  r.Result.Trades = std::move(book.trades);
  r.HasResult = true;
  r.Charge = chargeBits;
  r.WithTrades = withTrades;
  return r.Result;
}

size_t SeriesReplay::managed(const std::vector<Candidate>& candidates, size_t k,
                             const RunSettings& s, std::vector<Trade>& closed) const {
  const Candidate& cand = candidates[k];
  Position pos;
  pos.side = s.isShort ? Side::Short : Side::Long;
  pos.entryTime = cand.OpenTime;
  pos.entryIdx = cand.Index;
  pos.entry = cand.Close;
  pos.conf = cand.Conf;
  pos.entryRSI = cand.RSI;
  pos.entryHist = cand.Hist;
  pos.entrySlope = cand.Slope;
  // The bars after the next candidate, fetched while this position is managed.
  if (k + 1 < candidates.size()) {
    constexpr auto smallLen = static_cast<int64_t>(smallBlock);
    const int64_t next = candidates[k + 1].Index + 1;
    prefetchBars(
        next, std::min(next - next % smallLen + smallLen - 1, static_cast<int64_t>(c_.size()) - 1));
  }
  Trade t;
  Ladder fills;
  if (!manage(pos, s, t, funding_ ? &fills : nullptr)) return Replays::openAtEnd;
  // Funding depends on the position's path alone, not on the threshold or the costs.
  if (funding_) {
    t.FundingROI =
        fundingROI(c_, pos, fills, t.ExitIndex, funding_->Rates, funding_->BarMillis, s.leverage);
  }
  closed.push_back(t);
  return closed.size() - 1;
}

SimResult simulate(std::span<const Candle> c, Strategy strategy, double th,
                   const CostConfig& costCfg) {
  // Settings do not depend on the series' values, so a refused run skips the indicators.
  if (c.size() < 80 || !deriveRunSettings(c, strategy, th, costCfg)) return {};
  SeriesReplay r;
  r.load(c);
  return r.replay(strategy, th, costCfg);
}

}  // namespace vantrel
