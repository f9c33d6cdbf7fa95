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

double rsiVal(double g, double l) {
  if (l == 0) return 100;
  const double rs = g / l;
  return 100 - 100 / (1 + rs);
}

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

namespace {

// ema's recurrence for one period, fed one value at a time from index 0.
class RunningEma {
 public:
  explicit RunningEma(int period)
      : period_(static_cast<size_t>(period)),
        per_(static_cast<double>(period)),
        k_(2.0 / (static_cast<double>(period) + 1.0)),
        keep_(1.0 - k_) {}

  // Element i of ema(vals, period), vals[i] being x.
  double warmUp(size_t i, double x) {
    if (i + 1 < period_) {
      sum_ += x;
      return nan;
    }
    if (i + 1 == period_) {
      sum_ += x;
      value_ = sum_ / per_;
      return value_;
    }
    return step(x);
  }
  double step(double x) {
    value_ = x * k_ + value_ * keep_;
    return value_;
  }

 private:
  size_t period_;
  double per_, k_, keep_;
  double sum_ = 0;
  double value_ = nan;
};

}  // namespace

void IndicatorSet::compute(std::span<const double> closes) {
  fill(closes.size(), [closes](size_t i) { return closes[i]; });
}

void IndicatorSet::compute(std::span<const Candle> candles) {
  fill(candles.size(), [candles](size_t i) { return candles[i].Close; });
}

// The warm-up runs each series' seeding rules element by element; once every series is past
// its seed, the rest is the plain recurrences, where a NaN operand yields NaN by itself:
// ef - es, line - sig and nanMax(d, 0) need no test there.
template <class Close>
void IndicatorSet::fill(size_t n, Close close) {
  n_ = n;
  if (rsi_.size() < n) {
    for (std::vector<double>* v : {&rsi_, &ema20_, &ema50_, &line_, &sig_, &hist_}) v->resize(n);
  }
  constexpr size_t rsiPeriod = 14;
  constexpr double per = 14;
  constexpr size_t sigPeriod = 9;
  RunningEma e12(12), e26(26), e20(20), e50(50), sig(static_cast<int>(sigPeriod));
  double gain = 0, loss = 0, ag = nan, al = nan;
  double prevClose = nan;
  bool sigStarted = false;  // the signal line's seed starts at the first defined line value
  size_t sigCount = 0;      // line values fed to it, up to its period

  size_t i = 0;
  for (; i < n && !(i >= 50 && sigCount == sigPeriod); ++i) {
    const double x = close(i);
    double r = nan;
    if (i > 0) {
      const double d = x - prevClose;
      if (i <= rsiPeriod) {
        // A NaN difference counts as a loss.
        if (d >= 0) {
          gain += d;
        } else {
          loss += -d;
        }
        if (i == rsiPeriod) {
          ag = gain / per;
          al = loss / per;
          r = rsiVal(ag, al);
        }
      } else {
        ag = (ag * (per - 1) + nanMax(d, 0)) / per;
        al = (al * (per - 1) + nanMax(-d, 0)) / per;
        r = rsiVal(ag, al);
      }
    }
    prevClose = x;
    rsi_[i] = r;
    ema20_[i] = e20.warmUp(i, x);
    ema50_[i] = e50.warmUp(i, x);
    const double f = e12.warmUp(i, x);
    const double s = e26.warmUp(i, x);
    const double line = std::isnan(f) || std::isnan(s) ? nan : f - s;
    line_[i] = line;
    double sv = nan;
    if (!sigStarted && !std::isnan(line)) sigStarted = true;
    if (sigStarted) {
      // Index within the signal line's own series, which starts at sigStart.
      sv = sig.warmUp(sigCount, line);
      if (sigCount < sigPeriod) ++sigCount;
    }
    sig_[i] = sv;
    hist_[i] = std::isnan(line) || std::isnan(sv) ? nan : line - sv;
  }
  for (; i < n; ++i) {
    const double x = close(i);
    const double d = x - prevClose;
    prevClose = x;
    // nanMax(d, 0) and nanMax(-d, 0), NaN passing through as the left operand.
    const double g = d < 0 ? 0 : d;
    const double l = -d < 0 ? 0 : -d;
    ag = (ag * (per - 1) + g) / per;
    al = (al * (per - 1) + l) / per;
    rsi_[i] = rsiVal(ag, al);
    ema20_[i] = e20.step(x);
    ema50_[i] = e50.step(x);
    const double line = e12.step(x) - e26.step(x);
    line_[i] = line;
    const double sv = sig.step(line);
    sig_[i] = sv;
    hist_[i] = line - sv;
  }
}

}  // namespace vantrel
