// core/core.cpp: error formatting, rounding and saturating integer arithmetic.
#include "core/core.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace vantrel {

Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int n = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return Error{std::move(text)};
}

namespace {

// Nearest whole number, halves away from zero. The remainder of a truncation is exact in binary
// floating point, so no addition of 0.5 can round the wrong way (0.49999999999999994).
double roundHalfAway(double y) {
  const double whole = std::trunc(y);
  const double rest = y - whole;
  if (std::fabs(rest) >= 0.5) return whole + std::copysign(1.0, y);
  return whole;
}

double roundTo(double x, double scale) { return roundHalfAway(x * scale) / scale; }

}  // namespace

double round2(double x) { return roundTo(x, 100.0); }
double round4(double x) { return roundTo(x, 10000.0); }
double round6(double x) { return roundTo(x, 1000000.0); }
double roundPrice(double x) { return roundTo(x, 100000000.0); }

double clamp(double x, double a, double b) {
  if (x < a) return a;
  if (x > b) return b;
  return x;
}

double nanMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a < b ? b : a;
}

double nanMin(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

}  // namespace vantrel
