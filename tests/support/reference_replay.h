// tests/support/reference_replay.h: the replay the grid's shared one replaced, kept to check it
// against: the indicators recomputed on every call, every entry rule evaluated on every flat bar,
// an open position managed on every bar. Header-only, so that the fuzz targets can use it too.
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

inline SimResult referenceSimulate(std::span<const Candle> c, Strategy strategy, double th,
                                   const CostConfig& costCfg) {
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
  for (size_t i = 35; i < c.size(); ++i) {
    if (std::isnan(rsis[i]) || std::isnan(m.Hist[i]) || std::isnan(m.Hist[i - 1]) ||
        std::isnan(m.Sig[i])) {
      continue;
    }
    const auto idx = static_cast<int64_t>(i);
    if (open) {
      if (std::optional<Trade> t = manageBar(pos, c[i], idx, last, s)) {
        bookTrade(book, std::move(*t));
        open = false;
      }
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
  }
  out.Metrics = bookMetrics(book);
  out.Trades = std::move(book.trades);
  return out;
}

}  // namespace vantrel
