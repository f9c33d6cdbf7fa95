// tools/exchange-sim/store_fill.cpp: vantrel-store-fill writes a candle store straight from the
// simulator's markets, page by page as history runs against the simulator would keep them, so
// that tests and benchmarks get a large store without hours of paced requests.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/flags.h"
#include "exchange/exchange.h"
#include "store/store.h"
#include "tools/exchange-sim/market.h"

namespace vantrel::sim {
namespace {

// Turns simulated markets into a candle store in one pass: the flags become a FillOptions, that
// builds one Market, and its instrument list is saved before its candles follow series by series.
// Each page is rendered as the JSON text of an exchange answer and decoded again, so the store
// receives what the decoder made of it and not the market's own rows. Write errors arrive through
// a callback that sets a flag, which the page loop reads after each save, so the callback has to
// be registered before the first write.
constexpr std::string_view usage = R"(usage: vantrel-store-fill --store PATH [flags]

Writes the listing and every served candle of the simulator's markets (all seven bars) into a
vantrel candle store, as history runs against vantrel-exchange-sim with the same flags would
keep them: 300-candle pages from the newest back, one transaction each. Prints what it wrote.

  --store PATH       the store, made when missing (required)
  --instruments N    instruments in the listing (default 8)
  --seed S           seed of the markets (default 1)
  --history-days D   days of candles served (default 30)
  --now-ms T         the current time (default 1747094400000)
  --forming 0|1      the bar that contains --now-ms too, still forming (default 0)
  --path-start-ms T  where the one-minute paths start (default: as the simulator)
)";

constexpr int64_t pageLimit = endpointSpec(Endpoint::HistoryCandles).PageLimit;

// The end pointer must reach the end of the text, so "30d" gives nothing, and neither do "+5", "
// 5" or a number too big for 64 bits. "-5" does parse; the range checks in parseFlags refuse it.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct FillOptions {
  std::string Path;
  // --path-start-ms takes only values above zero, so the 0 in last place means that the flag was
  // not given.
  MarketShape Shape{1'747'094'400'000, 30, false, 0};
  int64_t Instruments = 8;
  uint64_t Seed = 1;
};

// n into dst when it is a number from lo to hi; false otherwise.
bool setNumber(std::string_view text, int64_t lo, int64_t hi, int64_t& dst) {
  const std::optional<int64_t> n = number(text);
  if (!n || *n < lo || *n > hi) return false;
  dst = *n;
  return true;
}

constexpr int64_t most = INT64_MAX;

// Each flag (--name) and what it does with its value; false for a value it refuses.
struct FillFlag {
  std::string_view Name;
  bool (*Set)(std::string_view value, FillOptions& o);
};

