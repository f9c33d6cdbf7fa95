// The grid's shared replay against the replay it replaced: every strategy and threshold over
// many random and hostile series, results and trades compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest.h"
#include "indicators/indicators.h"
#include "tests/support/reference_replay.h"

namespace vantrel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Bits, so that -0 and 0 differ and NaN equals only the same NaN.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

void expectSame(const SimResult& got, const SimResult& want) {
  const Metrics &g = got.Metrics, &w = want.Metrics;
  EXPECT_EQ(g.Trades, w.Trades);
  EXPECT_EQ(g.Wins, w.Wins);
  EXPECT_EQ(g.Losses, w.Losses);
  for (const auto f : {&Metrics::WinRate, &Metrics::GrossRealizedROI, &Metrics::CostROI,
                       &Metrics::RealizedROI, &Metrics::MaxDrawdown, &Metrics::FundingROI}) {
    EXPECT_EQ(bits(g.*f), bits(w.*f)) << g.*f << " != " << w.*f;
  }
  ASSERT_EQ(got.Trades.size(), want.Trades.size());
  for (size_t k = 0; k < want.Trades.size(); ++k) {
    SCOPED_TRACE("trade " + std::to_string(k));
    const Trade &a = got.Trades[k], &b = want.Trades[k];
    EXPECT_EQ(a.Side, b.Side);
    EXPECT_EQ(a.ExitReason, b.ExitReason);
    for (const auto f : {&Trade::EntryTime, &Trade::ExitTime, &Trade::EntryIndex, &Trade::ExitIndex,
                         &Trade::HoldBars, &Trade::TPHits}) {
      EXPECT_EQ(a.*f, b.*f);
    }
    for (const auto f :
         {&Trade::EntryPrice, &Trade::ExitPrice, &Trade::EntryRSI, &Trade::EntryHist,
          &Trade::EntrySlope, &Trade::Confidence, &Trade::MFE, &Trade::MAE,
          &Trade::GrossRealizedROI, &Trade::CostROI, &Trade::RealizedROI, &Trade::FundingROI}) {
      EXPECT_EQ(bits(a.*f), bits(b.*f)) << a.*f << " != " << b.*f;
    }
  }
}

// A random walk whose bars swing far enough for every exit, with hostile values spread in.
struct Kind {
  const char* Name;
  int64_t BarMs;
  double Vol;                 // relative move of the close per bar
  double Swing;               // how far high and low leave open and close
  double Spoil;               // share of fields replaced by a hostile value
  std::vector<double> Awful;  // the hostile values
  double Start = 100;
  double LateScale = 1;  // prices from bar 150 on are multiplied by it
};

std::vector<Candle> series(const Kind& k, size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Candle> c(n);
  double close = k.Start;
  for (size_t i = 0; i < n; ++i) {
    const double open = close;
    // Runs of falls and rises, so that the RSI reaches both of its entry zones.
    const double drift = std::sin(static_cast<double>(i) / 23.0) * k.Vol * 0.6;
    close = close * (1 + drift + (u(rng) - 0.5) * k.Vol);
    const double hi = std::max(open, close) * (1 + u(rng) * k.Swing);
    const double lo = std::min(open, close) * (1 - u(rng) * k.Swing);
    const double f = i >= 150 ? k.LateScale : 1;
    c[i] = {
        1700000000000 + static_cast<int64_t>(i) * k.BarMs, open * f, hi * f, lo * f, close * f, 1};
    if (!k.Awful.empty() && u(rng) < k.Spoil) {
      double* fields[] = {&c[i].High, &c[i].Low, &c[i].Close};
      *fields[rng() % 3] = k.Awful[rng() % k.Awful.size()];
    }
  }
  return c;
}

constexpr double thresholds[] = {0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.40, 0.50};
constexpr Strategy strategies[] = {Strategy::LongBaseline, Strategy::LongRefined,
                                   Strategy::ShortBaseline};

