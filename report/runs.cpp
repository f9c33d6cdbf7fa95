// report/runs.cpp: telling runs apart and what is known of each: a manifest's run id names its
// run; without one, the run time and host its records carry, split into files when two files of
// one (run time, host) hold different lines for one combination (runs started in one second).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "report/internal.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string baseName(std::string_view path) { return fs::path(path).filename().string(); }

std::string folderOf(std::string_view path) {
  return fs::path(path).parent_path().lexically_normal().string();
}

bool sameFolder(const Inputs& in, uint32_t a, uint32_t b) {
  return folderOf(in.Files[a]) == folderOf(in.Files[b]);
}

// The manifest of a source's file: in the same folder, naming the file as its result or trade
// output, with the same run time and host (an older file under a reused name is not its).
int64_t manifestOf(const Inputs& in, const Source& s) {
  const std::string& file = in.Files[s.File];
  for (std::size_t m = 0; m < in.Manifests.size(); ++m) {
    const Manifest& man = in.Manifests[m].Manifest;
    if (man.RunAt != in.Texts[s.RunAt] || man.Host != in.Texts[s.Host]) continue;
    if (!sameFolder(in, in.Manifests[m].Origin.File, s.File)) continue;
    if (namesFile(man.Output, file) || namesFile(man.TradesOutput, file))
      return static_cast<int64_t>(m);
  }
  return -1;
}

// A summary's manifest: same run time, host and result file name, in its folder if there is one.
int64_t manifestOfSummary(const Inputs& in, const SummaryRecord& s) {
  int64_t any = -1;
  for (std::size_t m = 0; m < in.Manifests.size(); ++m) {
    const Manifest& man = in.Manifests[m].Manifest;
    if (man.RunAt != s.Summary.RunAt || man.Host != s.Summary.Host) continue;
    if (baseName(man.Output) != baseName(s.Summary.Output)) continue;
    if (sameFolder(in, in.Manifests[m].Origin.File, s.Origin.File)) return static_cast<int64_t>(m);
    if (any < 0) any = static_cast<int64_t>(m);
  }
  return any;
}

using GroupKey = std::pair<uint32_t, uint32_t>;  // run time, host

// The (run time, host) pairs of unclaimed sources whose files disagree: two files with different
// lines for one combination, or for one trade.
std::set<GroupKey> disagreeing(const Inputs& in, const std::vector<int64_t>& claim) {
  // run time, host, instrument, interval, strategy, threshold, entry index (-1 for a row), file,
  // line hash
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, double, int64_t>;
  std::vector<std::tuple<Key, uint32_t, uint64_t>> seen;
  const auto add = [&](const auto& r, int64_t entry) {
    const Source& s = in.Sources[r.Source];
    if (claim[r.Source] >= 0) return;
    seen.emplace_back(Key{s.RunAt, s.Host, r.InstID, r.Interval, r.Strategy, r.Threshold, entry},
                      s.File, r.LineHash);
  };
  for (const RowRecord& r : in.Rows) add(r, -1);
  for (const TradeRecord& t : in.Trades) add(t, t.EntryIndex);
  std::sort(seen.begin(), seen.end());
  std::set<GroupKey> split;
  for (std::size_t i = 0; i < seen.size();) {
    std::size_t j = i;
    while (j < seen.size() && std::get<0>(seen[j]) == std::get<0>(seen[i])) ++j;
    for (std::size_t a = i; a < j; ++a) {
      for (std::size_t b = a + 1; b < j; ++b) {
        if (std::get<1>(seen[a]) != std::get<1>(seen[b]) &&
            std::get<2>(seen[a]) != std::get<2>(seen[b])) {
          split.emplace(std::get<0>(std::get<0>(seen[a])), std::get<1>(std::get<0>(seen[a])));
        }
      }
    }
    i = j;
  }
  return split;
}

using Combo = std::tuple<uint32_t, uint32_t, uint32_t, double>;

