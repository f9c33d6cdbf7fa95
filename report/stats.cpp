// report/stats.cpp: the statistics of report/stats.h. Sums run in index order and every formula
// keeps the grouping of its definition, so that another implementation of the same definitions
// agrees to the last few digits.
#include "report/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace vantrel {
namespace {

// Stands for a figure that is not defined. It compares unequal even to itself, so callers test
// with std::isnan and never with ==.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double eulerGamma = 0.5772156649015329;
constexpr double e = std::numbers::e;

double meanOf(std::span<const double> r) {
  double sum = 0;
  for (const double x : r) sum += x;
  return sum / static_cast<double>(r.size());
}

bool flat(std::span<const double> r) {
  return std::all_of(r.begin(), r.end(), [&](double x) { return x == r.front(); });
}

// mean / sample deviation; NaN when the deviation is 0 or n < 2.
double sharpeOf(std::span<const double> r) {
  // With one value the divisor n - 1 below would be 0; with none the unsigned subtraction would
  // wrap.
  if (r.size() < 2 || flat(r)) return nan;
  const double mean = meanOf(r);
  double ss = 0;
  for (const double x : r) ss += (x - mean) * (x - mean);
  const double sd = std::sqrt(ss / static_cast<double>(r.size() - 1));
  // Tiny differences can underflow to 0 when squared, so a series that is not flat may still have
  // no deviation.
  return sd > 0 ? mean / sd : nan;
}

}  // namespace