TEST(Replay, MatchesThePerCallReplayBitForBit) {
  const std::vector<Kind> kinds = {
      {"calm 5m", 300000, 0.003, 0.004, 0, {}},
      {"wild 3m", 180000, 0.012, 0.02, 0, {}},
      {"wild 5m", 300000, 0.02, 0.03, 0, {}},
      {"1m with time stops off", 60000, 0.006, 0.01, 0, {}},
      {"odd spacing", 240000, 0.01, 0.02, 0, {}},
      {"cheap coin", 180000, 0.01, 0.02, 0, {}, 0.0004},
      {"huge prices", 300000, 0.01, 0.02, 0, {}, 1e290},
      {"tiny prices", 300000, 0.01, 0.02, 0, {}, 1e-290},
      // Averages seeded at ordinary prices, entries next to the largest double.
      {"next to overflow", 300000, 0.004, 0.03, 0, {}, 100, 1.6e306},
      {"subnormal prices", 300000, 0.01, 0.02, 0, {}, 1e-310},
      {"NaN here and there", 300000, 0.01, 0.02, 0.002, {nan}},
      {"zeros", 180000, 0.01, 0.02, 0.01, {0, -0.0}},
      {"negative prices", 300000, 0.01, 0.02, 0.01, {-1, -100, -1e-9}},
      {"infinities", 300000, 0.01, 0.02, 0.005, {inf, -inf}},
      {"extremes", 180000, 0.01, 0.02, 0.01, {1e308, 5e-324, 1e-300, 1e300}},
      {"everything", 300000, 0.015, 0.02, 0.01, {nan, inf, -inf, 0, -0.0, -5, 1e308, 5e-324}},
  };
  const std::vector<CostConfig> costs = {{0, 0}, {5, 2}, {-1, 3}};
  std::mt19937_64 rng(20261216);
  // One replay object for everything: storage left over from a longer series must not leak
  // into a shorter one.
  SeriesReplay shared;
  int combos = 0;
  int64_t trades = 0;
  for (const Kind& k : kinds) {
    for (const size_t n : {79, 80, 81, 300, 2000, 120, 5000}) {
      const std::vector<Candle> c = series(k, n, rng);
      const CostConfig& cost = costs[static_cast<size_t>(combos) % costs.size()];
      shared.load(c);
      for (const Strategy strategy : strategies) {
        for (const double th : thresholds) {
          SCOPED_TRACE(std::string(k.Name) + ", " + std::to_string(n) + " candles, " +
                       std::string(strategyName(strategy)) + " at " + std::to_string(th));
          const SimResult want = referenceSimulate(c, strategy, th, cost);
          expectSame(shared.replay(strategy, th, cost), want);
          expectSame(simulate(c, strategy, th, cost), want);
          ++combos;
          trades += want.Metrics.Trades;
        }
      }
      // Over the same load, thresholds again in the other order, at costs that change from one
      // replay to the next: what one replay kept must not leak into another.
      for (const Strategy strategy : strategies) {
        for (size_t t = std::size(thresholds); t-- > 0;) {
          const CostConfig& other = costs[(t + static_cast<size_t>(combos)) % costs.size()];
          SCOPED_TRACE(std::string(k.Name) + ", " + std::to_string(n) + " candles, " +
                       std::string(strategyName(strategy)) + " at " +
                       std::to_string(thresholds[t]) + ", again");
          expectSame(shared.replay(strategy, thresholds[t], other),
                     referenceSimulate(c, strategy, thresholds[t], other));
        }
      }
    }
  }
  // The series must exercise the replay, not just agree on nothing.
  EXPECT_GT(trades, 5000);
}

// A cost sweep over one load: positions are managed once for every cost, only the booking is
// done per pair. Each pair, asked for inside the threshold loop and again across it, gives
// exactly what simulate gives at that pair alone.
TEST(Replay, EveryCostPairOverOneLoadIsSimulateAtThatPair) {
  const CostConfig pairs[] = {
      {0, 0},       {5, 2},      {-1, 3},      // one positive value is enough to charge
      {-5, -2},     {0, 7},      {-3, 0},      // nothing charged, then one side alone
      {3, -1},      {-4, 1},     {2.5, -2.5},  // the sum of zero, and negative charges
      {1.23456, 0}, {0.005, 0},  {0, 0.0049},  // charges that round to 0.01 or to 0
      {-0.0, 0},    {1e-300, 0}, {40, 60},
  };
  const std::vector<Kind> kinds = {
      {"wild 3m", 180000, 0.012, 0.02, 0, {}},
      {"wild 5m", 300000, 0.02, 0.03, 0, {}},
      {"calm 1m", 60000, 0.003, 0.004, 0, {}},
      {"NaN and zeros", 300000, 0.015, 0.02, 0.005, {nan, 0, inf}},
  };
  std::mt19937_64 rng(32);
  SeriesReplay shared;
  int64_t trades = 0, charged = 0;
  for (const Kind& k : kinds) {
    const std::vector<Candle> c = series(k, 3000, rng);
    shared.load(c);
    for (const Strategy strategy : strategies) {
      for (const double th : thresholds) {
        for (const CostConfig& pair : pairs) {
          SCOPED_TRACE(std::string(k.Name) + ", " + std::string(strategyName(strategy)) + " at " +
                       std::to_string(th) + ", fee " + std::to_string(pair.FeeBps) + ", slippage " +
                       std::to_string(pair.SlippageBps));
          const SimResult want = simulate(c, strategy, th, pair);
          expectSame(shared.replay(strategy, th, pair), want);
          // The figures alone, as a run without a trade file asks, then the trades again.
          SimResult figures = shared.replay(strategy, th, pair, false);
          figures.Trades = want.Trades;
          expectSame(figures, want);
          expectSame(shared.replay(strategy, th, pair), want);
          trades += want.Metrics.Trades;
          charged += want.Metrics.CostROI != 0 ? 1 : 0;
        }
      }
    }
    // The pairs outside, the thresholds inside, on the same load.
    for (const CostConfig& pair : pairs) {
      for (const Strategy strategy : strategies) {
        for (const double th : thresholds) {
          SCOPED_TRACE(std::string(k.Name) + ", pair outside, " +
                       std::string(strategyName(strategy)) + " at " + std::to_string(th));
          const SimResult want = referenceSimulate(c, strategy, th, pair);
          SimResult figures = shared.replay(strategy, th, pair, false);
          figures.Trades = want.Trades;
          expectSame(figures, want);
          expectSame(shared.replay(strategy, th, pair), want);
        }
      }
    }
  }
  EXPECT_GT(trades, 2000);
  EXPECT_GT(charged, 100);
}