// A trade file found beside several runs' result files belongs to the one whose rows count its
// trades and sum their realized ROI (to the rows' two decimals) for every combination.
std::vector<uint32_t> tradeOwners(const Inputs& in, const std::vector<bool>& splitSource) {
  std::vector<uint32_t> owner(in.Sources.size());
  for (std::size_t s = 0; s < owner.size(); ++s) owner[s] = static_cast<uint32_t>(s);
  std::map<uint32_t, std::map<Combo, std::pair<int64_t, double>>> trades;
  std::map<uint32_t, std::map<Combo, const Metrics*>> rows;
  for (const TradeRecord& t : in.Trades) {
    if (!splitSource[t.Source]) continue;
    auto& [count, sum] = trades[t.Source][Combo{t.InstID, t.Interval, t.Strategy, t.Threshold}];
    ++count;
    sum += t.RealizedROI;
  }
  for (const RowRecord& r : in.Rows) {
    if (splitSource[r.Source]) {
      rows[r.Source][Combo{r.InstID, r.Interval, r.Strategy, r.Threshold}] = &r.Metrics;
    }
  }
  for (const auto& [t, combos] : trades) {
    if (rows.count(t) > 0) continue;  // a file of rows and trades is a run of its own
    std::vector<uint32_t> fits;
    for (const auto& [r, metrics] : rows) {
      const Source &st = in.Sources[t], &sr = in.Sources[r];
      if (st.RunAt != sr.RunAt || st.Host != sr.Host) continue;
      // Named in the capture: clang before 16 cannot capture a structured binding.
      const bool all =
          std::all_of(combos.begin(), combos.end(), [&, &metrics = metrics](const auto& c) {
            const auto it = metrics.find(c.first);
            const auto [count, sum] = c.second;
            return it != metrics.end() && it->second->Trades == count &&
                   std::fabs(it->second->RealizedROI - sum) <=
                       0.005 + 0.0001 * static_cast<double>(count);
          });
      if (all) fits.push_back(r);
    }
    if (fits.size() == 1) owner[t] = fits[0];
  }
  return owner;
}

// Runs are keyed by manifest (kind 0), (run time, host) (kind 1) or source (kind 2).
struct RunMaker {
  Inputs& In;
  std::map<std::tuple<int, uint32_t, uint32_t>, uint32_t> Index;

  uint32_t make(int kind, uint32_t a, uint32_t b, uint32_t runAt, uint32_t host) {
    const auto [it, added] =
        Index.try_emplace(std::tuple(kind, a, b), static_cast<uint32_t>(In.Runs.size()));
    if (added) {
      RunID run;
      run.RunAt = runAt;
      run.Host = host;
      In.Runs.push_back(std::move(run));
    }
    return it->second;
  }
  uint32_t ofManifest(int64_t m) {
    const Manifest& man = In.Manifests[static_cast<std::size_t>(m)].Manifest;
    const uint32_t run =
        make(0, In.Texts.id(man.RunID), 0, In.Texts.id(man.RunAt), In.Texts.id(man.Host));
    if (In.Runs[run].Manifest < 0) In.Runs[run].Manifest = m;
    return run;
  }
};

void addFile(RunID& run, uint32_t file) {
  if (std::find(run.Files.begin(), run.Files.end(), file) == run.Files.end()) {
    run.Files.push_back(file);
  }
}

// Each source's run.
std::vector<uint32_t> runsOfSources(Inputs& in, RunMaker& make, std::set<GroupKey>& split) {
  std::vector<int64_t> claim(in.Sources.size());
  for (std::size_t s = 0; s < claim.size(); ++s) claim[s] = manifestOf(in, in.Sources[s]);
  split = disagreeing(in, claim);
  std::vector<bool> splitSource(in.Sources.size());
  for (std::size_t s = 0; s < claim.size(); ++s) {
    const Source& src = in.Sources[s];
    splitSource[s] = claim[s] < 0 && split.count(GroupKey{src.RunAt, src.Host}) > 0;
  }
  const std::vector<uint32_t> owner = tradeOwners(in, splitSource);
  // A summary's source has no records; runOfSummary finds its run.
  std::vector<bool> hasRecords(in.Sources.size(), false);
  for (const RowRecord& r : in.Rows) hasRecords[r.Source] = true;
  for (const TradeRecord& t : in.Trades) hasRecords[t.Source] = true;
  std::vector<uint32_t> runOf(in.Sources.size());
  for (std::size_t s = 0; s < claim.size(); ++s) {
    const Source& src = in.Sources[s];
    if (!hasRecords[s]) continue;
    if (claim[s] >= 0) {
      runOf[s] = make.ofManifest(claim[s]);
    } else if (splitSource[s]) {
      runOf[s] = make.make(2, owner[s], 0, src.RunAt, src.Host);
    } else {
      runOf[s] = make.make(1, src.RunAt, src.Host, src.RunAt, src.Host);
    }
    addFile(in.Runs[runOf[s]], src.File);
  }
  return runOf;
}

