// main/run.cpp: one run: settings, the instrument universe of this worker, the files, the loop
// over symbols and intervals, the strategy grid and the summary.
#include "main/run.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "backtest/backtest.h"
#include "core/catalogue.h"
#include "exchange/exchange.h"
#include "main/grid.h"
#include "main/options.h"
#include "main/page_sources.h"
#include "main/setup.h"
#include "records/records.h"
#include "store/store.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

constexpr auto pauseAfterSeries = 80ms;

// The exchange's bar code of an interval label; a label outside the catalogue goes as it is.
std::string_view barCodeOf(std::string_view label) {
  const IntervalSpec& i = intervalByLabel(label);
  return i.Label.empty() ? label : i.BarCode;
}

void print(std::ostream* out, std::string_view text) {
  if (out == nullptr) return;
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

std::string clockText(std::chrono::seconds d) {
  const auto s = d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

// Opt-in progress on standard error, never on standard output or in the files: one line
// redrawn in place on a terminal, otherwise one line per finished symbol.
class Progress {
 public:
  Progress(const Platform& platform, bool on, size_t symbols, size_t intervals,
           const RateLimiter* limiter)
      : platform_(platform),
        on_(on && platform.Stderr != nullptr),
        symbols_(symbols),
        series_(symbols * intervals),
        limiter_(limiter),
        start_(clock()) {}

  void seriesDone(bool failed) {
    ++seriesDone_;
    if (failed) ++failed_;
    if (on_ && platform_.StderrIsTerminal) show("\r\x1b[K", "");
  }
  void symbolDone() {
    ++symbolsDone_;
    if (on_ && !platform_.StderrIsTerminal) show("", "\n");
  }
  void finish() {
    if (on_ && platform_.StderrIsTerminal && series_ > 0) print(platform_.Stderr, "\n");
  }

 private:
  std::chrono::steady_clock::time_point clock() const {
    return platform_.now ? platform_.now() : std::chrono::steady_clock::now();
  }
  // The time left is the pace so far, pauses and retries included, times the series left.
  void show(std::string_view before, std::string_view after) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const auto elapsed = clock() - start_;
    std::string line(before);
    line += "vantrel: symbols " + std::to_string(symbolsDone_) + "/" + std::to_string(symbols_) +
            ", series " + std::to_string(seriesDone_) + "/" + std::to_string(series_) +
            ", failed " + std::to_string(failed_) + ", elapsed " +
            clockText(duration_cast<seconds>(elapsed));
    if (limiter_ != nullptr) {
      line +=
          ", waited for the rate limit " + clockText(duration_cast<seconds>(limiter_->waited()));
    }
    if (seriesDone_ > 0 && seriesDone_ < series_) {
      const auto left = elapsed / seriesDone_ * (series_ - seriesDone_);
      line += ", left ~" + clockText(duration_cast<seconds>(left));
    }
    line += after;
    print(platform_.Stderr, line);
  }

  const Platform& platform_;
  const bool on_;
  const size_t symbols_, series_;
  const RateLimiter* limiter_;  // null when requests go unlimited
  size_t symbolsDone_ = 0, seriesDone_ = 0, failed_ = 0;
  const std::chrono::steady_clock::time_point start_;
};

// Every series of the run, symbol by symbol, from the run's one page source, on `jobs` threads
// (an offline run waits for nothing but the engine); rows, trades and progress come in the order
// of one thread. A run that sends requests pauses after each series it could replay.
void replayAll(RunState& st, const std::vector<std::string>& symbols, const FetchPlan& plan,
               PageSource& pages, int jobs, const Sleeper& pauseAfter, Progress& progress) {
  const size_t perSymbol = st.Intervals.size();
  if (perSymbol == 0) {
    for (size_t i = 0; i < symbols.size(); ++i) progress.symbolDone();
  }
  const size_t count = symbols.size() * perSymbol;
  const SeriesSource source = [&](size_t k) {
    SeriesInput in;
    in.Symbol = symbols[k / perSymbol];
    in.Interval = st.Intervals[k % perSymbol];
    in.Candles = candleSeries(pages, {in.Symbol, barCodeOf(in.Interval), in.Interval}, plan);
    return in;
  };
  replayInOrder(st, count, source, jobs, [&](size_t k, bool failed) {
    if (!failed && pauseAfter) pauseAfter(pauseAfterSeries);
    progress.seriesDone(failed);
    if (k % perSymbol == perSymbol - 1) progress.symbolDone();
  });
  progress.finish();
}

Result<std::vector<Instrument>> storedListing(CandleStore& store) {
  Result<std::optional<std::vector<Instrument>>> got = store.listing();
  if (!got) return got.error();
  if (!got.value()) return errorf("store %s holds no instrument listing", store.path().c_str());
  return std::move(*got.value());
}

// A store keeps one exchange's candles: an online run against another origin is refused, so
// that neither exchange's candles stand in for the other's. An offline run names the origins
// when the store holds several, each series being replayed from the one it was kept from.
Result<void> checkOrigins(CandleStore& store, const Options& opt, const Platform& platform) {
  Result<std::vector<std::string>> origins = store.origins();
  if (!origins) return origins.error();
  const std::vector<std::string>& held = origins.value();
  std::string list;
  for (const std::string& o : held) list += (list.empty() ? "" : ", ") + o;
  if (opt.Offline) {
    if (held.size() > 1) {
      print(platform.Stderr, "vantrel: store " + store.path() + " holds candles of " + list +
                                 "; each series is replayed from the one it was kept from\n");
    }
    return {};
  }
  const std::string ours = exchangeOrigin(opt.BaseURL);
  for (const std::string& o : held) {
    if (o != ours) {
      return errorf("store %s holds candles of %s; this run fetches from %s", store.path().c_str(),
                    list.c_str(), ours.c_str());
    }
  }
  store.fetchFrom(ours);
  return {};
}

// Outputs that are one file with each other or with the store's files would spoil each other:
// two truncating writers overwrite each other's lines, and a truncated store loses its pages.
Result<void> checkOutputs(const Options& opt) {
  std::vector<NamedFile> outputs = {{"-out", opt.Out}};
  if (!opt.TradesOut.empty()) outputs.push_back({"-trades-out", opt.TradesOut});
  std::vector<NamedFile> store;
  if (!opt.Store.empty()) {
    for (const StoreFile& f : storeFiles(opt.Store)) store.push_back({f.Role, f.Path});
  }
  return checkDistinctFiles(outputs, store);
}

// Both files are claimed (opened and locked) before either is emptied, so that a run refused
// for a file another run is writing leaves every file as it was.
Result<std::pair<LineWriter, std::optional<LineWriter>>> claimOutputs(const Options& opt) {
  Result<LineWriter> results = LineWriter::claim(opt.Out);
  if (!results) return results.error();
  std::optional<LineWriter> trades;
  if (!opt.TradesOut.empty()) {
    Result<LineWriter> claimed = LineWriter::claim(opt.TradesOut);
    if (!claimed) return claimed.error();
    trades.emplace(std::move(claimed).value());
  }
  if (Result<void> r = results.value().truncate(); !r) return r.error();
  if (trades) {
    if (Result<void> r = trades->truncate(); !r) return r.error();
  }
  return std::pair{std::move(results).value(), std::move(trades)};
}

// The limiter every request of the run goes through: none without the platform's clock; a
// named rate file must serve, while the user's default one may fail with a word on standard
// error, leaving this process to limit itself alone.
Result<std::optional<RateLimiter>> makeLimiter(const Options& opt, const Platform& platform) {
  if (!platform.rateNow) return std::optional<RateLimiter>();
  const RateClock clock{platform.rateNow, platform.rateWait};
  const auto warn = [&platform](const std::string& why) {
    print(platform.Stderr, "vantrel: " + why + "\n");
  };
  if (!opt.RateFile.empty()) {
    Result<RateLimiter> named =
        RateLimiter::shared(opt.RateFile, false, opt.RateShare, clock, warn);
    if (!named) return named.error();
    return std::optional<RateLimiter>(std::move(named).value());
  }
  if (!platform.defaultRateFile) {
    return std::optional<RateLimiter>(RateLimiter::local(opt.RateShare, clock));
  }
  Result<std::string> path = platform.defaultRateFile();
  Result<RateLimiter> own =
      path ? RateLimiter::shared(path.value(), true, opt.RateShare, clock, warn)
           : Result<RateLimiter>(path.error());
  if (own) return std::optional<RateLimiter>(std::move(own).value());
  warn(own.error().Message + "; limiting this process alone");
  return std::optional<RateLimiter>(RateLimiter::local(opt.RateShare, clock));
}

}  // namespace

