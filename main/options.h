// main/options.h: the command line: typed options with defaults, and the usage listing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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
  double FeeBps = 0;
  double SlippageBps = 0;
  std::string BaseURL = "https://www.okx.com";
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Invalid };
  Outcome What = Outcome::Run;
  vantrel::Options Options;
  std::string Message;  // for Invalid: names the option; printed before the usage listing
};

// args are the arguments after the program name. Parsing stops at the first non-option or
// after "--"; what is left over is ignored.
ParsedOptions parseOptions(std::span<const std::string> args);

// Every option in alphabetical order with its type, usage text and non-zero default.
std::string usageText();

}  // namespace vantrel