// A summary's run: its manifest's; else its (run time, host), or when that is split, the run of
// the result file it names.
uint32_t runOfSummary(Inputs& in, RunMaker& make, const std::set<GroupKey>& split,
                      const std::vector<uint32_t>& runOf, const SummaryRecord& s) {
  if (const int64_t m = manifestOfSummary(in, s); m >= 0) return make.ofManifest(m);
  const Source& src = in.Sources[s.Source];
  if (split.count(GroupKey{src.RunAt, src.Host}) == 0) {
    return make.make(1, src.RunAt, src.Host, src.RunAt, src.Host);
  }
  for (std::size_t k = 0; k < in.Sources.size(); ++k) {
    const Source& o = in.Sources[k];
    if (o.RunAt == src.RunAt && o.Host == src.Host && o.File != src.File &&
        namesFile(s.Summary.Output, in.Files[o.File]) && sameFolder(in, o.File, src.File)) {
      return runOf[k];
    }
  }
  return make.make(2, s.Source, 0, src.RunAt, src.Host);
}

// Runs sharing a run time and host are named by their result file (or their first file).
void labelRuns(Inputs& in) {
  std::map<GroupKey, int> count;
  for (const RunID& r : in.Runs) ++count[GroupKey{r.RunAt, r.Host}];
  for (RunID& r : in.Runs) {
    if (count[GroupKey{r.RunAt, r.Host}] < 2) continue;
    if (r.Manifest >= 0 &&
        !in.Manifests[static_cast<std::size_t>(r.Manifest)].Manifest.Output.empty()) {
      r.Label = baseName(in.Manifests[static_cast<std::size_t>(r.Manifest)].Manifest.Output);
    } else if (!r.Files.empty()) {
      r.Label = baseName(in.Files[r.Files.front()]);
    }
  }
}

}  // namespace

void resolveRuns(Inputs& in) {
  in.clearRuns();
  RunMaker make{in, {}};
  std::set<GroupKey> split;
  const std::vector<uint32_t> runOf = runsOfSources(in, make, split);
  for (RowRecord& r : in.Rows) r.Run = runOf[r.Source];
  for (TradeRecord& t : in.Trades) t.Run = runOf[t.Source];
  for (SummaryRecord& s : in.Summaries) {
    s.Run = runOfSummary(in, make, split, runOf, s);
    addFile(in.Runs[s.Run], s.Origin.File);
  }
  for (std::size_t m = 0; m < in.Manifests.size(); ++m) {
    addFile(in.Runs[make.ofManifest(static_cast<int64_t>(m))], in.Manifests[m].Origin.File);
  }
  labelRuns(in);
}

RecordedSettings runSettings(const Inputs& in, uint32_t run) {
  RecordedSettings s;
  const RunID& r = in.Runs[run];
  if (r.Manifest >= 0) {
    const Manifest& m = in.Manifests[static_cast<std::size_t>(r.Manifest)].Manifest;
    s.Known = true;
    s.FeeBps = m.FeeBps;
    s.SlippageBps = m.SlippageBps;
    s.CandleMode = m.CandleMode;
    s.HistoryDays = m.HistoryDays;
    s.From = m.From;
    s.To = m.To;
    s.Intervals = m.Intervals;
    s.Strategies = m.Strategies;
    s.Offline = m.Offline ? 1 : 0;
    s.Funding = m.Funding;
    s.Store = m.Store;
    return s;
  }
  for (const SummaryRecord& sum : in.Summaries) {
    if (sum.Run != run) continue;
    s.Known = true;
    s.FeeBps = sum.Summary.FeeBps;
    s.SlippageBps = sum.Summary.SlippageBps;
    s.CandleMode = sum.Summary.CandleMode;
    s.HistoryDays = sum.Summary.HistoryDays;
    s.From = sum.Summary.From;
    s.To = sum.Summary.To;
    s.Funding = sum.Summary.FundingROI != 0;
    break;
  }
  return s;
}

namespace {

// Whether the file a run named `name` was read, beside the file `beside` that names it.
bool readBeside(const Inputs& in, uint32_t beside, const std::string& name) {
  for (std::size_t f = 0; f < in.Files.size(); ++f) {
    const auto file = static_cast<uint32_t>(f);
    if (file != beside && namesFile(name, in.Files[f]) && sameFolder(in, file, beside)) return true;
  }
  return false;
}

// "r.jsonl stopped taking lines at 654", for each file that did; "" when none did.
std::string stoppedText(std::optional<int64_t> out, std::optional<int64_t> trades,
                        const std::string& outName, const std::string& tradesName) {
  std::string t;
  const auto add = [&](std::optional<int64_t> at, const std::string& name) {
    if (!at) return;
    t += (t.empty() ? "" : "; ") + name + " stopped taking lines at " + std::to_string(*at);
  };
  add(out, outName.empty() ? "its result file" : baseName(outName));
  add(trades, tradesName.empty() ? "its trade file" : baseName(tradesName));
  return t;
}

std::string cutText(const Inputs& in, const RunID& r) {
  std::string t;
  for (const Origin& o : r.CutEnds) t += "; its last line in " + in.where(o) + " was cut";
  return t;
}

}  // namespace