double normalCDF(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normalQuantile(double p) {
  // Written as a negation so that a NaN p is turned away too.
  if (!(p > 0 && p < 1)) return nan;
  // A rational first guess, then one Halley step on the distribution itself.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  constexpr double low = 0.02425;
  double x = 0;
  if (p < low || p > 1 - low) {
    // Works from the smaller tail: both p = 0.01 and p = 0.99 give q of about 3.03.
    const double q = std::sqrt(-2 * std::log(p < low ? p : 1 - p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    // The quotient is the lower tail's negative quantile. In this branch p > low can only mean the
    // upper tail, whose quantile is its mirror image.
    if (p > low) x = -x;
  } else {
    const double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  // Above one half the error is taken from the upper tail, where it keeps its digits.
  const double err = p > 0.5 ? (1 - p) - 0.5 * std::erfc(x / std::sqrt(2.0)) : normalCDF(x) - p;
  // Both forms of err equal CDF(x) - p, so dividing by the density at x gives the Newton step.
  const double u = err * std::sqrt(2 * std::numbers::pi) * std::exp(x * x / 2);
  // The divisor is Halley's correction: the density's derivative is -x times the density, which
  // leaves x * u / 2.
  return x - u / (1 + x * u / 2);
}

DailyFigures dailyFigures(std::span<const double> r) {
  DailyFigures f;
  f.Sharpe = sharpeOf(r);
  // The peak starts at 0, so a fall from the very first day counts: returns -0.1 and 0.05 give a
  // drawdown of 0.1. Returns are added, not compounded.
  double downside = 0, equity = 0, peak = 0;
  bool loss = false;
  for (const double x : r) {
    const double m = std::min(x, 0.0);
    downside += m * m;
    loss = loss || x < 0;
    equity += x;
    peak = std::max(peak, equity);
    f.MaxDrawdown = std::max(f.MaxDrawdown, peak - equity);
  }
  const double n = static_cast<double>(r.size());
  // The divisor n counts every day, also those without a loss: 0.03 and -0.01 give 0.01 /
  // sqrt(0.0001 / 2), about 1.41. Asking for a loss first also keeps an empty series from dividing
  // by n = 0.
  f.Sortino = loss ? meanOf(r) / std::sqrt(downside / n) : nan;
  f.Skewness = nan;
  f.Kurtosis = nan;
  if (!r.empty() && !flat(r)) {
    const double mean = meanOf(r);
    double m2 = 0, m3 = 0, m4 = 0;
    for (const double x : r) {
      const double dx = x - mean;
      m2 += dx * dx;
      m3 += dx * dx * dx;
      m4 += dx * dx * dx * dx;
    }
    m2 /= n;
    m3 /= n;
    m4 /= n;
    if (m2 > 0) {
      // For returns 0, 0, 0, 4 the mean is 1 and the moments are 3, 6 and 21, so the skewness is 6
      // / 3^1.5 = 1.155 and the kurtosis 21 / 9 = 2.333.
      f.Skewness = m3 / std::pow(m2, 1.5);
      f.Kurtosis = m4 / (m2 * m2);
    }
  }
  return f;
}

// Scores get compared and sorted, and a NaN among them would break the ordering that the sort in
// averageRanks relies on.
double sharpeOrZero(std::span<const double> r) {
  const double s = sharpeOf(r);
  return std::isnan(s) ? 0 : s;
}

double annualised(double perDay) { return perDay * std::sqrt(365.0); }

double expectedMaxSharpe(std::size_t n, double v) {
  if (n < 2) return nan;
  const double trials = static_cast<double>(n);
  // For n = 10 the two quantiles are about 1.28 and 1.79, weighted to 1.57; with v = 0.01 the
  // benchmark is then about 0.157 per day.
  return std::sqrt(v) * ((1 - eulerGamma) * normalQuantile(1 - 1 / trials) +
                         eulerGamma * normalQuantile(1 - 1 / (trials * e)));
}

double expectedMaxSharpe(std::span<const double> sharpes) {
  std::vector<double> defined;
  for (const double s : sharpes) {
    // Undefined ratios also lower the number of trials passed on, not just the variance.
    if (!std::isnan(s)) defined.push_back(s);
  }
  if (defined.size() < 2) return nan;
  const double mean = meanOf(defined);
  double ss = 0;
  for (const double s : defined) ss += (s - mean) * (s - mean);
  return expectedMaxSharpe(defined.size(), ss / static_cast<double>(defined.size() - 1));
}

double probabilisticSharpe(double sharpe, double benchmark, double skewness, double kurtosis,
                           int64_t days) {
  // The variance factor of an estimated Sharpe ratio; for normal returns (skewness 0, kurtosis 3)
  // it is 1 + sharpe^2 / 2.
  const double arg = 1 - skewness * sharpe + (kurtosis - 1) / 4 * (sharpe * sharpe);
  // The negated test also catches a NaN sharpe, skewness or kurtosis, since each enters arg. The
  // benchmark does not, hence its own test. One day passes and yields 0.5 for finite input.
  if (!(arg > 0) || std::isnan(benchmark) || days < 1) return nan;
  return normalCDF((sharpe - benchmark) * std::sqrt(static_cast<double>(days - 1)) /
                   std::sqrt(arg));
}

bool nearlyEqual(double a, double b) {
  const double diff = std::fabs(a - b);
  // The absolute bound serves values near 0, the relative one larger values: at 1000 the tolerance
  // is 1e-9. The relation is not transitive, so a chain of close neighbours can join values that
  // are further apart.
  return diff <= 1e-14 || diff <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

std::vector<double> averageRanks(std::span<const double> x) {
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices instead of values, so that each rank can be written back to its value's own
  // place. The values must not be NaN.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  std::vector<double> ranks(x.size(), 0);
  // For 0.5, 0.2, 0.5 the order is 1, 0, 2: the 0.2 gets rank 1, then i = 1 and j = 3 give both
  // others (1 + 1 + 3) / 2 = 2.5.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && nearlyEqual(x[order[j - 1]], x[order[j]])) ++j;
    // Positions i..j-1 hold ranks i+1..j; each gets their mean.
    const double rank = static_cast<double>(i + 1 + j) / 2;
    for (std::size_t k = i; k < j; ++k) ranks[order[k]] = rank;
    i = j;
  }
  return ranks;
}

double spearman(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size() || a.size() < 2) return nan;
  // Correlating the averaged ranks directly stays right with ties, where the shortcut over squared
  // rank differences does not.
  const std::vector<double> ra = averageRanks(a), rb = averageRanks(b);
  const double ma = meanOf(ra), mb = meanOf(rb);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    sab += (ra[i] - ma) * (rb[i] - mb);
    saa += (ra[i] - ma) * (ra[i] - ma);
    sbb += (rb[i] - mb) * (rb[i] - mb);
  }
  if (saa == 0 || sbb == 0) return nan;
  return sab / std::sqrt(saa * sbb);
}

Overfitting backtestOverfitting(const std::vector<std::vector<double>>& returns) {
  Overfitting o{nan, nan, nan, {}};
  const std::size_t n = returns.size();
  const std::size_t days = n > 0 ? returns.front().size() : 0;
  if (n < 2 || days < 2 * overfittingBlocks) return o;
  // The oldest days are dropped so that the blocks come out equal: 100 days skip 4 and leave
  // blocks of 6.
  const std::size_t skip = days % overfittingBlocks;
  const std::size_t block = (days - skip) / overfittingBlocks;
  std::vector<double> inSample, outSample, scoreIn(n), scoreOut(n);
  std::size_t overfit = 0, losses = 0;
  for (unsigned mask = 0; mask < (1u << overfittingBlocks); ++mask) {
    // A set bit puts a block in sample. Of the 65536 masks, the 12870 with eight bits set are
    // splits, and each appears along with its complement.
    if (std::popcount(mask) != static_cast<int>(overfittingBlocks / 2)) continue;
    for (std::size_t c = 0; c < n; ++c) {
      inSample.clear();
      outSample.clear();
      for (std::size_t k = 0; k < overfittingBlocks; ++k) {
        auto& to = (mask >> k) & 1u ? inSample : outSample;
        const auto from = returns[c].begin() + static_cast<std::ptrdiff_t>(skip + k * block);
        to.insert(to.end(), from, from + static_cast<std::ptrdiff_t>(block));
      }
      scoreIn[c] = sharpeOrZero(inSample);
      scoreOut[c] = sharpeOrZero(outSample);
    }
    std::size_t best = 0;
    for (std::size_t c = 1; c < n; ++c) {
      if (scoreIn[c] > scoreIn[best] && !nearlyEqual(scoreIn[c], scoreIn[best])) best = c;
    }
    const double rank = averageRanks(scoreOut)[best];
    // Dividing by n + 1 keeps omega strictly between 0 and 1 and the logit finite: with 4
    // combinations, rank 4 gives 0.8 and ln 4 = 1.386.
    const double omega = rank / static_cast<double>(n + 1);
    const double logit = std::log(omega / (1 - omega));
    o.Logits.push_back(logit);
    // A middle rank counts as overfit: rank 2 of 3 gives omega 0.5 and logit 0.
    if (logit <= 0) ++overfit;
    double sum = 0;
    for (std::size_t k = 0; k < overfittingBlocks; ++k) {
      if ((mask >> k) & 1u) continue;
      for (std::size_t d = 0; d < block; ++d) sum += returns[best][skip + k * block + d];
    }
    // The margin keeps a sum that is 0 but for rounding from counting as a loss.
    if (sum < -1e-12) ++losses;
  }
  const double splits = static_cast<double>(o.Logits.size());
  o.PBO = static_cast<double>(overfit) / splits;
  o.LossShare = static_cast<double>(losses) / splits;
  // Sorts a copy, because Logits must stay in the order of the splits.
  std::vector<double> sorted = o.Logits;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = sorted.size() / 2;
  o.MedianLogit = sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return o;
}

}  // namespace vantrel
