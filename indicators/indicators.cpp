// indicators/indicators.cpp: RSI, EMA and MACD with the exact operation order the output
// figures depend on; NaN marks every element that has no value.
#include "indicators/indicators.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace vantrel {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Unlike std::max and std::fmax, a NaN in either argument gives NaN.
double nanMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return nan;
  return a < b ? b : a;
}

std::vector<double> nans(size_t n) { return std::vector<double>(n, nan); }

// The recurrence shared by both averages, from index `from` on; out[from - 1] is the seed.
void emaTail(std::span<const double> vals, std::vector<double>& out, size_t from, int period,
             bool skipNaN) {
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  const double keep = 1.0 - k;
  // out[i - 1] stays in a register rather than being read back from memory.
  double prev = out[from - 1];
  for (size_t i = from; i < vals.size(); ++i) {
    if (skipNaN && std::isnan(vals[i])) {
      prev = nan;  // out[i] keeps its NaN, and the next element builds on it
      continue;
    }
    prev = vals[i] * k + prev * keep;
    out[i] = prev;
  }
}

}  // namespace

double rsiVal(double g, double l) {
  if (l == 0) return 100;
  const double rs = g / l;
  return 100 - 100 / (1 + rs);
}

std::vector<double> rsi(std::span<const double> v, int period) {
  std::vector<double> out = nans(v.size());
  if (period < 1) return out;
  const size_t p = static_cast<size_t>(period);
  if (v.size() <= p) return out;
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
  out[p] = rsiVal(ag, al);
  for (size_t i = p + 1; i < v.size(); ++i) {
    const double d = v[i] - v[i - 1];
    const double g = nanMax(d, 0);
    const double l = nanMax(-d, 0);
    ag = (ag * (per - 1) + g) / per;
    al = (al * (per - 1) + l) / per;
    out[i] = rsiVal(ag, al);
  }
  return out;
}

std::vector<double> ema(std::span<const double> vals, int period) {
  std::vector<double> out = nans(vals.size());
  if (period < 1) return out;
  const size_t p = static_cast<size_t>(period);
  if (vals.size() < p) return out;
  double sum = 0;
  for (size_t i = 0; i < p; ++i) sum += vals[i];
  out[p - 1] = sum / static_cast<double>(period);
  emaTail(vals, out, p, period, false);
  return out;
}

std::vector<double> emaSkipNaN(std::span<const double> vals, int period) {
  std::vector<double> out = nans(vals.size());
  if (period < 1) return out;
  const size_t p = static_cast<size_t>(period);
  size_t start = 0;
  while (start < vals.size() && std::isnan(vals[start])) ++start;
  if (start == vals.size() || vals.size() - start < p) return out;
  double sum = 0;
  for (size_t i = start; i < start + p; ++i) sum += vals[i];
  const size_t idx = start + p - 1;
  out[idx] = sum / static_cast<double>(period);
  emaTail(vals, out, idx + 1, period, true);
  return out;
}

MACDSeries macd(std::span<const double> vals, int fast, int slow, int sigp) {
  MACDSeries m;
  // The fast average's storage becomes the line: one allocation fewer.
  m.Line = ema(vals, fast);
  const std::vector<double> es = ema(vals, slow);
  for (size_t i = 0; i < m.Line.size(); ++i) {
    const double f = m.Line[i];
    m.Line[i] = std::isnan(f) || std::isnan(es[i]) ? nan : f - es[i];
  }
  m.Sig = emaSkipNaN(m.Line, sigp);
  m.Hist = nans(vals.size());
  for (size_t i = 0; i < m.Hist.size(); ++i) {
    if (!std::isnan(m.Line[i]) && !std::isnan(m.Sig[i])) m.Hist[i] = m.Line[i] - m.Sig[i];
  }
  return m;
}

}  // namespace vantrel
