// Command lines from arbitrary bytes (arguments split at NUL bytes): parsing never crashes, a
// refusal says why, and whatever the values, the start-up steps that use them stay within
// their bounds: page limit 1 to 300, an automatic page budget of 1 to 240, filters drawn from
// their defaults without repeats, and a share of the listing that is sorted and capped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "candles/candles.h"
#include "fuzz/target.h"
#include "main/options.h"
#include "main/setup.h"

namespace vantrel {
namespace {

// Thirty entries in the exchange's shape, some of them passed over.
std::vector<Instrument> listing() {
  std::vector<Instrument> out;
  for (int i = 0; i < 30; ++i) {
    const std::string base(1, static_cast<char>('A' + (i * 7) % 26));
    out.push_back({base + std::to_string(i) + (i % 5 == 1 ? "-USD-SWAP" : "-USDT-SWAP"),
                   i % 7 == 3 ? "suspend" : "live", i % 5 == 1 ? "BTC" : "USDT", "linear"});
  }
  return out;
}

void checkFilter(const Result<std::vector<std::string>>& got,
                 const std::vector<std::string>& defaults) {
  if (!got) {
    if (got.error().Message.empty()) std::abort();
    return;
  }
  const std::vector<std::string>& v = got.value();
  if (v.empty()) std::abort();
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::find(defaults.begin(), defaults.end(), v[i]) == defaults.end()) std::abort();
    if (std::find(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v[i]) !=
        v.begin() + static_cast<std::ptrdiff_t>(i)) {
      std::abort();
    }
  }
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (args.size() == 1 && args[0].empty()) args.clear();

  const ParsedOptions parsed = parseOptions(args);
  if (parsed.What == ParsedOptions::Outcome::Invalid) {
    if (parsed.Message.empty()) std::abort();
    return 0;
  }
  if (parsed.What == ParsedOptions::Outcome::Help) return 0;
  const Options& o = parsed.Options;
  if (o.BaseURL.empty() || o.BaseURL.back() == '/') std::abort();

  checkFilter(filterOrderedList(defaultIntervals(), o.Intervals, "interval"), defaultIntervals());
  checkFilter(filterOrderedList(defaultStrategies(), o.Strategies, "strategy"),
              defaultStrategies());

  FetchConfig cfg = fetchConfigOf(o);
  if (cfg.Mode.empty()) std::abort();
  for (const char c : cfg.Mode) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  const int64_t limit = clampPageLimit(cfg.PageLimit);
  if (limit < 1 || limit > 300) std::abort();
  const int64_t pages = normalizedMaxPages(cfg);
  if (pages < 1 || (cfg.MaxPages <= 0 && pages > 240) ||
      (cfg.MaxPages > 0 && pages != cfg.MaxPages)) {
    std::abort();
  }
  // The same budget in history mode, whatever mode the line named.
  cfg.Mode = "history";
  const int64_t historyPages = normalizedMaxPages(cfg);
  if (historyPages < 1 || (cfg.MaxPages <= 0 && historyPages > 240)) std::abort();

  static const std::vector<Instrument> all = listing();
  const std::vector<std::string> mine = selectSymbols(all, o.Shard, o.Shards, o.MaxSymbols);
  if (!std::is_sorted(mine.begin(), mine.end())) std::abort();
  if (o.MaxSymbols > 0 && static_cast<uint64_t>(o.MaxSymbols) < mine.size()) std::abort();
  if (o.Shards >= 2 && (o.Shard < 0 || o.Shard >= o.Shards) && !mine.empty()) std::abort();
  return 0;
}
