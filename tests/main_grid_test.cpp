// The grid over many series: byte for byte the files and summary that simulate and the writers
// give series after series, on any number of threads; series handed over in order, a bounded
// number alive at once, and an exception from a series reaching the caller after the series
// before it are written. Strategy names resolve once, an unknown one as an error.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/grid.h"
#include "records/records.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

TEST(ReplayJobs, ZeroOrLessMeansOnePerCoreAndExtremesAreHeld) {
  struct Case {
    int64_t Requested;
    unsigned Cores;
    int Want;
  };
  const Case cases[] = {
      {1, 8, 1},
      {3, 8, 3},
      {0, 8, 8},
      {-5, 4, 4},
      {0, 0, 1},  // the platform does not know: one thread
      {std::numeric_limits<int64_t>::max(), 2, 256},
      {std::numeric_limits<int64_t>::min(), 2, 2},
      {0, 100000, 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replayJobs(c.Requested, c.Cores), c.Want) << c.Requested << ", " << c.Cores;
  }
}

// Random walks that trade under every strategy; the length, spacing and fate of series k are
// fixed by k: some are failures, some too short to replay.
struct Series {
  std::string Symbol, Interval;
  std::optional<std::vector<Candle>> Candles;  // none: a failure
};

std::vector<Series> manySeries(size_t count) {
  const std::vector<std::pair<std::string, int64_t>> intervals = {
      {"1m", 60000}, {"3m", 180000}, {"5m", 300000}, {"1h", 3600000}};
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Series> out;
  for (size_t k = 0; k < count; ++k) {
    const auto& [label, ms] = intervals[k % intervals.size()];
    Series s{"SYM" + std::to_string(k / intervals.size()) + "-USDT-SWAP", label, std::nullopt};
    if (k % 7 == 3) {
      out.push_back(s);
      continue;
    }
    const size_t n = k % 11 == 5 ? 60 : 200 + (k * 397) % 3000;
    std::vector<Candle> c(n);
    double close = 50 + static_cast<double>(k);
    for (size_t i = 0; i < n; ++i) {
      const double open = close;
      close *= 1 + std::sin(static_cast<double>(i) / 17.0) * 0.004 + (u(rng) - 0.5) * 0.01;
      c[i] = {1700000000000 + static_cast<int64_t>(i) * ms,
              open,
              std::max(open, close) * (1 + u(rng) * 0.02),
              std::min(open, close) * (1 - u(rng) * 0.02),
              close,
              1};
    }
    s.Candles = std::move(c);
    out.push_back(std::move(s));
  }
  return out;
}

struct Written {
  std::string Rows, Trades;
  Summary Sum;
};

// A run's state writing into two files of dir named after tag.
template <class Fill>
Written writeWith(const TempDir& dir, const std::string& tag, Fill&& fill) {
  Result<LineWriter> rows = LineWriter::create(dir / (tag + "-rows.jsonl"));
  Result<LineWriter> trades = LineWriter::create(dir / (tag + "-trades.jsonl"));
  EXPECT_TRUE(rows && trades);
  Written w;
  RunState st;
  st.Strategies = {Strategy::LongBaseline, Strategy::LongRefined, Strategy::ShortBaseline};
  st.RunAt = "2026-12-16T10:00:00Z";
  st.Host = "h";
  st.Pairs = {{{5, 2}, &rows.value(), &trades.value(), &w.Sum}};
  fill(st);
  trades.value().close();
  rows.value().close();
  w.Rows = readFile(dir / (tag + "-rows.jsonl"));
  w.Trades = readFile(dir / (tag + "-trades.jsonl"));
  return w;
}

void expectSameSummary(const Summary& a, const Summary& b) {
  EXPECT_EQ(a.Combos, b.Combos);
  EXPECT_EQ(a.Failed, b.Failed);
  EXPECT_EQ(a.Trades, b.Trades);
  EXPECT_EQ(a.Wins, b.Wins);
  EXPECT_EQ(a.Losses, b.Losses);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.GrossRealizedROI),
            std::bit_cast<uint64_t>(b.GrossRealizedROI));
  EXPECT_EQ(std::bit_cast<uint64_t>(a.CostROI), std::bit_cast<uint64_t>(b.CostROI));
  EXPECT_EQ(std::bit_cast<uint64_t>(a.RealizedROI), std::bit_cast<uint64_t>(b.RealizedROI));
}

SeriesInput inputOf(const Series& s) {
  if (!s.Candles) return {s.Symbol, s.Interval, errorf("candles too few: %d", 0)};
  return {s.Symbol, s.Interval, *s.Candles};
}