// Funding over one load: every trade's settlements from the share open after each bar, as the
// bar-by-bar replay finds it, whatever the threshold and the cost, and nothing of it left for
// the next load without funding.
TEST(Replay, FundingIsTheBarByBarFunding) {
  const std::vector<Kind> kinds = {
      {"wild 1m", 60000, 0.008, 0.012, 0, {}},
      {"wild 5m", 300000, 0.02, 0.03, 0, {}},
      {"calm 1h", 3600000, 0.004, 0.006, 0, {}},
      {"odd spacing", 240000, 0.01, 0.02, 0, {}},
      {"NaN here and there", 180000, 0.012, 0.02, 0.002, {nan}},
  };
  const CostConfig costs[] = {{0, 0}, {5, 2}};
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> u(-0.003, 0.003);
  SeriesReplay shared;
  int64_t funded = 0, trades = 0;
  for (const Kind& k : kinds) {
    const std::vector<Candle> c = series(k, 3000, rng);
    // Hourly settlements over the series and past both ends, some of them between the hours,
    // some at a rate of 0.
    std::vector<FundingRate> rates;
    constexpr int64_t hour = 3600000;
    for (int64_t t = c.front().OpenTime - 3 * hour; t <= c.back().OpenTime + 3 * hour; t += hour) {
      const int64_t at = rng() % 5 == 0 ? t + 1234567 : t;
      rates.push_back({at, rng() % 7 == 0 ? 0.0 : u(rng)});
    }
    const SeriesFunding f{rates, k.BarMs};
    shared.load(c, f);
    for (const Strategy strategy : strategies) {
      for (const double th : thresholds) {
        for (const CostConfig& cost : costs) {
          SCOPED_TRACE(std::string(k.Name) + ", " + std::string(strategyName(strategy)) + " at " +
                       std::to_string(th) + ", fee " + std::to_string(cost.FeeBps));
          const SimResult want = referenceSimulate(c, strategy, th, cost, &f);
          expectSame(shared.replay(strategy, th, cost), want);
          SimResult figures = shared.replay(strategy, th, cost, false);
          figures.Trades = want.Trades;
          expectSame(figures, want);
          trades += want.Metrics.Trades;
          for (const Trade& t : want.Trades) funded += t.FundingROI != 0 ? 1 : 0;
        }
      }
    }
    shared.load(c);
    for (const Strategy strategy : strategies) {
      SCOPED_TRACE(std::string(k.Name) + ", unfunded after funded");
      expectSame(shared.replay(strategy, 0.05, {}), referenceSimulate(c, strategy, 0.05, {}));
    }
  }
  EXPECT_GT(trades, 1000);
  EXPECT_GT(funded, trades / 4);
}

