// tests/support/reference_replay.h: the replay the grid's shared one replaced, kept to check it
// against: the indicators recomputed on every call, every entry rule evaluated on every flat bar,
// an open position managed on every bar, and funding, when given, from the share open after
// every bar. Header-only, so that the fuzz targets can use it too.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backtest/backtest.h"
#include "backtest/internal.h"
#include "indicators/indicators.h"

namespace vantrel {

// The funding of a position held from bar e to bar x, the share open after each bar's step in
// open: bar by bar, with no search.
inline double referenceFunding(std::span<const Candle> c, const Position& pos, size_t x,
                               const std::vector<double>& open, const SeriesFunding& f) {
  const auto e = static_cast<size_t>(pos.entryIdx);
  double sum = 0;
  for (const FundingRate& r : f.Rates) {
    if (r.Time < c[e].OpenTime + f.BarMillis || r.Time > c[x].OpenTime) continue;
    size_t j = e;
    while (j + 1 <= x && c[j + 1].OpenTime <= r.Time) ++j;
    const double price = c[j].OpenTime == r.Time ? c[j].Open : c[j].Close;
    // The bars opened before the settlement: up to j, or j - 1 when j opens at it.
    const size_t before = c[j].OpenTime == r.Time ? j - 1 : j;
    const double remain = open[before - e];
    const double pay = r.Rate * remain * (price / pos.entry) * 5 * 100;
    sum = sum + (pos.side == Side::Long ? -pay : pay);
  }
  return round2(sum);
}

inline SimResult referenceSimulate(std::span<const Candle> c, Strategy strategy, double th,
                                   const CostConfig& costCfg,
                                   const SeriesFunding* funding = nullptr) {
  SimResult out;
  if (c.size() < 80) return out;
  const std::optional<RunSettings> settings = deriveRunSettings(c, strategy, th, costCfg);
  if (!settings) return out;
  const RunSettings& s = *settings;
  std::vector<double> closes;
  for (const Candle& k : c) closes.push_back(k.Close);
  const std::vector<double> rsis = rsi(closes, 14);
  const MACDSeries m = macd(closes, 12, 26, 9);
  const std::vector<double> ema20 = ema(closes, 20), ema50 = ema(closes, 50);
  const auto last = static_cast<int64_t>(c.size()) - 1;
  Book book;
  Position pos;
  bool open = false;
  std::vector<double> remains;  // after each bar from the entry bar on
  for (size_t i = 35; i < c.size(); ++i) {
    if (std::isnan(rsis[i]) || std::isnan(m.Hist[i]) || std::isnan(m.Hist[i - 1]) ||
        std::isnan(m.Sig[i])) {
      continue;
    }
    const auto idx = static_cast<int64_t>(i);
    if (open) {
      remains.resize(i - static_cast<size_t>(pos.entryIdx), remains.back());
      if (std::optional<Trade> t = manageBar(pos, c[i], idx, last, s)) {
        if (funding != nullptr) {
          t->FundingROI = referenceFunding(c, pos, i, remains, *funding);
          t->RealizedROI = round2(t->GrossRealizedROI - t->CostROI + t->FundingROI);
        }
        bookTrade(book, std::move(*t));
        open = false;
      }
      remains.push_back(pos.remain);
      continue;
    }
    const std::optional<double> conf =
        entrySignal(s, th, rsis[i], m.Hist[i], m.Hist[i - 1], ema20[i], ema50[i], closes[i]);
    if (!conf) continue;
    pos = Position{};
    pos.side = s.isShort ? Side::Short : Side::Long;
    pos.entryTime = c[i].OpenTime;
    pos.entryIdx = idx;
    pos.entry = c[i].Close;
    pos.conf = *conf;
    pos.entryRSI = rsis[i];
    pos.entryHist = m.Hist[i];
    pos.entrySlope = m.Hist[i] - m.Hist[i - 1];
    open = true;
    remains.assign(1, 1.0);
  }
  out.Metrics = bookMetrics(book);
  out.Trades = std::move(book.trades);
  return out;
}

}  // namespace vantrel
