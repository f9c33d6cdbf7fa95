// main/options.h: the command line: typed options with defaults, and the usage listing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/core.h"
#include "exchange/description.h"

namespace vantrel {

struct Options {
  int64_t Shard = 0;
  int64_t Shards = 1;
  std::string Out = "vantrel.jsonl";
  std::string TradesOut;
  int64_t MaxSymbols = 0;
  std::string CandleMode = "recent";
  int64_t HistoryDays = 30;
  int64_t PageLimit = 300;
  int64_t MaxPages = 0;
  int64_t MinCandles = 80;
  std::string Intervals;
  std::string Strategies;
  // Single-side costs in basis points, and the confidence thresholds, each a list in the order
  // given, repeats dropped. The run replays every (fee, slippage) pair, fees outside.
  std::vector<double> FeeBps{0};
  std::vector<double> SlippageBps{0};
  std::vector<double> Thresholds{confidenceThresholds.begin(), confidenceThresholds.end()};
  // An http:// or https:// origin, optionally with a path prefix (for a proxy); never ends
  // with "/", so request paths are appended as they are. The scheme is lower-cased.
  std::string BaseURL = std::string(exchangeSpec.Origin);
  bool Progress = false;
  std::string Store;     // candle store to read and extend; empty: none
  bool Offline = false;  // no request: everything from Store
  // Only fill Store: the series' pages fetched as a run fetches them, nothing replayed or
  // written but the store.
  bool Download = false;
  // The share of the exchange's allowance per address that this machine's workers use, in
  // (0, 1].
  double RateShare = 1;
  // The file through which workers share the allowance; empty: the user's default.
  std::string RateFile;
  // Series replayed at once by an offline run; 0 or less: one per core. Online runs replay
  // one series at a time, at the exchange's pace.
  int64_t Jobs = 0;
  // The window of open times [From, To) as canonical RFC 3339 texts; empty: open at that end.
  std::string From;
  std::string To;
  // Book each trade's funding from its instrument's funding history.
  bool Funding = false;
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Version, Invalid };
  Outcome What = Outcome::Run;
  vantrel::Options Options;
  // For Invalid: one line, no newline, naming the option; printed before the usage listing.
  std::string Message;
};

// args are the arguments after the program name. An option is "-name" or "--name" with its
// value after "=" or as the next argument, whatever that argument looks like. Parsing stops at
// "-", at the first non-option, or after "--"; what is left over is ignored. The last of a
// repeated option wins. The first bad option ends parsing with Invalid.
ParsedOptions parseOptions(std::span<const std::string> args);

// "Usage of vantrel:" and every option in alphabetical order with its type, usage text and
// non-zero default, then the intervals and the strategies; every line ends with "\n".
std::string usageText();

// The items of a -intervals or -strategies filter, as filterOrderedList takes them; an unknown
// one's error names the valid items and, for one that differs only in letter case ("1H"), the
// item meant.
Result<std::vector<std::string>> chooseItems(const std::vector<std::string>& valid,
                                             std::string_view raw, std::string_view kind);

// Settings that run, but not as the user may think: one line each, for standard error.
std::vector<std::string> optionWarnings(const Options& opt);

// Every (fee, slippage) pair of the options, fees outside, slippages inside.
std::vector<CostConfig> costPairs(const Options& opt);

// The file of one pair of a sweep: path with ".fee<F>-slip<S>" put before the extension of its
// last component (rows.jsonl: rows.fee5-slip2.jsonl; rows: rows.fee5-slip2), each number as the
// records write it with "m" for a minus and "p" for the point and the exponent's "+" left out
// (fee -0.5: feem0p5; 1e-7: 1em7; infinities minf and inf; NaN nan).
std::string sweepFileName(std::string_view path, const CostConfig& pair);

// The candle settings as given, the mode normalised (normalizeCandleMode).
FetchConfig fetchConfigOf(const Options& opt);

}  // namespace vantrel