// What the grid must give, built from simulate and the writers: one series after another, each
// strategy at each threshold the refined rule lets through, in the order of the rows.
void referenceGrid(RunState& st, const std::vector<Series>& series) {
  for (const Series& s : series) {
    if (!s.Candles) {
      writeFailure(st, s.Symbol, s.Interval, errorf("candles too few: %d", 0));
      continue;
    }
    for (const Strategy strategy : st.Strategies) {
      for (const double th : confidenceThresholds) {
        if (strategy == Strategy::LongRefined && !allowStrategy1Refined(s.Interval, th)) continue;
        const SimResult r = simulate(*s.Candles, strategy, th, st.Pairs[0].Costs);
        Row row = emptyRow(st, s.Symbol, s.Interval);
        row.Key.Strategy = strategyName(strategy);
        row.Key.Threshold = th;
        row.Candles = static_cast<int64_t>(s.Candles->size());
        row.Metrics = r.Metrics;
        ASSERT_TRUE(st.Pairs[0].Results->write(row));
        for (const Trade& t : r.Trades) ASSERT_TRUE(st.Pairs[0].Trades->write(row.Key, t));
        Summary& sum = *st.Pairs[0].Sum;
        ++sum.Combos;
        sum.Trades += r.Metrics.Trades;
        sum.Wins += r.Metrics.Wins;
        sum.Losses += r.Metrics.Losses;
        sum.GrossRealizedROI += r.Metrics.GrossRealizedROI;
        sum.CostROI += r.Metrics.CostROI;
        sum.RealizedROI += r.Metrics.RealizedROI;
      }
    }
  }
}

