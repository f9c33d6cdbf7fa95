#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "report/stats.h"

namespace vantrel {
namespace {

// Relative closeness, for figures that come out of a series expansion.
void expectClose(double got, double want, double rel) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << "want " << want;
}

TEST(Normal, DistributionAndQuantileMatchReferenceValues) {
  // The values of an independent implementation (an exact inverse by bisection on erfc).
  struct Case {
    double X, P;
  };
  const Case cases[] = {{0, 0.5},
                        {1.96, 0.9750021048517796},
                        {-1, 0.15865525393145707},
                        {1.9599639845400536, 0.975},
                        {2.3263478740408408, 0.99},
                        {-2.3263478740408408, 0.01},
                        {1.2815515655446008, 0.9},
                        {-6.361340902404056, 1e-10},
                        {7.0344869100478356, 1 - 1e-12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.X));
    expectClose(normalCDF(c.X), c.P, 1e-13);
    expectClose(normalQuantile(c.P), c.X, 1e-12);
  }
  for (const double p : {0.0, 1.0, -0.5, std::nan("")}) EXPECT_TRUE(std::isnan(normalQuantile(p)));
}

TEST(DeflatedSharpe, ReproducesThePublishedExample) {
  // 100 trials whose annualised Sharpe ratios vary by 1/2, the best at 2.5 a year over 1,250
  // days with skewness -3 and kurtosis 10: the benchmark is 0.1132 a day and the DSR 0.9004.
  const double yearDays = 250;
  const double benchmark = expectedMaxSharpe(100, 0.5 / yearDays);
  EXPECT_NEAR(benchmark, 0.1132, 5e-5);
  expectClose(benchmark, 0.11317200186513214, 1e-12);
  const double dsr = probabilisticSharpe(2.5 / std::sqrt(yearDays), benchmark, -3, 10, 1250);
  EXPECT_NEAR(dsr, 0.9004, 5e-5);
  expectClose(dsr, 0.9003968344493904, 1e-12);

  EXPECT_TRUE(std::isnan(expectedMaxSharpe(1, 0.5)));
  // The trials' Sharpe ratios give the variance themselves; a NaN one is no trial.
  const std::vector<double> sharpes = {0.1, std::nan(""), 0.3};
  expectClose(expectedMaxSharpe(sharpes), expectedMaxSharpe(2, 0.02), 1e-15);
  EXPECT_TRUE(std::isnan(expectedMaxSharpe(std::vector<double>{0.2, std::nan("")})));
  // Against a benchmark of 0, an observed 0 is even odds; a root without a positive argument
  // (skewness 10 at Sharpe 1) has no figure.
  EXPECT_EQ(probabilisticSharpe(0, 0, 0, 3, 30), 0.5);
  EXPECT_TRUE(std::isnan(probabilisticSharpe(1, 0, 10, 3, 30)));
  EXPECT_TRUE(std::isnan(probabilisticSharpe(std::nan(""), 0, 0, 3, 30)));
}