const FillFlag fillFlags[] = {
    {"store",
     [](std::string_view v, FillOptions& o) {
       o.Path = std::string(v);
       return true;
     }},
    {"instruments",
     [](std::string_view v, FillOptions& o) { return setNumber(v, 0, 10'000, o.Instruments); }},
    {"seed",
     [](std::string_view v, FillOptions& o) {
       int64_t n = 0;
       if (!setNumber(v, 0, most, n)) return false;
       o.Seed = static_cast<uint64_t>(n);
       return true;
     }},
    {"history-days",
     [](std::string_view v, FillOptions& o) { return setNumber(v, 0, 1000, o.Shape.HistoryDays); }},
    {"now-ms",
     [](std::string_view v, FillOptions& o) { return setNumber(v, 1, most, o.Shape.NowMs); }},
    {"forming",
     [](std::string_view v, FillOptions& o) {
       int64_t n = 0;
       if (!setNumber(v, 0, 1, n)) return false;
       o.Shape.Forming = n == 1;
       return true;
     }},
    {"path-start-ms",
     [](std::string_view v, FillOptions& o) { return setNumber(v, 1, most, o.Shape.PathStartMs); }},
};

// Reads the flags into o. Returns the exit status when the program ends here: 0 after the help,
// 2 after a bad flag or value.
std::optional<int> parseFlags(const std::vector<std::string_view>& args, FillOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    const std::optional<FlagArg> flag = flagArg(a);
    const FillFlag* def =
        flag && flag->TwoDashes ? findFlag<FillFlag>(fillFlags, flag->Name) : nullptr;
    if (def == nullptr || !def->Set(flagValue(*flag, args, i).value_or(""), o)) {
      std::fprintf(stderr, "vantrel-store-fill: bad flag or value: %.*s\n(see --help)\n",
                   static_cast<int>(a.size()), a.data());
      return 2;
    }
  }
  if (o.Path.empty()) {
    std::fprintf(stderr, "vantrel-store-fill: --store is required\n(see --help)\n");
    return 2;
  }
  if (o.Shape.HistoryDays * dayMillis + int64_t{2} * 3'600'000 > o.Shape.NowMs) {
    std::fprintf(stderr, "vantrel-store-fill: --now-ms too early for --history-days\n");
    return 2;
  }
  return std::nullopt;
}

struct Filled {
  int64_t Candles = 0;
  int64_t Pages = 0;
};

// Every served candle of the market, page by page from the newest back. False when a page
// could not be read or kept (failed is set by the store's write-failure callback).
bool fillPages(CandleStore& store, Market& market, const bool& failed, Filled& done) {
  std::string body;
  for (const InstrumentSpec& inst : market.insts()) {
    for (const IntervalSpec& interval : intervalCatalogue) {
      // Dereferenced at once, so findBar must know each bar code of the catalogue.
      const BarCode bar = *findBar(interval.BarCode);
      // Empty asks for the newest page. Declared inside the interval loop so that each series
      // starts from its newest candle again.
      std::optional<int64_t> after;
      for (;;) {
        // The answer as the simulator writes it, read as vantrel reads it.
        const auto [lo, hi] = market.rowSpan(inst, bar, CandleQuery{pageLimit, after});
        body = R"({"code":"0","msg":"","data":)";
        market.appendCandleRows(body, inst, bar, lo, hi);
        body += '}';
        const Result<CandlePage> read = decodeCandlePage(body);
        if (!read) {
          std::fprintf(stderr, "vantrel-store-fill: %s\n", read.error().Message.c_str());
          return false;
        }
        const CandlePage& page = read.value();
        // The store gets the cursor this page was asked with, so after may move on only once the
        // page is saved.
        store.savePage(inst.InstID, bar.Code, page, after, pageLimit, true);
        ++done.Pages;
        done.Candles += static_cast<int64_t>(page.Candles.size());
        // savePage's outcome is seen through this flag, a reference to the variable that the
        // callback in run() sets.
        if (failed) return false;
        // A short page is the last one. 650 rows make pages of 300, 300 and 50; 600 rows make two
        // full pages and an empty third, which is saved and counted too. The test for no candles
        // also protects front() below.
        if (static_cast<int64_t>(page.Rows) < pageLimit || page.Candles.empty()) break;
        // The next page must be older than this one, which relies on the page holding its oldest
        // candle first.
        after = page.Candles.front().OpenTime;
      }
    }
  }
  return true;
}

int run(const std::vector<std::string_view>& args) {
  FillOptions o;
  if (const std::optional<int> done = parseFlags(args, o)) return *done;
  Result<std::unique_ptr<CandleStore>> opened = CandleStore::open(o.Path, false);
  if (!opened) {
    std::fprintf(stderr, "vantrel-store-fill: %s\n", opened.error().Message.c_str());
    return 2;
  }
  CandleStore& store = *opened.value();
  bool failed = false;
  // Registered ahead of saveListing so that a failure to keep the listing is printed and marked as
  // well.
  store.onWriteFailure([&failed](const Error& e) {
    std::fprintf(stderr, "vantrel-store-fill: %s\n", e.Message.c_str());
    failed = true;
  });

  const auto start = std::chrono::steady_clock::now();
  Market market(o.Seed, o.Shape, o.Instruments);
  std::vector<Instrument> listing;
  for (const InstrumentSpec& s : market.insts()) {
    listing.push_back({s.InstID, s.State, s.SettleCcy, s.CtType});
  }
  store.saveListing(listing);
  Filled done;
  if (!fillPages(store, market, failed, done)) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu instruments listed, %lld candles in %lld pages, %.1f s\n", o.Path.c_str(),
              listing.size(), static_cast<long long>(done.Candles),
              static_cast<long long>(done.Pages), seconds);
  return 0;
}

}  // namespace
}  // namespace vantrel::sim

int main(int argc, char** argv) {
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return vantrel::sim::run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-store-fill: %s\n", e.what());
    return 2;
  }
}