TEST(ReplayInOrder, ManyThreadsWriteTheBytesOfOne) {
  const std::vector<Series> series = manySeries(45);
  TempDir dir;
  const Written want = writeWith(dir, "grid", [&](RunState& st) { referenceGrid(st, series); });
  ASSERT_GT(want.Sum.Trades, 1000);
  ASSERT_GT(want.Sum.Failed, 0);
  for (const int jobs : {1, 2, 4, 7, 64}) {
    SCOPED_TRACE(jobs);
    std::vector<size_t> order;
    std::atomic<int> alive = 0;
    std::atomic<int> mostAlive = 0;
    const Written got = writeWith(dir, "jobs" + std::to_string(jobs), [&](RunState& st) {
      replayInOrder(
          st, series.size(),
          [&](size_t k) {
            const int now = ++alive;
            int seen = mostAlive.load();
            while (now > seen && !mostAlive.compare_exchange_weak(seen, now)) {
            }
            return inputOf(series[k]);
          },
          jobs,
          [&](size_t k, bool failed) {
            --alive;
            order.push_back(k);
            EXPECT_EQ(failed, !series[k].Candles.has_value());
          });
    });
    EXPECT_EQ(got.Rows, want.Rows);
    EXPECT_EQ(got.Trades, want.Trades);
    expectSameSummary(got.Sum, want.Sum);
    ASSERT_EQ(order.size(), series.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The series being written, and at most the window of waiting outcomes besides.
    const int threads = std::min<int>(jobs, static_cast<int>(series.size()));
    EXPECT_LE(mostAlive.load(), jobs == 1 ? 1 : threads * static_cast<int>(outcomesPerThread) + 1);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address space as /proc counts it, in bytes; 0 when it cannot be read.
rlim_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

// When the limits refuse threads part of the way (here the address space, which binds root
// too), those that started do the work, the bytes those of one thread; never an abort.
TEST(ReplayInOrder, ThreadsTheLimitsRefuseAreDoneWithout) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit allows";
#else
  const std::vector<Series> series = manySeries(45);
  TempDir dir;
  const Written want = writeWith(dir, "grid", [&](RunState& st) { referenceGrid(st, series); });
  const rlim_t used = addressSpaceInUse();
  ASSERT_GT(used, 0u);
  const pid_t child = ::fork();
  if (child == 0) {
    // Room for a few threads' stacks, not for 64. One malloc arena: how many more glibc makes
    // depends on how the threads happen to meet, which load changes, and each reserves 64 MiB.
    ::mallopt(M_ARENA_MAX, 1);
    const rlimit limit{used + (256u << 20), used + (256u << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    const ThreadsWithin probe = threadsWithin(64);
    if (probe.Started >= 64 || probe.Usable < 1 || probe.Usable > probe.Started) ::_exit(4);
    Written got;
    try {
      got = writeWith(dir, "limited", [&](RunState& st) {
        // As a run does: the threads the probe found usable. Asking the pool for all 64 would
        // leave how many run at once, and so whether their series still fit, to the scheduler.
        replayInOrder(
            st, series.size(), [&](size_t k) { return inputOf(series[k]); }, probe.Usable);
      });
    } catch (...) {
      ::_exit(6);
    }
    ::_exit(got.Rows == want.Rows && got.Trades == want.Trades && got.Sum.Combos == want.Sum.Combos
                ? 0
                : 5);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: the probe, 5: other bytes, 6: thrown";
#endif
}

// A sweep over many series on any number of threads, at thresholds of the user's: each pair's
// files and summary are those of the grid with that pair alone.
TEST(ReplayInOrder, EveryPairOfASweepWritesWhatThatPairAloneWrites) {
  const std::vector<Series> series = manySeries(30);
  const std::vector<CostConfig> costs = {{0, 0}, {5, 2}, {-1, 3}, {2.5, -2.5}, {-4, -1}};
  const std::vector<double> thresholds = {0.25, 0.1, 0.33, 0.05};
  const auto source = [&](size_t k) { return inputOf(series[k]); };
  TempDir dir;
  std::vector<Written> alone;
  for (size_t p = 0; p < costs.size(); ++p) {
    alone.push_back(writeWith(dir, "alone" + std::to_string(p), [&](RunState& st) {
      st.Pairs[0].Costs = costs[p];
      st.Thresholds = thresholds;
      replayInOrder(st, series.size(), source, 1);
    }));
  }
  ASSERT_GT(alone[1].Sum.Trades, 500);
  EXPECT_NE(alone[0].Trades, alone[1].Trades);
  for (const int jobs : {1, 3, 8}) {
    SCOPED_TRACE(jobs);
    std::vector<LineWriter> rows, trades;
    std::vector<Summary> sums(costs.size());
    RunState st;
    st.Strategies = {Strategy::LongBaseline, Strategy::LongRefined, Strategy::ShortBaseline};
    st.Thresholds = thresholds;
    st.RunAt = "2026-12-16T10:00:00Z";
    st.Host = "h";
    const auto name = [&](const char* kind, size_t p) {
      return dir / ("sweep" + std::to_string(jobs) + "-" + std::to_string(p) + kind);
    };
    for (size_t p = 0; p < costs.size(); ++p) {
      Result<LineWriter> r = LineWriter::create(name("-rows.jsonl", p));
      Result<LineWriter> t = LineWriter::create(name("-trades.jsonl", p));
      ASSERT_TRUE(r && t);
      rows.push_back(std::move(r).value());
      trades.push_back(std::move(t).value());
    }
    for (size_t p = 0; p < costs.size(); ++p) {
      st.Pairs.push_back({costs[p], &rows[p], &trades[p], &sums[p]});
    }
    replayInOrder(st, series.size(), source, jobs);
    for (size_t p = 0; p < costs.size(); ++p) {
      SCOPED_TRACE(p);
      rows[p].close();
      trades[p].close();
      EXPECT_EQ(readFile(name("-rows.jsonl", p)), alone[p].Rows);
      EXPECT_EQ(readFile(name("-trades.jsonl", p)), alone[p].Trades);
      expectSameSummary(sums[p], alone[p].Sum);
    }
  }
}

TEST(StrategiesNamed, KindsInTheGivenOrderAndUnknownNamesRefused) {
  const std::vector<std::string> names = {"strategy2_baseline", "strategy1_baseline"};
  const Result<std::vector<Strategy>> got = strategiesNamed(names);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got.value(), (std::vector{Strategy::ShortBaseline, Strategy::LongBaseline}));
  for (const std::string& bad : {std::string("strategy3"), std::string("Strategy1_baseline"),
                                 std::string("strategy1_baseline ")}) {
    const std::vector<std::string> withBad = {"strategy1_refined", bad};
    const Result<std::vector<Strategy>> refused = strategiesNamed(withBad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message, "unknown strategy: " + bad);
  }
}

TEST(ReplayInOrder, AThrowingSeriesReachesTheCallerInItsTurn) {
  const std::vector<Series> series = manySeries(12);
  TempDir dir;
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    size_t written = 0;
    const Written got = writeWith(dir, "throw" + std::to_string(jobs), [&](RunState& st) {
      EXPECT_THROW(replayInOrder(
                       st, series.size(),
                       [&](size_t k) {
                         if (k == 5) throw std::runtime_error("store gone");
                         return inputOf(series[k]);
                       },
                       jobs, [&](size_t, bool) { ++written; }),
                   std::runtime_error);
    });
    EXPECT_EQ(written, 5u);
    // Rows of the first five series only: none of a later series slipped out before the throw.
    EXPECT_EQ(got.Rows.find("SYM1-USDT-SWAP\",\"interval\":\"3m"), std::string::npos);
    EXPECT_NE(got.Rows.find("SYM1-USDT-SWAP\",\"interval\":\"1m"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
