// The replay over candles the exchange might send: open times of any spacing, prices that are
// zero, negative, huge, tiny, NaN or infinite, and any costs. simulate never crashes, what it
// returns holds together (counts that add up, trades inside the series in order, the fields
// each trade must carry), and the grid's shared replay gives the same bits as the reference
// that manages every bar.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"
#include "fuzz/target.h"
#include "tests/support/reference_replay.h"

namespace vantrel {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double awkward[] = {nan, inf, -inf, 0, -1, 1e308, 5e-324, 1e-300, -0.0, 1e15};

class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool done() const { return pos_ >= size_; }
  std::size_t size() const { return size_; }
  uint8_t at(std::size_t i) const { return size_ == 0 ? 0 : data_[i % size_]; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

int64_t stepOf(uint8_t sel) {
  static constexpr int64_t steps[] = {60000, 180000, 300000, 900000, 1800000, 3600000, 7200000};
  if (sel < 7 * 30) return steps[sel % 7];                // mostly real bars
  if (sel < 240) return static_cast<int64_t>(sel) - 230;  // zero, negative and tiny spacings
  return std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sel - 238);
}

bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same(const SimResult& a, const SimResult& b) {
  const Metrics &x = a.Metrics, &y = b.Metrics;
  if (x.Trades != y.Trades || x.Wins != y.Wins || x.Losses != y.Losses ||
      !same(x.WinRate, y.WinRate) || !same(x.GrossRealizedROI, y.GrossRealizedROI) ||
      !same(x.CostROI, y.CostROI) || !same(x.RealizedROI, y.RealizedROI) ||
      !same(x.MaxDrawdown, y.MaxDrawdown) || a.Trades.size() != b.Trades.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.Trades.size(); ++k) {
    const Trade &s = a.Trades[k], &t = b.Trades[k];
    if (s.Side != t.Side || s.ExitReason != t.ExitReason || s.EntryTime != t.EntryTime ||
        s.ExitTime != t.ExitTime || s.EntryIndex != t.EntryIndex || s.ExitIndex != t.ExitIndex ||
        s.HoldBars != t.HoldBars || s.TPHits != t.TPHits) {
      return false;
    }
    for (const auto f : {&Trade::EntryPrice, &Trade::ExitPrice, &Trade::EntryRSI, &Trade::EntryHist,
                         &Trade::EntrySlope, &Trade::Confidence, &Trade::MFE, &Trade::MAE,
                         &Trade::GrossRealizedROI, &Trade::CostROI, &Trade::RealizedROI}) {
      if (!same(s.*f, t.*f)) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace vantrel

// Layout: candle count, spacing, fee and slippage selectors, then one byte per bar for the
// walk of the close (reused cyclically), and the rest as (bar, field, value) spoilers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  if (size < 4) return 0;
  Bytes in(data, size);
  const std::size_t n = 80 + static_cast<std::size_t>(in.next()) * 2;
  const int64_t step = stepOf(in.next());
  const uint8_t feeSel = in.next();
  const uint8_t slipSel = in.next();
  CostConfig costs;
  costs.FeeBps = feeSel < 10 ? awkward[feeSel] : (feeSel % 16) * 0.5;
  costs.SlippageBps = slipSel < 10 ? awkward[slipSel] : (slipSel % 8) * 0.25;

  std::vector<Candle> c(n);
  double close = 100;
  int64_t t = 1747094400000;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = in.at(4 + i);
    const double open = close;
    close = close * (1 + (static_cast<double>(b) - 127.5) / 1500);
    const double swing = std::fabs(close - open) * 0.3 + close * 0.001;
    c[i] = {t, open, std::max(open, close) + swing, std::min(open, close) - swing, close, 10};
    t = saturatingAdd(t, step);
  }
  // Spoilers come from the bytes after the walk.
  Bytes tail(data + std::min(size, 4 + n), size - std::min(size, 4 + n));
  while (!tail.done()) {
    const std::size_t i = (static_cast<std::size_t>(tail.next()) * 3) % n;
    const uint8_t field = tail.next() % 6;
    const double v = awkward[tail.next() % 10];
    Candle& k = c[i];
    double* fields[] = {&k.Open, &k.High, &k.Low, &k.Close, &k.Volume};
    if (field == 5) {
      k.OpenTime =
          std::isnan(v) ? std::numeric_limits<int64_t>::min() : saturatingSub(k.OpenTime, step / 2);
    } else {
      *fields[field] = v;
    }
  }

  static constexpr double thresholds[] = {0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.40, 0.50};
  SeriesReplay shared;
  shared.load(c);
  for (const StrategySpec& spec : strategyCatalogue) {
    const Strategy strategy = spec.Id;
    for (const double th : thresholds) {
      const SimResult r = simulate(c, strategy, th, costs);
      if (!same(r, referenceSimulate(c, strategy, th, costs))) std::abort();
      if (!same(shared.replay(strategy, th, costs), r)) std::abort();
      // Another pair over the same load, as a sweep asks: nothing the first booked may leak.
      const CostConfig other{costs.SlippageBps, costs.FeeBps + 1};
      if (!same(shared.replay(strategy, th, other), simulate(c, strategy, th, other))) std::abort();
      const Metrics& m = r.Metrics;
      if (m.Trades != static_cast<int64_t>(r.Trades.size())) std::abort();
      if (m.Wins < 0 || m.Losses < 0 || m.Wins + m.Losses != m.Trades) std::abort();
      int64_t lastExit = -1;
      for (const Trade& tr : r.Trades) {
        if (tr.EntryIndex < 0 || tr.EntryIndex > tr.ExitIndex ||
            tr.ExitIndex >= static_cast<int64_t>(n) || tr.EntryIndex <= lastExit - 1) {
          std::abort();
        }
        lastExit = tr.ExitIndex;
        if (tr.HoldBars != tr.ExitIndex - tr.EntryIndex) std::abort();
        if (tr.EntryTime != c[static_cast<std::size_t>(tr.EntryIndex)].OpenTime ||
            tr.ExitTime != c[static_cast<std::size_t>(tr.ExitIndex)].OpenTime) {
          std::abort();
        }
        if (tr.TPHits < 0 || tr.TPHits > 3) std::abort();
        if (tr.Side != (spec.IsShort ? Side::Short : Side::Long)) std::abort();
        if (static_cast<size_t>(tr.ExitReason) >= exitReasonCatalogue.size()) std::abort();
      }
    }
  }
  return 0;
}
