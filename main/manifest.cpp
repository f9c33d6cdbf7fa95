// main/manifest.cpp: the manifest's settings and its atomic replacement.
#include "main/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "core/version.h"
#include "store/postgres.h"
#include "store/store.h"

namespace vantrel {

// Builds the record of a run's settings and keeps it in a file beside the result file. manifestOf
// gathers the settings once, with a fresh run id and the store name already masked. ManifestWriter
// then owns that record, and its write refreshes only the state and the counts before it encodes
// and replaces the whole file.
std::string manifestPath(const std::string& out) { return out + ".run.json"; }

std::string newRunID() {
  std::array<unsigned, 4> words{};
  try {
    std::random_device rd;
    for (unsigned& w : words) w = static_cast<unsigned>(rd());
  } catch (const std::exception&) {
    // No entropy source: the clock and the process still tell runs apart.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    words = {static_cast<unsigned>(now), static_cast<unsigned>(now >> 32),
             static_cast<unsigned>(::getpid()), 0};
  }
  std::string id;
  for (const unsigned w : words) {
    // Eight digits and the terminating null. The zero padding keeps the id at 32 digits: a word of
    // 0x1f adds 0000001f.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", w);
    id += buf;
  }
  return id;
}

namespace {

bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace

Manifest manifestOf(const Options& opt, const RunState& st, const Summary& sum) {
  Manifest m;
  m.RunID = newRunID();
  m.RunAt = sum.RunAt;
  m.Host = sum.Host;
  m.Output = opt.Out;
  m.TradesOutput = opt.TradesOut;
  m.CandleMode = sum.CandleMode;
  m.HistoryDays = sum.HistoryDays;
  m.PageLimit = sum.PageLimit;
  m.MaxPages = sum.MaxPages;
  m.MinCandles = sum.MinCandles;
  m.From = sum.From;
  m.To = sum.To;
  // A setting too large to round (1e308) is recorded as given: opt holds the run's one pair.
  const auto given = [](double shown, const std::vector<double>& asGiven) {
    return std::isfinite(shown) || asGiven.size() != 1 ? shown : asGiven.front();
  };
  m.FeeBps = given(sum.FeeBps, opt.FeeBps);
  m.SlippageBps = given(sum.SlippageBps, opt.SlippageBps);
  m.Intervals = st.Intervals;
  for (const Strategy id : st.Strategies) m.Strategies.emplace_back(strategyName(id));
  // Only a list of its own: a run of the built-in one keeps the manifest it always had.
  if (!std::ranges::equal(st.Thresholds, confidenceThresholds, sameBits)) {
    m.Thresholds = st.Thresholds;
  }
  m.Offline = opt.Offline;
  m.Funding = opt.Funding;
  m.Store = maskedStoreName(opt.Store);
  m.Shard = sum.Shard;
  m.Shards = sum.Shards;
  m.Symbols = sum.Symbols;
  m.Version = buildVersion();
  m.Commit = buildCommit();
  return m;
}

ManifestWriter::ManifestWriter(Manifest m, std::function<void(const std::string&)> warn)
    : m_(std::move(m)), warn_(std::move(warn)) {
  // Looked up once, here: the result file must exist before the writer is built, or every later
  // write does nothing.
  struct stat st {};
  enabled_ = ::stat(m_.Output.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ManifestWriter::write(std::string_view state, const Summary& sum) {
  if (!enabled_) return;
  m_.State = state;
  m_.Combos = sum.Combos;
  m_.Failed = sum.Failed;
  m_.Trades = sum.Trades;
  m_.OutputStoppedAt = sum.OutputStoppedAt;
  m_.TradesOutputStoppedAt = sum.TradesOutputStoppedAt;
  const std::string path = manifestPath(m_.Output);
  Result<std::string> encoded = encodeManifest(m_);
  Result<void> written =
      encoded ? replaceFile(path, encoded.value() + "\n") : Result<void>(encoded.error());
  if (written) {
    wrote_ = true;
    return;
  }
  // An earlier run's manifest left there would vouch for rows it never saw; this run's own
  // ("running") stays.
  std::string left;
  struct stat st {};
  if (!wrote_ && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlink(path.c_str()) != 0) {
    left = "; the one there is an earlier run's";
  }
  if (!warned_) {
    warned_ = true;
    if (warn_) {
      warn_("vantrel: manifest " + path + " not written: " + written.error().Message + left);
    }
  }
}

}  // namespace vantrel
