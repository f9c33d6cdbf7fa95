// indicators/indicators.cpp: RSI, EMA and MACD with the exact operation order the output
// figures depend on; NaN marks every element that has no value.
#include "indicators/indicators.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/core.h"

namespace vantrel {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> nans(size_t n) { return std::vector<double>(n, nan); }

// Room for n elements, the first `undefined` of them NaN: the rest are appended once each, so
// that no element is written twice.
std::vector<double> nanPrefix(size_t n, size_t undefined) {
  std::vector<double> out;
  out.reserve(n);
  out.resize(undefined, nan);
  return out;
}

// The recurrence shared by both averages, appending the elements from out.size() on to the
// seed out.back().
void emaTail(std::span<const double> vals, std::vector<double>& out, int period, bool skipNaN) {
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  const double keep = 1.0 - k;
  // out[i - 1] stays in a register rather than being read back from memory.
  double prev = out.back();
  for (size_t i = out.size(); i < vals.size(); ++i) {
    if (skipNaN && std::isnan(vals[i])) {
      prev = nan;  // out[i] is NaN, and the next element builds on it
    } else {
      prev = vals[i] * k + prev * keep;
    }
    out.push_back(prev);
  }
}

}  // namespace

std::vector<double> rsi(std::span<const double> v, int period) {
  if (period < 1) return nans(v.size());
  const size_t p = static_cast<size_t>(period);
  if (v.size() <= p) return nans(v.size());
  std::vector<double> out = nanPrefix(v.size(), p);
  const double per = static_cast<double>(period);
  double gain = 0;
  double loss = 0;
  for (size_t i = 1; i <= p; ++i) {
    const double d = v[i] - v[i - 1];
    // A NaN difference counts as a loss.
    if (d >= 0) {
      gain += d;
    } else {
      loss += -d;
    }
  }
  double ag = gain / per;
  double al = loss / per;
  out.push_back(rsiVal(ag, al));
  for (size_t i = p + 1; i < v.size(); ++i) {
    const double d = v[i] - v[i - 1];
    const double g = nanMax(d, 0);
    const double l = nanMax(-d, 0);
    ag = (ag * (per - 1) + g) / per;
    al = (al * (per - 1) + l) / per;
    out.push_back(rsiVal(ag, al));
  }
  return out;
}

std::vector<double> ema(std::span<const double> vals, int period) {
  if (period < 1) return nans(vals.size());
  const size_t p = static_cast<size_t>(period);
  if (vals.size() < p) return nans(vals.size());
  double sum = 0;
  for (size_t i = 0; i < p; ++i) sum += vals[i];
  std::vector<double> out = nanPrefix(vals.size(), p - 1);
  out.push_back(sum / static_cast<double>(period));
  emaTail(vals, out, period, false);
  return out;
}

std::vector<double> emaSkipNaN(std::span<const double> vals, int period) {
  if (period < 1) return nans(vals.size());
  const size_t p = static_cast<size_t>(period);
  size_t start = 0;
  while (start < vals.size() && std::isnan(vals[start])) ++start;
  if (start == vals.size() || vals.size() - start < p) return nans(vals.size());
  double sum = 0;
  for (size_t i = start; i < start + p; ++i) sum += vals[i];
  std::vector<double> out = nanPrefix(vals.size(), start + p - 1);
  out.push_back(sum / static_cast<double>(period));
  emaTail(vals, out, period, true);
  return out;
}

MACDSeries macd(std::span<const double> vals, int fast, int slow, int sigp) {
  MACDSeries m;
  // The fast average's storage becomes the line: one allocation fewer.
  m.Line = ema(vals, fast);
  std::vector<double> es = ema(vals, slow);
  for (size_t i = 0; i < m.Line.size(); ++i) {
    const double f = m.Line[i];
    m.Line[i] = std::isnan(f) || std::isnan(es[i]) ? nan : f - es[i];
  }
  m.Sig = emaSkipNaN(m.Line, sigp);
  // The slow average is spent: its storage becomes the histogram.
  for (size_t i = 0; i < es.size(); ++i) {
    es[i] = !std::isnan(m.Line[i]) && !std::isnan(m.Sig[i]) ? m.Line[i] - m.Sig[i] : nan;
  }
  m.Hist = std::move(es);
  return m;
}

}  // namespace vantrel

namespace vantrel {

IndicatorStep::Values IndicatorStep::warmUp(double x) {
  const size_t i = i_++;
  if (i > 0) {
    const double d = x - prevClose_;
    if (i <= rsiPeriod) {
      // A NaN difference counts as a loss.
      if (d >= 0) {
        gain_ += d;
      } else {
        loss_ += -d;
      }
      if (i == rsiPeriod) {
        ag_ = gain_ / per;
        al_ = loss_ / per;
      }
    } else {
      ag_ = (ag_ * (per - 1) + nanMax(d, 0)) / per;
      al_ = (al_ * (per - 1) + nanMax(-d, 0)) / per;
    }
  }
  prevClose_ = x;
  Values v{};
  v.AvgGain = ag_;
  v.AvgLoss = al_;
  v.Ema20 = e20_.warmUp(i, x);
  v.Ema50 = e50_.warmUp(i, x);
  const double f = e12_.warmUp(i, x);
  const double s = e26_.warmUp(i, x);
  v.Line = std::isnan(f) || std::isnan(s) ? nan : f - s;
  v.Sig = nan;
  if (!sigStarted_ && !std::isnan(v.Line)) sigStarted_ = true;
  if (sigStarted_) {
    // Index within the signal line's own series, which starts at its first defined value.
    v.Sig = sig_.warmUp(sigCount_, v.Line);
    if (sigCount_ < sigPeriod) ++sigCount_;
  }
  v.Hist = std::isnan(v.Line) || std::isnan(v.Sig) ? nan : v.Line - v.Sig;
  return v;
}

void IndicatorSet::compute(std::span<const double> closes) {
  fill(closes.size(), [closes](size_t i) { return closes[i]; });
}

void IndicatorSet::compute(std::span<const Candle> candles) {
  fill(candles.size(), [candles](size_t i) { return candles[i].Close; });
}

template <class Close>
void IndicatorSet::fill(size_t n, Close close) {
  n_ = n;
  if (rsi_.size() < n) {
    for (std::vector<double>* v : {&rsi_, &ema20_, &ema50_, &line_, &sig_, &hist_}) v->resize(n);
  }
  IndicatorStep step;
  const auto put = [this](size_t i, const IndicatorStep::Values& v) {
    rsi_[i] = rsiVal(v.AvgGain, v.AvgLoss);
    ema20_[i] = v.Ema20;
    ema50_[i] = v.Ema50;
    line_[i] = v.Line;
    sig_[i] = v.Sig;
    hist_[i] = v.Hist;
  };
  size_t i = 0;
  for (; i < n && !step.seeded(); ++i) put(i, step.warmUp(close(i)));
  // A copy whose address is never taken, so that its state stays in registers.
  IndicatorStep hot = step;
  for (; i < n; ++i) put(i, hot.step(close(i)));
}

}  // namespace vantrel
