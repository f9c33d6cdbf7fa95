// indicators/indicators.h: pure series over closes; inputs never modified. A result has its
// input's length, element i belongs to bar i, and NaN marks "not enough data yet".
#pragma once

#include <span>
#include <vector>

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

}  // namespace vantrel