TEST(DailyFigures, WorkedByHand) {
  // Mean 0.005, squared deviations 0.0013 over 3; downside root sqrt(0.0004 / 4) = 0.01; the sum
  // rises to 0.01, falls to -0.01 (a drawdown of 0.02), then reaches 0.02.
  const std::vector<double> r = {0.01, -0.02, 0.03, 0};
  const DailyFigures f = dailyFigures(r);
  expectClose(f.Sharpe, 0.005 / std::sqrt(0.0013 / 3), 1e-14);
  expectClose(f.Sortino, 0.5, 1e-14);
  expectClose(f.MaxDrawdown, 0.02, 1e-14);
  EXPECT_NEAR(f.Skewness, 0, 1e-12);
  // m4 = (2 * 0.005^4 + 2 * 0.025^4) / 4, m2 = 0.0013 / 4.
  expectClose(f.Kurtosis, 1.95625e-7 / (3.25e-4 * 3.25e-4), 1e-12);
  expectClose(annualised(f.Sharpe), f.Sharpe * std::sqrt(365.0), 1e-15);

  struct Case {
    std::string Name;
    std::vector<double> R;
    bool Sharpe, Sortino;
    double Drawdown;
  };
  const Case cases[] = {
      {"empty", {}, false, false, 0},
      {"one day", {0.01}, false, false, 0},
      {"flat days", {0.01, 0.01, 0.01}, false, false, 0},
      {"flat losses", {-0.01, -0.01}, false, true, 0.02},
      {"no losing day", {0.01, 0, 0.02}, true, false, 0},
      {"a loss from the start", {-0.01, 0.03}, true, true, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const DailyFigures g = dailyFigures(c.R);
    EXPECT_EQ(!std::isnan(g.Sharpe), c.Sharpe);
    EXPECT_EQ(!std::isnan(g.Sortino), c.Sortino);
    EXPECT_EQ(!std::isnan(g.Skewness), c.Sharpe);
    expectClose(g.MaxDrawdown, c.Drawdown, 1e-15);
    EXPECT_EQ(sharpeOrZero(c.R), c.Sharpe ? g.Sharpe : 0);
  }
}

TEST(Ranks, TiesShareTheirAverageAndSpearmanReadsThem) {
  struct Case {
    std::vector<double> X, Want;
  };
  const Case cases[] = {
      {{3, 1, 2}, {3, 1, 2}},
      {{1, 1, 1}, {2, 2, 2}},
      {{0.1 + 0.2, 0.3, 0}, {2.5, 2.5, 1}},  // an ulp apart: a tie
      {{5, 1e-15, 0, 5}, {3.5, 1.5, 1.5, 3.5}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(averageRanks(c.X), c.Want);

  EXPECT_DOUBLE_EQ(spearman(std::vector<double>{1, 2, 3, 4}, std::vector<double>{10, 20, 30, 40}),
                   1);
  EXPECT_DOUBLE_EQ(spearman(std::vector<double>{1, 2, 3}, std::vector<double>{3, 2, 1}), -1);
  // Ranks (1, 2, 3, 4) against (1.5, 1.5, 4, 3): 1 - 6 * sum d^2 / (n (n^2 - 1)) does not hold
  // with ties; the correlation of the ranks is 3.5 / sqrt(5 * 4.5).
  EXPECT_DOUBLE_EQ(spearman(std::vector<double>{1, 2, 3, 4}, std::vector<double>{0, 0, 9, 5}),
                   3.5 / std::sqrt(5 * 4.5));
  EXPECT_TRUE(std::isnan(spearman(std::vector<double>{1, 2}, std::vector<double>{7, 7})));
  EXPECT_TRUE(std::isnan(spearman(std::vector<double>{1}, std::vector<double>{1})));
}

// 32 days in 16 blocks of two: filler in every block, special in the blocks named.
std::vector<double> blocks(std::pair<double, double> filler, std::pair<double, double> special,
                           std::vector<int> at) {
  std::vector<double> r;
  for (int k = 0; k < 16; ++k) {
    const bool s = std::find(at.begin(), at.end(), k) != at.end();
    r.push_back(s ? special.first : filler.first);
    r.push_back(s ? special.second : filler.second);
  }
  return r;
}

TEST(BacktestOverfitting, CountedByHand) {
  const double ln2 = std::log(2.0);
  // A wins big in blocks 0 and 1 and loses a little elsewhere; B earns steadily. With one of
  // the two blocks on each side (2 * C(14, 7) = 6,864 splits) A is chosen and best out of
  // sample: logit ln 2. With both in sample (C(14, 6) = 3,003) A is chosen and worst out of
  // sample, losing money; with both out (3,003) B is chosen and beaten: logit -ln 2.
  const std::vector<double> a = blocks({1, -1.01}, {9, 1}, {0, 1});
  const std::vector<double> b = blocks({1.1, -0.9}, {1.1, -0.9}, {});
  Overfitting o = backtestOverfitting({a, b});
  ASSERT_EQ(o.Logits.size(), 12870u);
  EXPECT_DOUBLE_EQ(o.PBO, 6006.0 / 12870);
  EXPECT_DOUBLE_EQ(o.MedianLogit, ln2);
  EXPECT_DOUBLE_EQ(o.LossShare, 3003.0 / 12870);

  // The first T mod 16 days are left out, whatever they hold.
  std::vector<double> a3 = a, b3 = b;
  a3.insert(a3.begin(), {50, 50, 50});
  b3.insert(b3.begin(), {-50, 9, -50});
  const Overfitting o3 = backtestOverfitting({a3, b3});
  EXPECT_EQ(o3.Logits, o.Logits);

  // B steady and A flat at 0 (Sharpe 0): B is chosen and best everywhere.
  const std::vector<double> zero(32, 0);
  o = backtestOverfitting({zero, b});
  EXPECT_EQ(o.PBO, 0);
  EXPECT_DOUBLE_EQ(o.MedianLogit, ln2);
  EXPECT_EQ(o.LossShare, 0);

  // Two equal combinations: the first is chosen, and out of sample shares rank 1.5 of 2, a
  // logit of 0, which counts as overfit. Sums a few ulps apart are ties too.
  std::vector<double> a2 = a;
  a2[5] += 1e-15;
  for (const auto& pair : {std::pair(a, a), std::pair(a, a2)}) {
    o = backtestOverfitting({pair.first, pair.second});
    EXPECT_EQ(o.PBO, 1);
    EXPECT_EQ(o.MedianLogit, 0);
  }

  // Too few days or combinations: no figure.
  for (const Overfitting& none :
       {backtestOverfitting({std::vector<double>(a.begin() + 1, a.end()),
                             std::vector<double>(b.begin() + 1, b.end())}),
        backtestOverfitting({a}), backtestOverfitting({})}) {
    EXPECT_TRUE(std::isnan(none.PBO));
    EXPECT_TRUE(std::isnan(none.MedianLogit));
    EXPECT_TRUE(std::isnan(none.LossShare));
    EXPECT_TRUE(none.Logits.empty());
  }
}

// Normal returns from a fixed seed: splitmix64, then Box-Muller.
struct Noise {
  uint64_t State;
  double uniform() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    const double u = uniform(), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
  }
};

struct GridFigures {
  Overfitting O;
  std::vector<double> DSR;
};

GridFigures grid(uint64_t seed, int planted) {
  Noise noise{seed};
  const int combinations = 40, days = 128;
  std::vector<std::vector<double>> r(combinations);
  std::vector<double> sharpes;
  for (int c = 0; c < combinations; ++c) {
    for (int d = 0; d < days; ++d)
      r[c].push_back(0.01 * noise.normal() + (c == planted ? 0.007 : 0));
    sharpes.push_back(dailyFigures(r[c]).Sharpe);
  }
  GridFigures g{backtestOverfitting(r), {}};
  const double benchmark = expectedMaxSharpe(sharpes);
  for (const auto& series : r) {
    const DailyFigures f = dailyFigures(series);
    g.DSR.push_back(probabilisticSharpe(f.Sharpe, benchmark, f.Skewness, f.Kurtosis, days));
  }
  return g;
}

TEST(BacktestOverfitting, NoiseLooksLikeLuckAndAPlantedEdgeDoesNot) {
  // One grid's PBO swings with its draw (its splits share their days); over eight it settles
  // near one half.
  double pbo = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const GridFigures noise = grid(seed, -1);
    pbo += noise.O.PBO / 8;
    for (const double d : noise.DSR) EXPECT_LE(d, 0.95) << "seed " << seed;
  }
  EXPECT_GT(pbo, 0.35);
  EXPECT_LT(pbo, 0.65);

  // 0.7 deviations a day on one combination: its DSR near 1, and it wins nearly every split.
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const GridFigures edge = grid(seed, 17);
    EXPECT_GT(edge.DSR[17], 0.95);
    EXPECT_LT(edge.O.PBO, 0.05);
    EXPECT_GT(edge.O.MedianLogit, 0);
    EXPECT_LT(edge.O.LossShare, 0.05);
  }
}

}  // namespace
}  // namespace vantrel