int run(std::span<const std::string> args, const Platform& platform) {
  ParsedOptions parsed = parseOptions(args);
  if (parsed.What == ParsedOptions::Outcome::Help) {
    print(platform.Stderr, usageText());
    return 0;
  }
  if (parsed.What == ParsedOptions::Outcome::Invalid) {
    print(platform.Stderr, parsed.Message + "\n" + usageText());
    return 2;
  }
  const Options& opt = parsed.Options;

  RunState st;
  st.Host = platform.hostName();
  st.RunAt = platform.runAt();

  Result<std::vector<std::string>> intervals =
      filterOrderedList(defaultIntervals(), opt.Intervals, "interval");
  if (!intervals) {
    print(platform.Stderr, intervals.error().Message + "\n");
    return 2;
  }
  Result<std::vector<std::string>> strategyNames =
      filterOrderedList(defaultStrategies(), opt.Strategies, "strategy");
  Result<std::vector<Strategy>> strategies =
      strategyNames ? strategiesNamed(strategyNames.value()) : strategyNames.error();
  if (!strategies) {
    print(platform.Stderr, strategies.error().Message + "\n");
    return 2;
  }
  st.Intervals = std::move(intervals).value();
  st.Strategies = std::move(strategies).value();
  if (Result<void> r = checkOutputs(opt); !r) {
    print(platform.Stderr, r.error().Message + "\n");
    return 2;
  }

  FetchConfig fetchCfg;
  fetchCfg.Mode = normalizeCandleMode(opt.CandleMode);
  fetchCfg.HistoryDays = opt.HistoryDays;
  fetchCfg.PageLimit = opt.PageLimit;
  fetchCfg.MaxPages = opt.MaxPages;
  fetchCfg.MinCandles = opt.MinCandles;
  st.Costs = CostConfig{opt.FeeBps, opt.SlippageBps};
  const FetchPlan plan = planFetch(fetchCfg);

  // The store is checked before the listing, so that a bad one costs no request and no file.
  std::unique_ptr<CandleStore> store;
  if (!opt.Store.empty()) {
    Result<std::unique_ptr<CandleStore>> opened = CandleStore::open(opt.Store, opt.Offline);
    if (!opened) {
      print(platform.Stderr, opened.error().Message + "\n");
      return 2;
    }
    store = std::move(opened).value();
    if (Result<void> r = checkOrigins(*store, opt, platform); !r) {
      print(platform.Stderr, r.error().Message + "\n");
      return 2;
    }
    store->onWriteFailure([&platform, path = store->path()](const Error& e) {
      print(platform.Stderr,
            "vantrel: store " + path + " stopped taking writes: " + e.Message + "\n");
    });
  }

  // An offline run sends nothing, so it takes no share of the rate limits.
  Result<std::optional<RateLimiter>> limiter =
      opt.Offline ? Result<std::optional<RateLimiter>>(std::optional<RateLimiter>())
                  : makeLimiter(opt, platform);
  if (!limiter) {
    print(platform.Stderr, limiter.error().Message + "\n");
    return 2;
  }
  RateLimiter* const gate = limiter.value() ? &*limiter.value() : nullptr;

  Result<std::vector<Instrument>> listing = [&]() -> Result<std::vector<Instrument>> {
    if (opt.Offline) return storedListing(*store);
    const HttpClient listingClient(opt.BaseURL, 0ms, platform.sleepFor, gate);
    Result<std::vector<Instrument>> got = fetchInstruments(listingClient);
    if (got && store) store->saveListing(got.value());
    return got;
  }();
  if (!listing) {
    print(platform.Stderr, "fetch instruments failed: " + listing.error().Message + "\n");
    return 2;
  }
  const std::vector<std::string> symbols =
      selectSymbols(listing.value(), opt.Shard, opt.Shards, opt.MaxSymbols);

  // One read connection per replay thread, opened before any file is made.
  const int jobs = opt.Offline ? replayJobs(opt.Jobs, std::thread::hardware_concurrency()) : 1;
  std::optional<StoreReaders> readers;
  if (opt.Offline) {
    const size_t series = symbols.size() * st.Intervals.size();
    std::vector<std::unique_ptr<CandleStore>> more;
    for (size_t i = 1; i < std::min(static_cast<size_t>(jobs), series); ++i) {
      Result<std::unique_ptr<CandleStore>> opened = CandleStore::open(opt.Store, true);
      if (!opened) {
        print(platform.Stderr, opened.error().Message + "\n");
        return 2;
      }
      more.push_back(std::move(opened).value());
    }
    readers.emplace(*store, std::move(more));
  }

  Result<std::pair<LineWriter, std::optional<LineWriter>>> files = claimOutputs(opt);
  if (!files) {
    print(platform.Stderr, files.error().Message + "\n");
    return 2;
  }
  LineWriter& results = files.value().first;
  std::optional<LineWriter>& trades = files.value().second;

  Summary sum;
  sum.RunAt = st.RunAt;
  sum.Host = st.Host;
  sum.CandleMode = fetchCfg.Mode;
  sum.HistoryDays = opt.HistoryDays;
  sum.PageLimit = plan.Limit;
  sum.MaxPages = plan.MaxPages;
  sum.MinCandles = opt.MinCandles;
  sum.Shard = opt.Shard;
  sum.Shards = opt.Shards;
  sum.Symbols = static_cast<int64_t>(symbols.size());
  sum.FeeBps = round4(opt.FeeBps);
  sum.SlippageBps = round4(opt.SlippageBps);
  sum.Output = opt.Out;

  st.Results = &results;
  st.Trades = trades ? &*trades : nullptr;
  st.Sum = &sum;
  {
    // The run's one source of pages.
    const HttpClient client(opt.BaseURL, platform.CandleTimeout, platform.sleepFor, gate);
    ExchangePages exchange(client);
    std::optional<StoreFirstPages> storeFirst;
    if (store && !readers) storeFirst.emplace(exchange, *store);
    PageSource& pages = readers      ? static_cast<PageSource&>(*readers)
                        : storeFirst ? static_cast<PageSource&>(*storeFirst)
                                     : exchange;
    Progress progress(platform, opt.Progress, symbols.size(), st.Intervals.size(), gate);
    replayAll(st, symbols, plan, pages, jobs, opt.Offline ? Sleeper() : platform.sleepFor,
              progress);
  }

  sum.GrossRealizedROI = round2(sum.GrossRealizedROI);
  sum.CostROI = round2(sum.CostROI);
  sum.RealizedROI = round2(sum.RealizedROI);
  Result<std::string> encoded = encodeSummaryIndented(sum);
  print(platform.Stdout, (encoded ? encoded.value() : std::string()) + "\n");

  if (trades) trades->close();
  results.close();
  return 0;
}

}  // namespace vantrel
