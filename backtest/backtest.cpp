// backtest/backtest.cpp: the replay of one strategy over one candle series: catalogue rules,
// entry signals, position management and the accounting of closed trades.
#include "backtest/backtest.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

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
  switch (barMillis(c)) {
    case 60000:
      return "1m";
    case 180000:
      return "3m";
    case 300000:
      return "5m";
    case 900000:
      return "15m";
    case 1800000:
      return "30m";
    case 3600000:
      return "1h";
    case 7200000:
      return "2h";
    default:
      return "";
  }
}

RefinedTarget refinedThreshold(std::string_view intervalLabel) {
  if (intervalLabel == "3m") return {0.10, true};
  if (intervalLabel == "5m") return {0.25, true};
  return {0, false};
}

bool allowStrategy1Refined(std::string_view intervalLabel, double th) {
  const RefinedTarget t = refinedThreshold(intervalLabel);
  return t.Ok && std::fabs(th - t.Target) < 1e-9;
}

double refinedStop(std::string_view intervalLabel) {
  if (intervalLabel == "1m") return 7.5;
  if (intervalLabel == "3m" || intervalLabel == "5m") return 8;
  if (intervalLabel == "30m") return 8.5;
  return 9;
}

BreakEven refinedBreakEven(std::string_view intervalLabel) {
  if (intervalLabel == "1m") return {2.5, 0.2};
  if (intervalLabel == "3m") return {3.8, 0.4};
  if (intervalLabel == "5m") return {3.4, 0.3};
  if (intervalLabel == "30m") return {4.5, 0.6};
  if (intervalLabel == "1h" || intervalLabel == "2h") return {5, 0.8};
  return {4.5, 0.5};
}

