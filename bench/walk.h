// bench/walk.h: the benchmarks' candles: a multiplicative random walk around 100 from a fixed
// xorshift seed, with highs and lows a little way off the close so that levels and stops are
// reached now and then. The same n, spacing and seed give the same candles.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/core.h"

namespace vantrel {

inline std::vector<Candle> walk(size_t n, int64_t stepMillis = 60'000,
                                uint64_t seed = 0x9E3779B97F4A7C15u) {
  std::vector<Candle> c(n);
  uint64_t x = seed;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
  };
  double price = 100;
  for (size_t i = 0; i < n; ++i) {
    const double open = price;
    price = price * (1 + (next() - 0.5) * 0.004);
    const double high = std::fmax(open, price) * (1 + next() * 0.003);
    const double low = std::fmin(open, price) * (1 - next() * 0.003);
    c[i] = Candle{1700000000000 + static_cast<int64_t>(i) * stepMillis, open, high, low, price, 1};
  }
  return c;
}

// The closes of walk(n).
inline std::vector<double> walkCloses(size_t n) {
  std::vector<double> v;
  v.reserve(n);
  for (const Candle& c : walk(n)) v.push_back(c.Close);
  return v;
}

}  // namespace vantrel
