// report/stats.h: the statistics that tell an edge from luck, on plain series of daily returns:
// Sharpe and Sortino ratios, drawdown in time, the probabilistic and deflated Sharpe ratio and
// the probability of backtest overfitting by combinatorially symmetric cross-validation. Pure:
// numbers in, numbers out. A figure that is not defined is NaN (null in JSON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantrel {

// The standard normal distribution and its inverse (p in (0, 1); NaN outside).
double normalCDF(double x);
double normalQuantile(double p);

// The figures of one series of daily returns (fractions, not percent).
struct DailyFigures {
  double Sharpe = 0;       // per day: mean / sample deviation (n - 1); NaN when 0 or n < 2
  double Sortino = 0;      // per day: mean / root of the mean of min(r, 0)^2; NaN without a loss
  double MaxDrawdown = 0;  // the largest fall of the running sum below its maximum (from 0)
  double Skewness = 0;     // population moments; NaN when the series is flat
  double Kurtosis = 0;     // not in excess: 3 for a normal distribution
};
DailyFigures dailyFigures(std::span<const double> r);

// Per-day Sharpe, 0 when the deviation is 0 or n < 2: the score of a selection.
double sharpeOrZero(std::span<const double> r);

// A per-day ratio as a yearly one: times the root of 365.
double annualised(double perDay);

// The Sharpe ratio the best of n independent trials reaches by luck, given the sample variance v
// of their Sharpe ratios: the deflated ratio's benchmark. NaN when n < 2.
double expectedMaxSharpe(std::size_t n, double v);
// The same, from the trials' Sharpe ratios themselves (NaN ones left out).
double expectedMaxSharpe(std::span<const double> sharpes);

// The probability that the true per-day Sharpe ratio exceeds benchmark, given the observed one
// over days days with the returns' skewness and kurtosis. NaN when the root's argument is not
// positive, or any input is NaN.
double probabilisticSharpe(double sharpe, double benchmark, double skewness, double kurtosis,
                           int64_t days);

// Values this close are ties: sums of equal trades in another order differ by an ulp.
bool nearlyEqual(double a, double b);

// Ranks from 1 (the lowest), ties (nearlyEqual, counted between neighbours in sorted order)
// sharing their average rank.
std::vector<double> averageRanks(std::span<const double> x);

// Spearman's rank correlation of two series of equal length; NaN with fewer than two values or
// when either has only ties.
double spearman(std::span<const double> a, std::span<const double> b);

struct Overfitting {
  double PBO = 0;              // the share of splits whose in-sample best ranks in the lower half
  double MedianLogit = 0;      // median of the logits; the mean of the middle two
  double LossShare = 0;        // share of splits whose chosen combination loses out of sample
  std::vector<double> Logits;  // one per split, in the order of the splits
};
inline constexpr std::size_t overfittingBlocks = 16;
// returns[c][d]: combination c's return on day d, every combination over the same days, in the
// order that breaks ties (the first wins). The first days % 16 days are left out and the rest cut
// into 16 blocks; each choice of 8 in-sample blocks is a split. All NaN (and no logits) with
// fewer than 32 days or 2 combinations.
Overfitting backtestOverfitting(const std::vector<std::vector<double>>& returns);

}  // namespace vantrel