// A replay passes over whole blocks of 64 bars where nothing can happen to an open position.
// Here the moves that matter sit on the blocks' first and last bars and next to them: spikes
// to the levels and stops, undefined, zero and infinite highs and lows, and series that end on
// a block's last bar, just before it and just after it.
TEST(Replay, MovesOnBlockEdges) {
  constexpr int64_t block = 64;
  const std::vector<Kind> kinds = {
      // Calm enough for positions to stay open over many blocks.
      {"calm 1m", 60000, 0.0004, 0.0004, 0, {}},
      {"calm 3m", 180000, 0.0005, 0.0005, 0, {}},
      {"calm 5m", 300000, 0.0003, 0.0004, 0, {}},
  };
  // What a spike does to a bar: a factor on its high or low, or a value put in its place.
  struct Spike {
    bool High;
    double Factor, Value;
  };
  const Spike spikes[] = {{true, 1.025, 0}, {false, 0.975, 0}, {true, 1.045, 0},
                          {false, 0.98, 0}, {true, 0, nan},    {false, 0, nan},
                          {false, 0, 0},    {true, 0, -0.0},   {true, 0, inf},
                          {false, 0, -inf}, {true, 1.0015, 0}, {false, 0.9985, 0}};
  std::mt19937_64 rng(64);
  SeriesReplay shared;
  int64_t trades = 0, onEdges = 0;
  for (const Kind& k : kinds) {
    for (const int64_t n : {40 * block - 1, 40 * block, 40 * block + 1, 2 * block + 16}) {
      std::vector<Candle> c = series(k, static_cast<size_t>(n), rng);
      size_t s = 0;
      for (int64_t b = 1; b * block <= n; ++b) {
        for (const int64_t at : {b * block - 2, b * block - 1, b * block, b * block + 1}) {
          if (at >= n || rng() % 3 != 0) continue;
          const Spike& x = spikes[s++ % std::size(spikes)];
          double& field = x.High ? c[static_cast<size_t>(at)].High : c[static_cast<size_t>(at)].Low;
          field = x.Factor != 0 ? field * x.Factor : x.Value;
        }
      }
      shared.load(c);
      for (const Strategy strategy : strategies) {
        for (const double th : thresholds) {
          SCOPED_TRACE(std::string(k.Name) + ", " + std::to_string(n) + " candles, " +
                       std::string(strategyName(strategy)) + " at " + std::to_string(th));
          const SimResult want = referenceSimulate(c, strategy, th, {});
          expectSame(shared.replay(strategy, th, {}), want);
          trades += want.Metrics.Trades;
          for (const Trade& t : want.Trades) {
            const int64_t r = t.ExitIndex % block;
            if (r == 0 || r == 1 || r == block - 1 || r == block - 2) ++onEdges;
          }
        }
      }
    }
  }
  EXPECT_GT(trades, 1000);
  // Exits happen where the moves are: on the edges far more often than 4 in 64.
  EXPECT_GT(onEdges * 4, trades);
}

// One bar inside a block that a long position spans crosses its first level or its stop by a
// hair (a few units in the last place): the block must not be passed over.
TEST(Replay, ALevelCrossedByAHairInsideABlock) {
  constexpr size_t block = 64;
  std::mt19937_64 rng(65);
  const std::vector<Candle> calm = series({"calm", 60000, 0.001, 0.001, 0, {}}, 12000, rng);
  SeriesReplay shared;
  int changed = 0;
  for (const Strategy strategy : {Strategy::LongBaseline, Strategy::ShortBaseline}) {
    const bool isShort = strategy == Strategy::ShortBaseline;
    for (const Trade& t : referenceSimulate(calm, strategy, 0.05, {}).Trades) {
      const auto entry = static_cast<size_t>(t.EntryIndex);
      const size_t at = (entry / block + 2) * block + 17;
      if (at >= static_cast<size_t>(t.ExitIndex)) continue;
      const double e = calm[entry].Close;
      // The first level's price and the stop's: 10 % ROI either way at leverage 5.
      const double level = isShort ? e / 1.02 : e * 1.02;
      const double stop = isShort ? e / 0.98 : e * 0.98;
      for (const bool toStop : {false, true}) {
        std::vector<Candle> c = calm;
        const double price = toStop ? stop : level;
        const bool high = toStop == isShort;
        (high ? c[at].High : c[at].Low) = price * (high ? 1 + 4e-16 : 1 - 4e-16);
        SCOPED_TRACE(std::string(strategyName(strategy)) + " entered at " + std::to_string(entry) +
                     (toStop ? ", stop" : ", level"));
        shared.load(c);
        const SimResult want = referenceSimulate(c, strategy, 0.05, {});
        expectSame(shared.replay(strategy, 0.05, {}), want);
        ++changed;
      }
    }
  }
  EXPECT_GT(changed, 10) << changed;
}

// A flat series never turns its histogram; a series flat after a wild start leaves a position
// open to the last bar. Both against the reference, with the shared replay reused.
TEST(Replay, FlatStretchesAndPositionsOpenAtTheEnd) {
  std::mt19937_64 rng(7);
  SeriesReplay shared;
  const Kind wild{"wild", 180000, 0.02, 0.03, 0, {}};
  std::vector<Candle> flat(500, Candle{0, 100, 100, 100, 100, 1});
  for (size_t i = 0; i < flat.size(); ++i) flat[i].OpenTime = static_cast<int64_t>(i) * 180000;
  std::vector<Candle> settled = series(wild, 400, rng);
  for (size_t i = 200; i < settled.size(); ++i) {
    const double x = settled[199].Close;
    settled[i] = {settled[i].OpenTime, x, x * 1.0001, x * 0.9999, x, 1};
  }
  for (const std::vector<Candle>* c : {&flat, &settled}) {
    shared.load(*c);
    for (const Strategy strategy : strategies) {
      for (const double th : thresholds) {
        expectSame(shared.replay(strategy, th, {}), referenceSimulate(*c, strategy, th, {}));
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
