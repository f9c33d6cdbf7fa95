// indicators/indicators.h: pure series over closes; inputs never modified. A result has its
// input's length, element i belongs to bar i, and NaN marks "not enough data yet".
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/core.h"

namespace vantrel {

struct MACDSeries {
  std::vector<double> Line, Sig, Hist;
};

// Wilder's RSI from an average gain and loss; 100 when the loss is exactly 0.
double rsiVal(double g, double l);
std::vector<double> rsi(std::span<const double> v, int period);
// Seeded with the simple mean of the first `period` values.
std::vector<double> ema(std::span<const double> vals, int period);
// As ema, but seeded at the first value that is not NaN.
std::vector<double> emaSkipNaN(std::span<const double> vals, int period);
MACDSeries macd(std::span<const double> vals, int fast, int slow, int sigp);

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
