// indicators/indicators.h: pure series over closes; inputs never modified. A result has its
// input's length, element i belongs to bar i, and NaN marks "not enough data yet".
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/core.h"

namespace vantrel {

struct MACDSeries {
  std::vector<double> Line, Sig, Hist;
};

// Wilder's RSI from an average gain and loss; 100 when the loss is exactly 0.
inline double rsiVal(double g, double l) {
  if (l == 0) return 100;
  const double rs = g / l;
  return 100 - 100 / (1 + rs);
}
std::vector<double> rsi(std::span<const double> v, int period);
// Seeded with the simple mean of the first `period` values.
std::vector<double> ema(std::span<const double> vals, int period);
// As ema, but seeded at the first value that is not NaN.
std::vector<double> emaSkipNaN(std::span<const double> vals, int period);
MACDSeries macd(std::span<const double> vals, int fast, int slow, int sigp);

namespace detail {

// nanMax(x, 0) without a branch: the larger of x and 0, x itself when NaN, and x's own zero for
// a zero x. MAXSD returns its second operand when either is NaN or both are zero.
inline double maxZero(double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
  return x < 0 ? 0 : x;
#endif
}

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
      return std::numeric_limits<double>::quiet_NaN();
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
  double value_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace detail

// The one pass over the closes behind IndicatorSet, bar after bar from index 0, for callers
// that keep only some of the values: RSI(14), EMA(20), EMA(50) and MACD(12, 26, 9), each with
// the bits the functions above give it (a NaN may differ in sign or payload).
class IndicatorStep {
 public:
  struct Values {
    // RSI(14)'s average gain and loss: rsiVal(AvgGain, AvgLoss) is the RSI (NaN before bar 14).
    // Both are at least 0 or NaN.
    double AvgGain, AvgLoss;
    double Ema20, Ema50, Line, Sig, Hist;
  };

  // True once every series is past its seed: from then on step() gives the next bar.
  bool seeded() const { return i_ >= 50 && sigCount_ == sigPeriod; }
  // The next bar under the seeding rules, element by element.
  Values warmUp(double close);
  // The next bar once seeded: the plain recurrences, where a NaN operand yields NaN by itself,
  // so ef - es, line - sig and nanMax(d, 0) need no test and nothing branches.
  Values step(double x) {
    const double d = x - prevClose_;
    prevClose_ = x;
    ag_ = (ag_ * (per - 1) + detail::maxZero(d)) / per;
    al_ = (al_ * (per - 1) + detail::maxZero(-d)) / per;
    const double line = e12_.step(x) - e26_.step(x);
    const double sig = sig_.step(line);
    return {ag_, al_, e20_.step(x), e50_.step(x), line, sig, line - sig};
  }

 private:
  static constexpr size_t rsiPeriod = 14;
  static constexpr double per = 14;
  static constexpr size_t sigPeriod = 9;

  size_t i_ = 0;  // bars seen
  detail::RunningEma e12_{12}, e26_{26}, e20_{20}, e50_{50}, sig_{static_cast<int>(sigPeriod)};
  double gain_ = 0, loss_ = 0;
  double ag_ = std::numeric_limits<double>::quiet_NaN();
  double al_ = std::numeric_limits<double>::quiet_NaN();
  double prevClose_ = std::numeric_limits<double>::quiet_NaN();
  bool sigStarted_ = false;  // the signal line's seed starts at the first defined line value
  size_t sigCount_ = 0;      // line values fed to it, up to its period
};

// The series the engine reads, all from one pass over the closes: RSI(14), EMA(20), EMA(50)
// and MACD(12, 26, 9). Each element holds the same bits as the functions above give it (a NaN
// may differ in sign or payload). The storage is kept from one series to the next, so a worker
// that replays many series allocates only when a longer one comes.
class IndicatorSet {
 public:
  void compute(std::span<const double> closes);
  void compute(std::span<const Candle> candles);  // over their closes

  size_t size() const { return n_; }
  std::span<const double> rsi() const { return {rsi_.data(), n_}; }
  std::span<const double> ema20() const { return {ema20_.data(), n_}; }
  std::span<const double> ema50() const { return {ema50_.data(), n_}; }
  std::span<const double> line() const { return {line_.data(), n_}; }
  std::span<const double> sig() const { return {sig_.data(), n_}; }
  std::span<const double> hist() const { return {hist_.data(), n_}; }

 private:
  template <class Close>
  void fill(size_t n, Close close);

  size_t n_ = 0;
  std::vector<double> rsi_, ema20_, ema50_, line_, sig_, hist_;
};

}  // namespace vantrel
