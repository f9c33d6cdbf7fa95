// main/run.cpp: one run in three steps: everything prepared (settings, store, rate limit, the
// instrument universe of this worker, the files), every series replayed, the summary.
#include "main/run.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "backtest/backtest.h"
#include "core/catalogue.h"
#include "core/version.h"
#include "exchange/exchange.h"
#include "main/funding.h"
#include "main/grid.h"
#include "main/manifest.h"
#include "main/options.h"
#include "main/progress.h"
#include "main/setup.h"
#include "main/signals.h"
#include "main/window.h"
#include "records/records.h"
#include "store/funding.h"
#include "store/page_sources.h"
#include "store/store.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

constexpr auto pauseAfterSeries = 80ms;

// The exit status of a run whose result or trade file stopped taking lines, or that could not
// go on.
constexpr int linesLostStatus = 1;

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

// Every series of the run, symbol by symbol, from the run's one page source, on `jobs` threads
// (an offline run waits for nothing but the engine); rows, trades and progress come in the order
// of one thread. A run that sends requests pauses after each series it could replay.
// Returns the number of series written, all of them unless stopped said to stop. With readers
// (the store's, under pages), each series is read on one reader.
// With funding, a symbol's series are all fetched before its first is replayed, then its
// funding history once; unfunded counts the series made failures for their funding.
size_t replayAll(RunState& st, const std::vector<std::string>& symbols, const FetchPlan& plan,
                 PageSource& pages, StoreReaders* readers, int jobs, const Sleeper& pauseAfter,
                 Progress& progress, const StopCheck& stopped, FundingSource* funding,
                 int64_t& unfunded) {
  const size_t perSymbol = st.Intervals.size();
  if (perSymbol == 0) {
    for (size_t i = 0; i < symbols.size(); ++i) progress.symbolDone();
  }
  const size_t count = symbols.size() * perSymbol;
  const auto fetch = [&](size_t s, size_t i) {
    const std::string& interval = st.Intervals[i];
    std::optional<StoreReaders::Hold> hold;
    if (readers != nullptr) hold.emplace(*readers);
    return candleSeries(pages, {symbols[s], barCodeOf(interval), interval}, plan);
  };
  std::optional<FundedSeries> funded;
  if (funding != nullptr) funded.emplace(*funding, symbols, st.Intervals, fetch);
  const SeriesSource source = [&](size_t k) {
    if (funded) return funded->series(k);
    SeriesInput in;
    in.Symbol = symbols[k / perSymbol];
    in.Interval = st.Intervals[k % perSymbol];
    in.Candles = fetch(k / perSymbol, k % perSymbol);
    return in;
  };
  size_t written = 0;
  const SeriesDone done = [&](size_t k, bool failed) {
    ++written;
    if (!failed && pauseAfter) pauseAfter(pauseAfterSeries);
    const std::string next =
        k + 1 < count ? symbols[(k + 1) / perSymbol] + " " + st.Intervals[(k + 1) % perSymbol] : "";
    progress.seriesDone(failed, k % perSymbol == perSymbol - 1, next);
  };
  replayInOrder(st, count, source, jobs, done, stopped);
  progress.finish();
  if (funded) unfunded = funded->unfunded();
  return written;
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

// Every series of the run fetched as replayAll fetches it, through the same source, pauses and
// progress, and nothing replayed: the pages land in the store. A series shorter than
// -min-candles is kept all the same (the walk does not depend on it), and paced as a run paces
// the failed series it makes. Returns the series fetched (all of them unless stopped) and
// counts the candles and failures. With funding, each symbol's history back to what its series
// need is fetched after them, as a run fetches it.
struct Downloaded {
  size_t Series = 0, Failed = 0;
  int64_t Candles = 0;
  size_t Funded = 0;  // symbols whose funding history came
};
Downloaded downloadAll(const std::vector<std::string>& symbols,
                       const std::vector<std::string>& intervals, const FetchPlan& plan,
                       PageSource& pages, FundingSource* funding, const Sleeper& pauseAfter,
                       Progress& progress, const std::function<int()>& signal, std::ostream* err) {
  Downloaded d;
  FetchPlan whole = plan;
  whole.MinCandles = 0;
  for (size_t s = 0; s < symbols.size(); ++s) {
    if (intervals.empty()) progress.symbolDone();
    std::optional<int64_t> from;
    for (size_t i = 0; i < intervals.size(); ++i) {
      const Result<std::vector<Candle>> got =
          candleSeries(pages, {symbols[s], barCodeOf(intervals[i]), intervals[i]}, whole);
      if (signal() != 0) {
        progress.finish();
        return d;
      }
      ++d.Series;
      if (got) {
        const auto n = static_cast<int64_t>(got.value().size());
        d.Candles += n;
        widenFundingStart(from, got.value(), intervalByLabel(intervals[i]).Millis);
        if (pauseAfter && n >= plan.MinCandles) pauseAfter(pauseAfterSeries);
      } else {
        ++d.Failed;
        print(err,
              "vantrel: " + symbols[s] + " " + intervals[i] + ": " + got.error().Message + "\n");
      }
      const bool last = i + 1 == intervals.size();
      const std::string next = !last                    ? symbols[s] + " " + intervals[i + 1]
                               : s + 1 < symbols.size() ? symbols[s + 1] + " " + intervals[0]
                                                        : "";
      progress.seriesDone(!got, last, next);
    }
    if (funding == nullptr || !from) continue;
    if (Result<FundingHistory> got = funding->funding(symbols[s], *from); got) {
      ++d.Funded;
    } else {
      print(err, "vantrel: " + symbols[s] + " funding history: " + got.error().Message + "\n");
    }
  }
  progress.finish();
  return d;
}

// The wall clock in milliseconds since the epoch: the platform's, else the system's.
std::function<int64_t()> unixMillisOf(const Platform& platform) {
  if (platform.unixMillis) return platform.unixMillis;
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// The files of one (fee, slippage) pair, and the figures its summary adds up.
struct PairFiles {
  CostConfig Costs;
  std::string Out, TradesOut;  // TradesOut empty without -trades-out
  std::optional<LineWriter> Results;
  std::optional<LineWriter> Trades;
  Summary Sum;
};

// A device or a pipe (/dev/null) takes the lines of every pair under its own name.
bool sharedByPairs(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A run of one pair writes the files named; a sweep writes each pair's under its own name.
std::vector<PairFiles> pairFilesOf(const Options& opt) {
  const std::vector<CostConfig> pairs = costPairs(opt);
  const auto named = [&pairs](const std::string& path, const CostConfig& pair) {
    return pairs.size() == 1 || path.empty() || sharedByPairs(path) ? path
                                                                    : sweepFileName(path, pair);
  };
  std::vector<PairFiles> files(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    files[k].Costs = pairs[k];
    files[k].Out = named(opt.Out, pairs[k]);
    files[k].TradesOut = named(opt.TradesOut, pairs[k]);
  }
  return files;
}

// Outputs that are one file with each other or with the store's files would spoil each other:
// two truncating writers overwrite each other's lines, and a truncated store loses its pages.
// The manifest is an output too, replacing whatever its name holds. Temporary files need no
// check: each is a new file under a name nobody can guess.
Result<void> checkOutputs(const Options& opt, const std::vector<PairFiles>& files) {
  std::vector<NamedFile> outputs;
  for (const PairFiles& f : files) {
    outputs.push_back({"-out", f.Out});
    if (!f.TradesOut.empty()) outputs.push_back({"-trades-out", f.TradesOut});
  }
  for (const NamedFile& f : outputs) {
    if (Result<void> r = checkNotAManifest(f); !r) return r;
  }
  for (const PairFiles& f : files) {
    // A device gets no manifest.
    struct stat st {};
    if (::stat(f.Out.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      outputs.push_back({"-out's manifest", manifestPath(f.Out)});
    }
  }
  std::vector<NamedFile> store;
  if (!opt.Store.empty()) {
    for (const StoreFile& f : storeFiles(opt.Store)) store.push_back({f.Role, f.Path});
  }
  if (Result<void> r = checkDistinctFiles(outputs, store); !r) return r;
  for (const NamedFile& f : outputs) {
    if (Result<void> r = checkNotADatabase(f); !r) return r;
  }
  return {};
}

// The limiter every request of the run goes through: none without the platform's clock; a
// named rate file must serve, shared as named whatever the exchange, while the user's default
// one (one per exchange origin) may fail with a word on standard error, leaving this process to
// limit itself alone.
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
  // The user's own file holds the limits of one exchange: another origin has its own.
  Result<std::string> path = platform.defaultRateFile();
  if (path) path = originRateFile(path.value(), exchangeOrigin(opt.BaseURL));
  Result<RateLimiter> own =
      path ? RateLimiter::shared(path.value(), true, opt.RateShare, clock, warn)
           : Result<RateLimiter>(path.error());
  if (own) return std::optional<RateLimiter>(std::move(own).value());
  warn(own.error().Message + "; limiting this process alone");
  return std::optional<RateLimiter>(RateLimiter::local(opt.RateShare, clock));
}

// Everything a run needs before its first series. Filled step by step, in the order that lets
// a bad setting cost no request and no file.
struct Prepared {
  Options Opt;
  RunState St;
  std::string CandleMode;  // normalised, as the summary gives it
  FetchPlan Plan;
  std::unique_ptr<CandleStore> Store;
  std::optional<RateLimiter> Limiter;
  std::vector<std::string> Symbols;
  int Jobs = 1;
  std::optional<StoreReaders> Readers;  // an offline run's connections, one per replay thread
  std::vector<PairFiles> Pairs;         // in the order of costPairs
  int StoppedBy = 0;                    // the signal that ended the run before any file was made
  std::vector<Instrument> Listing;      // the whole listing, for the instruments' listing times
  // With -funding: the platform's source of histories (tests), else null and the run's own
  // (the exchange's walk, behind the store when there is one, or the store alone offline).
  FundingSource* Funding = nullptr;
  std::unique_ptr<CandleStore> FundingReader;  // offline: the store's connection for funding
  int64_t Unfunded = 0;                        // series made failures for their funding

  RateLimiter* gate() { return Limiter ? &*Limiter : nullptr; }
};

// A run stopped while it waited for the store or the listing ends there, every file as it was.
Error stoppedAtStart(Prepared& p, int signal) {
  p.StoppedBy = signal;
  return Error{"vantrel: stopped by " + signalName(signal) +
               " at start-up, before any file was made or emptied"};
}

// The filters, and the files that must not be one another.
Result<void> chooseSeries(const Options& opt, const std::vector<PairFiles>& files, RunState& st) {
  Result<std::vector<std::string>> intervals =
      chooseItems(defaultIntervals(), opt.Intervals, "interval");
  if (!intervals) return intervals.error();
  Result<std::vector<std::string>> strategyNames =
      chooseItems(defaultStrategies(), opt.Strategies, "strategy");
  if (!strategyNames) return strategyNames.error();
  Result<std::vector<Strategy>> strategies = strategiesNamed(strategyNames.value());
  if (!strategies) return strategies.error();
  st.Intervals = std::move(intervals).value();
  st.Strategies = std::move(strategies).value();
  st.Thresholds = opt.Thresholds;
  return checkOutputs(opt, files);
}

// The signal that asked the run to stop, 0 while none did.
int stopSignalOf(const Platform& platform) {
  return platform.stopSignal ? platform.stopSignal() : 0;
}

StopAsked stopAskedOf(const Platform& platform) {
  if (!platform.stopSignal) return {};
  return [&platform] { return platform.stopSignal() != 0; };
}

// The store, told to say on standard error when it stops taking writes; none without -store.
// A store another worker is upgrading is waited for, with a line on standard error, until the
// upgrade ends or the run is stopped.
Result<std::unique_ptr<CandleStore>> openStore(const Options& opt, const Platform& platform) {
  if (opt.Store.empty()) return std::unique_ptr<CandleStore>();
  const UpgradeWait wait{
      [&platform](const std::string& line) { print(platform.Stderr, "vantrel: " + line + "\n"); },
      stopAskedOf(platform)};
  Result<std::unique_ptr<CandleStore>> opened = CandleStore::open(opt.Store, opt.Offline, wait);
  if (!opened) return opened.error();
  CandleStore& store = *opened.value();
  store.onWriteFailure([&platform, path = store.path()](const Error& e) {
    print(platform.Stderr,
          "vantrel: store " + path + " stopped taking writes: " + e.Message + "\n");
  });
  if (Result<void> r = checkOrigins(store, opt, platform); !r) return r.error();
  return opened;
}

// The whole listing: from the store offline, else from the exchange, kept in the store.
Result<std::vector<Instrument>> listingOf(Prepared& p, const Platform& platform) {
  Result<std::vector<Instrument>> got = [&]() -> Result<std::vector<Instrument>> {
    if (p.Opt.Offline) return storedListing(*p.Store);
    const HttpClient listingClient(p.Opt.BaseURL, 0ms, platform.sleepFor, p.gate(),
                                   stopAskedOf(platform));
    return fetchInstruments(listingClient);
  }();
  if (!got) return Error{"fetch instruments failed: " + got.error().Message};
  if (!p.Opt.Offline && p.Store) p.Store->saveListing(got.value());
  return got;
}

// One read connection per replay thread of an offline run, opened before any file is made, as
// are the threads tried: a -jobs that the limits cannot hold runs on fewer.
Result<void> openReaders(Prepared& p, const Platform& platform) {
  p.Jobs = replayJobs(p.Opt.Jobs, std::thread::hardware_concurrency());
  const size_t series = p.Symbols.size() * p.St.Intervals.size();
  if (p.Jobs > 1 && series > 1) {
    const int wanted = static_cast<int>(std::min(static_cast<size_t>(p.Jobs), series));
    const ThreadsWithin got = threadsWithin(wanted);
    if (got.Usable < wanted) {
      print(platform.Stderr, "vantrel: only " + std::to_string(got.Started) + " of " +
                                 std::to_string(wanted) +
                                 " replay threads could be started (the limits on threads or "
                                 "memory); replaying on " +
                                 std::to_string(got.Usable) + "\n");
      p.Jobs = got.Usable;
    }
  }
  std::vector<std::unique_ptr<CandleStore>> more;
  for (size_t i = 1; i < std::min(static_cast<size_t>(p.Jobs), series); ++i) {
    Result<std::unique_ptr<CandleStore>> opened = CandleStore::open(p.Opt.Store, true);
    if (!opened) return opened.error();
    more.push_back(std::move(opened).value());
  }
  p.Readers.emplace(*p.Store, std::move(more));
  return {};
}

// An offline run with -funding reads funding on a connection of its own: the readers' are held
// by the replay threads.
Result<void> openFundingReader(Prepared& p) {
  if (!p.Opt.Funding || !p.Opt.Offline || p.Funding != nullptr) return {};
  Result<std::unique_ptr<CandleStore>> opened = CandleStore::open(p.Opt.Store, true);
  if (!opened) return opened.error();
  p.FundingReader = std::move(opened).value();
  return {};
}

// Every file is claimed (opened and locked) before any is emptied, so that a run refused for a
// file another run is writing leaves every file as it was.
Result<void> openOutputs(Prepared& p) {
  for (PairFiles& f : p.Pairs) {
    Result<LineWriter> results = LineWriter::claim(f.Out);
    if (!results) return results.error();
    f.Results.emplace(std::move(results).value());
    if (!f.TradesOut.empty()) {
      Result<LineWriter> trades = LineWriter::claim(f.TradesOut);
      if (!trades) return trades.error();
      f.Trades.emplace(std::move(trades).value());
    }
  }
  for (PairFiles& f : p.Pairs) {
    if (Result<void> r = f.Results->truncate(); !r) return r;
    if (f.Trades) {
      if (Result<void> r = f.Trades->truncate(); !r) return r;
    }
  }
  return {};
}

// The summary's settings for one pair; the replay adds the figures.
Summary summaryOf(const Prepared& p, const PairFiles& f) {
  Summary sum;
  sum.RunAt = p.St.RunAt;
  sum.Host = p.St.Host;
  sum.CandleMode = p.CandleMode;
  sum.HistoryDays = p.Opt.HistoryDays;
  sum.PageLimit = p.Plan.Limit;
  sum.MaxPages = p.Plan.MaxPages;
  sum.MinCandles = p.Opt.MinCandles;
  sum.Shard = p.Opt.Shard;
  sum.Shards = p.Opt.Shards;
  sum.Symbols = static_cast<int64_t>(p.Symbols.size());
  sum.FeeBps = round4(f.Costs.FeeBps);
  sum.SlippageBps = round4(f.Costs.SlippageBps);
  sum.Output = f.Out;
  sum.From = p.Opt.From;
  sum.To = p.Opt.To;
  return sum;
}

Result<void> prepare(const Options& opt, const Platform& platform, Prepared& p) {
  p.Opt = opt;
  p.Funding = platform.Funding;
  p.St.Host = platform.hostName();
  p.St.RunAt = platform.runAt();
  p.Pairs = pairFilesOf(opt);
  if (Result<void> chosen = chooseSeries(opt, p.Pairs, p.St); !chosen) return chosen;
  const FetchConfig fetchCfg = fetchConfigOf(opt);
  p.CandleMode = fetchCfg.Mode;
  p.Plan = planFetch(fetchCfg, windowOf(opt.From, opt.To));
  // The store is checked before the listing, so that a bad one costs no request and no file.
  Result<std::unique_ptr<CandleStore>> store = openStore(opt, platform);
  if (!store && stopSignalOf(platform) != 0) return stoppedAtStart(p, stopSignalOf(platform));
  if (!store) return store.error();
  p.Store = std::move(store).value();
  // An offline run sends nothing, so it takes no share of the rate limits.
  if (!opt.Offline) {
    Result<std::optional<RateLimiter>> limiter = makeLimiter(opt, platform);
    if (!limiter) return limiter.error();
    p.Limiter = std::move(limiter).value();
  }
  Result<std::vector<Instrument>> listing = listingOf(p, platform);
  if (!listing && stopSignalOf(platform) != 0) return stoppedAtStart(p, stopSignalOf(platform));
  if (!listing) return listing.error();
  p.Symbols = selectSymbols(listing.value(), opt.Shard, opt.Shards, opt.MaxSymbols);
  p.Listing = std::move(listing).value();
  if (opt.Offline) {
    if (Result<void> opened = openReaders(p, platform); !opened) return opened;
  }
  if (opt.Download) return {};
  if (Result<void> opened = openFundingReader(p); !opened) return opened;
  if (Result<void> opened = openOutputs(p); !opened) return opened;
  for (PairFiles& f : p.Pairs) {
    f.Sum = summaryOf(p, f);
    p.St.Pairs.push_back({f.Costs, &*f.Results, f.Trades ? &*f.Trades : nullptr, &f.Sum});
  }
  return {};
}

// Every series from the run's one source of pages: the store alone offline, else the exchange,
// behind the store when there is one.
size_t replay(Prepared& p, const Platform& platform) {
  const HttpClient client(p.Opt.BaseURL, platform.CandleTimeout, platform.sleepFor, p.gate(),
                          stopAskedOf(platform));
  ExchangePages exchange(client);
  std::optional<StoreFirstPages> storeFirst;
  if (p.Store && !p.Readers) storeFirst.emplace(exchange, *p.Store);
  PageSource& pages = p.Readers    ? static_cast<PageSource&>(*p.Readers)
                      : storeFirst ? static_cast<PageSource&>(*storeFirst)
                                   : exchange;
  // Funding comes from where the candles come from: the store alone offline, else the
  // exchange's walk, behind the store when there is one.
  ExchangeFunding exchangeFunding(client, unixMillisOf(platform));
  WalkedFunding walked(exchangeFunding, p.Listing);
  std::optional<StoreFirstFunding> storeFirstFunding;
  std::optional<StoredFunding> storedFunding;
  FundingSource* funding = p.Opt.Funding ? p.Funding : nullptr;
  if (p.Opt.Funding && funding == nullptr) {
    if (p.FundingReader) {
      funding = &storedFunding.emplace(*p.FundingReader);
    } else if (p.Store) {
      funding = &storeFirstFunding.emplace(*p.Store, walked);
    } else {
      funding = &walked;
    }
  }
  Progress progress(platform, p.Opt.Progress, p.Symbols.size(), p.St.Intervals.size(), p.gate(),
                    &p.Plan);
  const std::function<int()> signal = platform.stopSignal ? platform.stopSignal : [] { return 0; };
  StoppablePages stoppable(pages, signal);
  ProgressPages counted(stoppable, progress);
  return replayAll(
      p.St, p.Symbols, p.Plan, counted, p.Readers ? &*p.Readers : nullptr, p.Jobs,
      p.Opt.Offline ? Sleeper() : platform.sleepFor, progress, [&signal] { return signal() != 0; },
      funding, p.Unfunded);
}

// A download: the store filled as a run with these settings would fill it, one line on
// standard output at the end.
int download(Prepared& p, const Platform& platform) {
  const HttpClient client(p.Opt.BaseURL, platform.CandleTimeout, platform.sleepFor, p.gate());
  ExchangePages exchange(client);
  StoreFirstPages pages(exchange, *p.Store);
  ExchangeFunding exchangeFunding(client, unixMillisOf(platform));
  WalkedFunding walked(exchangeFunding, p.Listing);
  StoreFirstFunding storeFirstFunding(*p.Store, walked);
  Progress progress(platform, p.Opt.Progress, p.Symbols.size(), p.St.Intervals.size(), p.gate(),
                    &p.Plan);
  const std::function<int()> signal = platform.stopSignal ? platform.stopSignal : [] { return 0; };
  StoppablePages stoppable(pages, signal);
  ProgressPages counted(stoppable, progress);
  const Downloaded d = downloadAll(p.Symbols, p.St.Intervals, p.Plan, counted,
                                   p.Opt.Funding ? &storeFirstFunding : nullptr, platform.sleepFor,
                                   progress, signal, platform.Stderr);
  const size_t series = p.Symbols.size() * p.St.Intervals.size();
  const int stop = d.Series < series ? signal() : 0;
  if (stop != 0) {
    print(platform.Stderr, stopNote(stop, d.Series, series, p.St.Intervals.size()) + "\n");
  }
  print(platform.Stdout,
        "vantrel: downloaded " + std::to_string(d.Series - d.Failed) + " of " +
            std::to_string(series) + " series (" + std::to_string(d.Candles) + " candles) " +
            (p.Opt.Funding ? "and the funding history of " + std::to_string(d.Funded) + " " : "") +
            "of " + std::to_string(p.Symbols.size()) + " symbols into " + p.Store->path() + "; " +
            std::to_string(d.Failed) + " failed\n");
  return stop != 0 ? stoppedStatus(stop) : 0;
}

// The pairs' summaries one after another, each as a run of that pair alone prints it.
void summarise(Prepared& p, const Platform& platform) {
  for (PairFiles& f : p.Pairs) {
    f.Sum.GrossRealizedROI = round2(f.Sum.GrossRealizedROI);
    f.Sum.CostROI = round2(f.Sum.CostROI);
    f.Sum.FundingROI = round2(f.Sum.FundingROI);
    f.Sum.RealizedROI = round2(f.Sum.RealizedROI);
    Result<std::string> encoded = encodeSummaryIndented(f.Sum);
    print(platform.Stdout, (encoded ? encoded.value() : std::string()) + "\n");
  }
  for (PairFiles& f : p.Pairs) {
    if (f.Trades) f.Trades->close();
    f.Results->close();
  }
}

// One line for the failure rows of an offline run whose settings ask for more than the store
// holds: the rows say it series by series, in open times a newcomer cannot read.
std::string notStoredNote(const Prepared& p, size_t series) {
  std::string what;
  if (p.Plan.Window.From || p.Plan.Window.To) {
    what = "their candles";
    if (p.Plan.Window.From) what += " from " + timeText(*p.Plan.Window.From);
    if (p.Plan.Window.To) what += " up to " + timeText(*p.Plan.Window.To);
    what += " whole";
  } else if (p.Plan.Mode == CandleMode::History && p.Plan.HistoryDays > 0) {
    what = "the last " + std::to_string(p.Plan.HistoryDays) + " days of their candles whole";
  } else {
    what = "the candles this run asks for";
  }
  return "vantrel: store " + p.Store->path() + " cannot serve " + std::to_string(p.St.NotStored) +
         " of " + std::to_string(series) + " series: it does not hold " + what +
         "; an online run with these settings and -store fills it";
}

// One manifest a pair, beside its result file, as a run of that pair alone writes it, saying
// "running" until the run ends.
std::vector<ManifestWriter> startManifests(const Prepared& p, const Platform& platform) {
  std::vector<ManifestWriter> manifests;
  manifests.reserve(p.Pairs.size());
  for (const PairFiles& f : p.Pairs) {
    Options alone = p.Opt;
    alone.Out = f.Out;
    alone.TradesOut = f.TradesOut;
    alone.FeeBps = {f.Costs.FeeBps};
    alone.SlippageBps = {f.Costs.SlippageBps};
    manifests.emplace_back(manifestOf(alone, p.St, f.Sum), [&platform](const std::string& why) {
      print(platform.Stderr, why + "\n");
    });
    manifests.back().write("running", f.Sum);
  }
  return manifests;
}

// A result or trade file that stops taking lines says so once, when it happens.
void sayWhenFilesStop(Prepared& p, const Platform& platform) {
  for (PairFiles& f : p.Pairs) {
    for (LineWriter* w : {&*f.Results, f.Trades ? &*f.Trades : nullptr}) {
      if (w == nullptr) continue;
      w->onFailure([&platform, w](const Error& e) {
        print(platform.Stderr, "vantrel: " + e.Message + "; " + w->path() +
                                   " takes no more lines (it holds " + std::to_string(w->lines()) +
                                   "); the run goes on and ends with status " +
                                   std::to_string(linesLostStatus) + "\n");
      });
    }
  }
}

// Whether a file of the pair stopped taking lines; its summary then says at how many.
bool markStopped(PairFiles& f) {
  if (f.Results->failed()) f.Sum.OutputStoppedAt = f.Results->lines();
  if (f.Trades && f.Trades->failed()) f.Sum.TradesOutputStoppedAt = f.Trades->lines();
  return f.Sum.OutputStoppedAt || f.Sum.TradesOutputStoppedAt;
}

// The message of options that cannot be read: the reason, the usage, and the reason once more
// as the last line, where a terminal leaves it in sight.
Error invalidOptions(const std::string& why) {
  std::string usage = usageText();
  if (usage.ends_with('\n')) usage.pop_back();
  return Error{why + "\n" + usage + "\nvantrel: " + why};
}

}  // namespace

int run(std::span<const std::string> args, const Platform& platform) {
  const ParsedOptions parsed = parseOptions(args);
  if (parsed.What == ParsedOptions::Outcome::Help) {
    print(platform.Stderr, usageText());
    return 0;
  }
  if (parsed.What == ParsedOptions::Outcome::Version) {
    print(platform.Stdout, versionLine("vantrel") + "\n");
    return 0;
  }
  if (parsed.What == ParsedOptions::Outcome::Run) {
    for (const std::string& w : optionWarnings(parsed.Options)) print(platform.Stderr, w + "\n");
  }
  Prepared p;
  const Result<void> ready = parsed.What == ParsedOptions::Outcome::Invalid
                                 ? Result<void>(invalidOptions(parsed.Message))
                                 : prepare(parsed.Options, platform, p);
  if (!ready) {
    print(platform.Stderr, ready.error().Message + "\n");
    return p.StoppedBy != 0 ? stoppedStatus(p.StoppedBy) : 2;
  }
  if (p.Opt.Download) return download(p, platform);
  std::vector<ManifestWriter> manifests = startManifests(p, platform);
  sayWhenFilesStop(p, platform);
  size_t written = 0;
  bool broke = false;
  try {
    written = replay(p, platform);
  } catch (const std::exception& e) {
    // Memory or threads ran out mid-run: what was written stays, and the run says so.
    broke = true;
    print(platform.Stderr, std::string("vantrel: the replay stopped: ") + e.what() +
                               "; the files keep the series written before\n");
  }
  const size_t series = p.Symbols.size() * p.St.Intervals.size();
  // A signal after the last series was written stops nothing.
  const int signal = written < series ? stopSignalOf(platform) : 0;
  if (signal != 0) {
    for (PairFiles& f : p.Pairs) f.Sum.Interrupted = true;
    print(platform.Stderr, stopNote(signal, written, series, p.St.Intervals.size()) + "\n");
  }
  if (p.St.NotStored > 0) print(platform.Stderr, notStoredNote(p, series) + "\n");
  if (p.Unfunded > 0) print(platform.Stderr, unfundedNote(p.Unfunded, series) + "\n");
  bool lost = false;
  std::vector<std::string_view> states;
  for (PairFiles& f : p.Pairs) {
    const bool pairLost = markStopped(f) || broke;
    lost = lost || pairLost;
    states.push_back(signal != 0 ? "interrupted" : pairLost ? "failed" : "complete");
  }
  summarise(p, platform);
  for (size_t k = 0; k < p.Pairs.size(); ++k) manifests[k].write(states[k], p.Pairs[k].Sum);
  return signal != 0 ? stoppedStatus(signal) : lost ? linesLostStatus : 0;
}

}  // namespace vantrel
