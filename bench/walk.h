// bench/walk.h: the benchmarks' candles: the shared market's random walk around 100, one minute
// apart unless told. The same n, spacing and seed give the same candles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/core.h"
#include "tools/market/market.h"

namespace vantrel {

inline std::vector<Candle> walk(size_t n, int64_t stepMillis = 60'000,
                                uint64_t seed = market::SeriesShape{}.Seed) {
  return market::series(
      {.Kind = market::Path::Walk, .Bars = n, .StepMillis = stepMillis, .Seed = seed});
}

// The closes of walk(n).
inline std::vector<double> walkCloses(size_t n) {
  std::vector<double> v;
  v.reserve(n);
  for (const Candle& c : walk(n)) v.push_back(c.Close);
  return v;
}

}  // namespace vantrel