RunStatus runState(const Inputs& in, uint32_t run, int64_t rows, int64_t trades) {
  const RunID& r = in.Runs[run];
  const Manifest* m =
      r.Manifest >= 0 ? &in.Manifests[static_cast<std::size_t>(r.Manifest)].Manifest : nullptr;
  // A summary is printed after the last line is written, so what it says holds whatever a
  // manifest says.
  int64_t counted = 0;
  bool anySummary = false, rowsChecked = true;
  for (const SummaryRecord& s : in.Summaries) {
    if (s.Run != run) continue;
    const std::string stopped =
        stoppedText(s.Summary.OutputStoppedAt, s.Summary.TradesOutputStoppedAt, s.Summary.Output,
                    m != nullptr ? m->TradesOutput : "");
    if (!stopped.empty()) return {Completeness::Interrupted, stopped};
    if (s.Summary.Interrupted) return {Completeness::Interrupted, "its summary says interrupted"};
    counted = saturatingAdd(counted, saturatingAdd(s.Summary.Combos, s.Summary.Failed));
    rowsChecked = rowsChecked && readBeside(in, s.Origin.File, s.Summary.Output);
    anySummary = true;
  }
  int64_t tradesCounted = 0;
  bool tradesChecked = false;
  if (m != nullptr) {
    const uint32_t file = in.Manifests[static_cast<std::size_t>(r.Manifest)].Origin.File;
    const std::string stopped =
        stoppedText(m->OutputStoppedAt, m->TradesOutputStoppedAt, m->Output, m->TradesOutput);
    if (!stopped.empty()) return {Completeness::Interrupted, stopped + cutText(in, r)};
    if (m->State == "interrupted") return {Completeness::Interrupted, "stopped by a signal"};
    if (m->State != "complete") {
      return {Completeness::Interrupted, "its manifest says \"" + m->State +
                                             "\": ended before finishing, or still going" +
                                             cutText(in, r)};
    }
    counted = saturatingAdd(m->Combos, m->Failed);
    rowsChecked = readBeside(in, file, m->Output);
    tradesCounted = m->Trades;
    tradesChecked = !m->TradesOutput.empty() && readBeside(in, file, m->TradesOutput);
  } else if (!anySummary) {
    return {Completeness::Unknown, "no summary or manifest read"};
  }
  const auto against = [](int64_t read, const char* what, int64_t count) {
    return RunStatus{
        Completeness::Interrupted,
        std::to_string(read) + " " + what + " read, the run counted " + std::to_string(count)};
  };
  // More rows than counted: another run's under the same name; fewer: lines lost on the way.
  if (rows > counted || (rowsChecked && rows < counted)) return against(rows, "rows", counted);
  if (tradesChecked && trades < tradesCounted) {
    return against(trades, "trade lines", tradesCounted);
  }
  return {Completeness::Complete, m != nullptr ? "manifest" : "summary"};
}

Result<void> settleCutLines(Inputs& in, bool skipBad) {
  for (const Inputs::CutLine& c : in.CutLines) {
    const std::string& file = in.Files[c.At.File];
    int64_t run = -1;
    for (std::size_t k = 0; k < in.Runs.size() && run < 0; ++k) {
      const RunID& r = in.Runs[k];
      if (r.Manifest < 0) continue;
      const ManifestRecord& man = in.Manifests[static_cast<std::size_t>(r.Manifest)];
      const Manifest& m = man.Manifest;
      if (m.State != "running" || !sameFolder(in, man.Origin.File, c.At.File)) continue;
      if (!namesFile(m.Output, file) && !namesFile(m.TradesOutput, file)) continue;
      // A file that holds lines of its own belongs to the run they name.
      const bool others = std::any_of(in.Sources.begin(), in.Sources.end(), [&](const Source& s) {
        return s.File == c.At.File && (s.RunAt != r.RunAt || s.Host != r.Host);
      });
      if (!others) run = static_cast<int64_t>(k);
    }
    if (run >= 0) {
      in.Runs[static_cast<std::size_t>(run)].CutEnds.push_back(c.At);
      in.Notes.push_back(in.where(c.At) + ": a cut last line, taken as the end of the run " +
                         in.runName(static_cast<uint32_t>(run)) +
                         ", whose manifest says \"running\" (killed, or still going)");
      continue;
    }
    std::string text = in.where(c.At) + ": truncated last line (no line feed at the end): " + c.Why;
    if (!skipBad) return Error{std::move(text)};
    in.Warnings.push_back(std::move(text));
  }
  in.CutLines.clear();
  return {};
}

}  // namespace vantrel