int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel) {
  if (c.size() < 2) return 0;
  const int64_t barMs = barMillis(c);
  if (barMs <= 0) return 0;
  double maxHoldHours = 24;
  if (intervalLabel == "1m") {
    maxHoldHours = 8;
  } else if (intervalLabel == "3m" || intervalLabel == "5m") {
    maxHoldHours = 18;
  } else if (intervalLabel == "30m") {
    maxHoldHours = 48;
  } else if (intervalLabel == "1h" || intervalLabel == "2h") {
    maxHoldHours = 72;
  }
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

std::optional<RunSettings> deriveRunSettings(std::span<const Candle> c, std::string_view strategy,
                                             double th, const CostConfig& costCfg) {
  const std::string intervalLabel = detectInterval(c);
  RunSettings s;
  s.isShort = strategy == "strategy2_baseline";
  s.isRefinedLong = strategy == "strategy1_refined";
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

namespace {

// side == "LONG", without a library call on every managed bar.
bool isLongSide(const std::string& side) {
  return side.size() == 4 && std::memcmp(side.data(), "LONG", 4) == 0;
}

// The rare end of a position, kept out of line so the per-bar step stays small.
[[gnu::noinline]] std::optional<Trade> closePosition(Position& pos, const Candle& bar, int64_t i,
                                                     bool isLong, bool stopped,
                                                     bool shouldBreakEven, bool shouldTimeExit,
                                                     bool done, const RunSettings& s) {
  const char* reason = nullptr;
  double exitPrice = 0;
  double exit = 0;
  const double unit = s.leverage * 100;
  if (stopped) {
    reason = "stop_loss";
    exitPrice = isLong ? pos.entry * (1 - s.stop / unit) : pos.entry / (1 - s.stop / unit);
    exit = -s.stop;
  } else if (shouldBreakEven) {
    reason = "break_even_lock";
    exitPrice = pos.entry * (s.breakEvenFloor / unit + 1);
    exit = s.breakEvenFloor;
  } else if (shouldTimeExit || !done) {
    reason = shouldTimeExit ? "time_stop" : "end_of_window";
    exitPrice = bar.Close;
    exit = isLong ? moveROI(bar.Close / pos.entry, s.leverage)
                  : moveROI(pos.entry / bar.Close, s.leverage);
  } else {
    reason = "tp_full";
    exitPrice = bar.Close;
    exit = 0;
  }
  pos.realized = pos.remain * exit + pos.realized;
  const double grossROI = round2(pos.realized);
  const double costROI = round2(s.roundTripCost);
  const double tradeROI = round2(grossROI - costROI);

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
  t.GrossRealizedROI = grossROI;
  t.CostROI = costROI;
  t.RealizedROI = tradeROI;
  t.TPHits = pos.nextTP;
  t.ExitReason = reason;
  return closed;
}

// One bar of an open position, inlined into the bar loop, where the side is known up front.
[[gnu::always_inline]] inline std::optional<Trade> stepPosition(Position& pos, const Candle& bar,
                                                                int64_t i, int64_t last,
                                                                const RunSettings& s, bool isLong) {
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
                               const RunSettings& s) {
  return stepPosition(pos, bar, i, last, s, isLongSide(pos.side));
}

void bookTrade(Book& book, Trade t) {
  book.grossTotal = book.grossTotal + t.GrossRealizedROI;
  book.costTotal = book.costTotal + t.CostROI;
  book.equity = t.RealizedROI + book.equity;
  if (book.equity > book.peak) book.peak = book.equity;
  if (book.peak > 0 && book.peak - book.equity > book.dd) book.dd = book.peak - book.equity;
  book.trades.push_back(std::move(t));
}

Metrics bookMetrics(const Book& book) {
  Metrics m;
  double total = 0;
  for (const Trade& t : book.trades) {
    if (t.RealizedROI > 0) ++m.Wins;
    total = total + t.RealizedROI;
  }
  m.Trades = static_cast<int64_t>(book.trades.size());
  m.Losses = m.Trades - m.Wins;
  if (m.Trades > 0) m.WinRate = round4(static_cast<double>(m.Wins) / static_cast<double>(m.Trades));
  m.GrossRealizedROI = round2(book.grossTotal);
  m.CostROI = round2(book.costTotal);
  m.RealizedROI = round2(total);
  m.MaxDrawdown = round2(book.dd);
  return m;
}

SimResult simulate(std::span<const Candle> c, std::string_view strategy, double th,
                   const CostConfig& costCfg) {
  SimResult out;
  if (c.size() < 80) return out;
  // Settings do not depend on the series' values, so a refused run skips the indicators.
  const std::optional<RunSettings> settings = deriveRunSettings(c, strategy, th, costCfg);
  if (!settings) return out;
  const RunSettings& s = *settings;

  // Sized once and filled in one pass, without a capacity test per bar.
  std::vector<double> closes(c.size());
  for (size_t i = 0; i < c.size(); ++i) closes[i] = c[i].Close;
  const std::vector<double> rsis = rsi(closes, 14);
  // Only the histogram is read: a defined hist[i] implies a defined sig[i]. The line and the
  // signal line are freed at once so that the averages can reuse their memory.
  const std::vector<double> hist = std::move(macd(closes, 12, 26, 9).Hist);
  // Only the refined strategy's trend filter reads the two averages; the baselines would
  // compute them for nothing.
  std::vector<double> ema20, ema50;
  if (s.isRefinedLong) {
    ema20 = ema(closes, 20);
    ema50 = ema(closes, 50);
  }

  const auto last = static_cast<int64_t>(c.size()) - 1;
  Book book;
  Position pos;
  bool open = false;
  for (size_t i = 35; i < c.size(); ++i) {
    if (std::isnan(rsis[i]) || std::isnan(hist[i]) || std::isnan(hist[i - 1])) continue;
    const auto idx = static_cast<int64_t>(i);
    if (open) {
      if (std::optional<Trade> t = stepPosition(pos, c[i], idx, last, s, !s.isShort)) {
        bookTrade(book, std::move(*t));
        open = false;
      }
      continue;
    }
    // Few bars turn: test that before the averages and the close are read.
    if (!histTurn(s.isShort, hist[i], hist[i - 1])) continue;
    const double e20 = s.isRefinedLong ? ema20[i] : nan;
    const double e50 = s.isRefinedLong ? ema50[i] : nan;
    const std::optional<double> conf =
        entrySignal(s, th, rsis[i], hist[i], hist[i - 1], e20, e50, closes[i]);
    if (!conf) continue;
    pos = Position{};
    pos.side = s.isShort ? "SHORT" : "LONG";
    pos.entryTime = c[i].OpenTime;
    pos.entryIdx = idx;
    pos.entry = c[i].Close;
    pos.conf = *conf;
    pos.entryRSI = rsis[i];
    pos.entryHist = hist[i];
    pos.entrySlope = hist[i] - hist[i - 1];
    open = true;
  }
  out.Metrics = bookMetrics(book);
  out.Trades = std::move(book.trades);
  return out;
}

}  // namespace vantrel
