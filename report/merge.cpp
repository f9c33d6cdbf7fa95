// report/merge.cpp: keeping runs apart. A combination read from two runs would be counted twice,
// so runs that share combinations, or differ in their settings, are ranked apart, unless
// -latest takes each combination from its latest run.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time_text.h"
#include "report/internal.h"

namespace vantrel {
namespace {

// A run's place in time, for ordering: runs whose time cannot be read come first.
struct RunTime {
  // Must stay the first member: the defaulted comparison goes through the members in order, and
  // false before true is what puts unreadable times first.
  bool Known = false;
  int64_t Seconds = 0;
  bool operator==(const RunTime&) const = default;
  auto operator<=>(const RunTime&) const = default;
};

std::vector<RunTime> runTimes(const Inputs& in) {
  std::vector<RunTime> t(in.Runs.size());
  for (std::size_t r = 0; r < t.size(); ++r) {
    // Whole seconds: runs within one second are ordered by their text.
    const Result<int64_t> ms = parseTimeText(in.Texts[in.Runs[r].RunAt], TimeReading::Lenient);
    t[r].Known = static_cast<bool>(ms);
    if (ms) t[r].Seconds = ms.value() / 1000 - (ms.value() % 1000 < 0 ? 1 : 0);
  }
  return t;
}

// Orders runs by time, then run_at text, then host, then label.
std::vector<uint32_t> ordered(const Inputs& in, const std::vector<RunTime>& times,
                              std::vector<uint32_t> runs) {
  std::sort(runs.begin(), runs.end(), [&](uint32_t a, uint32_t b) {
    const RunID &ra = in.Runs[a], &rb = in.Runs[b];
    // Times compare as instants, so 01:00:00+01:00 and 00:00:00Z of the same day tie here and the
    // text of run_at decides between them.
    return std::tie(times[a], in.Texts[ra.RunAt], in.Texts[ra.Host], ra.Label) <
           std::tie(times[b], in.Texts[rb.RunAt], in.Texts[rb.Host], rb.Label);
  });
  return runs;
}

// One kept row or trade with its combination. Index is a position in Inputs::Rows or, when Trade
// is set, in Inputs::Trades, so that keepLatest can find the record's flag again.
struct Occurrence {
  uint32_t InstID, Interval, Strategy;
  double Threshold;
  uint32_t Run;
  uint32_t Index;
  bool Trade;
  // The combination without the run. The tuple holds references into this object and must not
  // outlive it.
  auto key() const { return std::tie(InstID, Interval, Strategy, Threshold); }
};

std::string thresholdText(double th) {
  const Result<std::string> t = encodeNumber(th);
  return t ? t.value() : "?";
}

}  // namespace

namespace {

// The runs that -run names, or all of them; fails on a run time no run has.
Result<std::vector<bool>> allowedRuns(const Inputs& in, const std::vector<RunTime>& times,
                                      const RunChoice& choice) {
  // Without -run every run starts allowed; with it none does, and each value given adds the runs
  // it matches.
  std::vector<bool> allowed(in.Runs.size(), choice.RunAts.empty());
  for (const std::string& want : choice.RunAts) {
    bool found = false;
    for (std::size_t r = 0; r < in.Runs.size(); ++r) {
      const int64_t m = in.Runs[r].Manifest;
      // One value can match several runs, for example the same run_at on two hosts, and all of
      // them are allowed. The run id is known only for a run with a manifest, that is where m is
      // not negative.
      if (in.Texts[in.Runs[r].RunAt] == want ||
          (m >= 0 && in.Manifests[static_cast<std::size_t>(m)].Manifest.RunID == want)) {
        allowed[r] = found = true;
      }
    }
    if (!found) {
      std::vector<uint32_t> all(in.Runs.size());
      for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<uint32_t>(r);
      std::string msg = "-run " + want + ": no run has this run_at or run id; the runs read are:";
      for (uint32_t r : ordered(in, times, all)) msg += "\n  " + in.runName(r);
      if (all.empty()) msg += " none";
      return Error{msg};
    }
  }
  return allowed;
}

// Which rows and trades are taken, by index.
struct Kept {
  // One flag per record, at the record's own index in Inputs. Dropping a record clears its flag
  // and moves nothing, so indexes stay valid through the whole selection.
  std::vector<bool> Rows, Trades;
};

Kept keptOfRuns(const Inputs& in, const std::vector<bool>& allowed) {
  Kept kept{std::vector<bool>(in.Rows.size()), std::vector<bool>(in.Trades.size())};
  for (std::size_t i = 0; i < in.Rows.size(); ++i) kept.Rows[i] = allowed[in.Rows[i].Run];
  for (std::size_t i = 0; i < in.Trades.size(); ++i) kept.Trades[i] = allowed[in.Trades[i].Run];
  return kept;
}

// The runs that kept records belong to, and with allowed, the allowed runs known only from a
// summary or manifest.
std::vector<bool> runsOfKept(const Inputs& in, const Kept& kept, const std::vector<bool>* allowed) {
  // A run with no records at all cannot show up through the flags, so it comes in through allowed.
  // A run that had records and lost them all to keepLatest does have records, and so stays out.
  std::vector<bool> taken(in.Runs.size(), false);
  for (std::size_t i = 0; i < in.Rows.size(); ++i) {
    if (kept.Rows[i]) taken[in.Rows[i].Run] = true;
  }
  for (std::size_t i = 0; i < in.Trades.size(); ++i) {
    if (kept.Trades[i]) taken[in.Trades[i].Run] = true;
  }
  if (allowed != nullptr) {
    std::vector<bool> hasRecords(in.Runs.size(), false);
    for (const RowRecord& r : in.Rows) hasRecords[r.Run] = true;
    for (const TradeRecord& t : in.Trades) hasRecords[t.Run] = true;
    for (std::size_t r = 0; r < in.Runs.size(); ++r) {
      if (!hasRecords[r] && (*allowed)[r]) taken[r] = true;
    }
  }
  return taken;
}

// Every kept record with its combination, ordered by combination and run.
std::vector<Occurrence> occurrences(const Inputs& in, const Kept& kept) {
  std::vector<Occurrence> occ;
  occ.reserve(in.Rows.size() + in.Trades.size());
  for (std::size_t i = 0; i < in.Rows.size(); ++i) {
    const RowRecord& r = in.Rows[i];
    if (kept.Rows[i]) {
      occ.push_back(
          {r.InstID, r.Interval, r.Strategy, r.Threshold, r.Run, static_cast<uint32_t>(i), false});
    }
  }
  for (std::size_t i = 0; i < in.Trades.size(); ++i) {
    const TradeRecord& t = in.Trades[i];
    if (kept.Trades[i]) {
      occ.push_back(
          {t.InstID, t.Interval, t.Strategy, t.Threshold, t.Run, static_cast<uint32_t>(i), true});
    }
  }
  // The run comes last in the order, so within one combination the records of one run lie
  // together; keepLatest relies on this when it collects the runs.
  std::sort(occ.begin(), occ.end(), [](const Occurrence& a, const Occurrence& b) {
    return std::tuple_cat(a.key(), std::tie(a.Run)) < std::tuple_cat(b.key(), std::tie(b.Run));
  });
  return occ;
}

// The refusal of combinations found in several runs, naming the runs and where each was first
// read.
Error conflictError(const Inputs& in, const std::vector<RunTime>& times, int64_t conflicts,
                    const Occurrence& example, const std::vector<bool>& involved) {
  std::vector<uint32_t> list;
  for (std::size_t r = 0; r < involved.size(); ++r) {
    if (involved[r]) list.push_back(static_cast<uint32_t>(r));
  }
  // The start value compares above any real origin, so a run's first record replaces it; after
  // that the lowest file index, then the lowest line, wins. All records read are looked at, not
  // only the kept ones.
  std::vector<Origin> firstSeen(in.Runs.size(), Origin{UINT32_MAX, 0});
  const auto see = [&](uint32_t run, const Origin& o) {
    if (std::tie(o.File, o.Line) < std::tie(firstSeen[run].File, firstSeen[run].Line)) {
      firstSeen[run] = o;
    }
  };
  for (const RowRecord& r : in.Rows) see(r.Run, r.Origin);
  for (const TradeRecord& t : in.Trades) see(t.Run, t.Origin);
  std::string msg = std::to_string(conflicts) +
                    (conflicts == 1 ? " combination appears" : " combinations appear") +
                    " in runs of the same or an unreadable run time" + ", for example " +
                    in.Texts[example.InstID] + " " + in.Texts[example.Interval] + " " +
                    in.Texts[example.Strategy] + " " + thresholdText(example.Threshold) +
                    "; the runs:";
  for (uint32_t r : ordered(in, times, list)) {
    msg += "\n  " + in.runName(r) + " (first read from " + in.where(firstSeen[r]) + ")";
  }
  msg += "\nchoose with -run RUN_AT, or leave out -latest to rank them apart";
  return Error{msg};
}

// A combination found in several runs keeps only the latest run's records (when one run is the
// latest); otherwise it is refused.
Result<void> keepLatest(const Inputs& in, const std::vector<RunTime>& times, Kept& kept) {
  const std::vector<Occurrence> occ = occurrences(in, kept);
  int64_t conflicts = 0;
  const Occurrence* example = nullptr;
  std::vector<bool> involved(in.Runs.size(), false);
  std::vector<uint32_t> runs;
  for (std::size_t i = 0; i < occ.size();) {
    std::size_t j = i;
    runs.clear();
    // Afterwards [i, j) is one combination, and runs lists its runs once each, since equal runs
    // are neighbours.
    for (; j < occ.size() && occ[j].key() == occ[i].key(); ++j) {
      if (runs.empty() || runs.back() != occ[j].Run) runs.push_back(occ[j].Run);
    }
    if (runs.size() > 1) {
      uint32_t best = runs[0];
      for (uint32_t r : runs) {
        if (times[best] < times[r]) best = r;
      }
      // Counts best itself, so 1 means that a single run is the latest. Times 10, 20 and
      // unreadable leave the run at 20; 10, 20 and 20 are a conflict, and so are two unreadable
      // times alone.
      const auto tied = std::count_if(runs.begin(), runs.end(),
                                      [&](uint32_t r) { return times[r] == times[best]; });
      if (tied == 1) {
        for (std::size_t k = i; k < j; ++k) {
          if (occ[k].Run != best) (occ[k].Trade ? kept.Trades : kept.Rows)[occ[k].Index] = false;
        }
      } else {
        ++conflicts;
        if (example == nullptr) example = &occ[i];
        // Only the runs tied for the latest are named in the error; an older run of the same
        // combination is no candidate.
        for (uint32_t r : runs) {
          if (times[r] == times[best]) involved[r] = true;
        }
      }
    }
    i = j;
  }
  if (conflicts > 0) return conflictError(in, times, conflicts, *example, involved);
  return {};
}

using Combo = std::tuple<uint32_t, uint32_t, uint32_t, double>;

// The combinations of each run's kept records.
// The combinations of each run's kept records, sorted, each once.
std::vector<std::vector<Combo>> combosOfRuns(const Inputs& in, const Kept& kept) {
  std::vector<std::vector<Combo>> combos(in.Runs.size());
  for (std::size_t i = 0; i < in.Rows.size(); ++i) {
    const RowRecord& r = in.Rows[i];
    if (kept.Rows[i]) combos[r.Run].emplace_back(r.InstID, r.Interval, r.Strategy, r.Threshold);
  }
  for (std::size_t i = 0; i < in.Trades.size(); ++i) {
    const TradeRecord& t = in.Trades[i];
    if (kept.Trades[i]) combos[t.Run].emplace_back(t.InstID, t.Interval, t.Strategy, t.Threshold);
  }
  for (std::vector<Combo>& c : combos) {
    // disjoint and the merge in groupsOfRuns need sorted lists. The duplicates go because a row
    // and each of its trades bring the same combination again.
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
  }
  return combos;
}

// Of two sorted lists.
bool disjoint(const std::vector<Combo>& a, const std::vector<Combo>& b) {
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      return false;
    }
  }
  return true;
}

auto settingsKey(const RecordedSettings& s) {
  return std::tuple(s.Known, s.FeeBps, s.SlippageBps, s.CandleMode, s.HistoryDays, s.From, s.To,
                    s.Funding);
}

// Runs in time order join the first group of their settings that holds none of their
// combinations: shards of one run merge, a sweep or a rerun is ranked apart.
std::vector<std::size_t> groupsOfRuns(const Inputs& in, const std::vector<uint32_t>& runs,
                                      const Kept& kept) {
  std::vector<std::size_t> groupOf(in.Runs.size(), 0);
  if (runs.size() < 2) return groupOf;
  const std::vector<std::vector<Combo>> combos = combosOfRuns(in, kept);
  std::vector<std::vector<Combo>> held;
  std::vector<decltype(settingsKey(RecordedSettings{}))> keys;
  for (const uint32_t r : runs) {
    const auto key = settingsKey(runSettings(in, r));
    // Unknown settings (no manifest or summary) go with any.
    const auto fits = [&](std::size_t g) {
      return (!std::get<0>(keys[g]) || !std::get<0>(key) || keys[g] == key) &&
             disjoint(held[g], combos[r]);
    };
    std::size_t g = 0;
    while (g < held.size() && !fits(g)) ++g;
    if (g == held.size()) {
      held.emplace_back();
      keys.push_back(key);
    }
    if (std::get<0>(key)) keys[g] = key;
    std::vector<Combo> both;
    std::merge(held[g].begin(), held[g].end(), combos[r].begin(), combos[r].end(),
               std::back_inserter(both));
    held[g] = std::move(both);
    groupOf[r] = g;
  }
  return groupOf;
}

// The runs taken, in time order, and the records of each group: one run per group under
// -by-run, otherwise as groupsOfRuns puts them.
Selection grouped(const Inputs& in, const std::vector<RunTime>& times, const RunChoice& choice,
                  const std::vector<bool>& allowed, const Kept& kept) {
  Selection sel;
  const std::vector<bool> taken = runsOfKept(in, kept, &allowed);
  std::vector<uint32_t> runs;
  for (std::size_t r = 0; r < taken.size(); ++r) {
    if (taken[r]) runs.push_back(static_cast<uint32_t>(r));
  }
  sel.Runs = ordered(in, times, runs);
  std::vector<uint32_t> all(in.Runs.size());
  for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<uint32_t>(r);
  sel.AllRuns = ordered(in, times, all);
  std::vector<std::size_t> groupOf(in.Runs.size(), 0);
  if (choice.ByRun) {
    // Each run gets its place in time order as its group number, so the sections come out in time
    // order too.
    for (std::size_t k = 0; k < sel.Runs.size(); ++k) groupOf[sel.Runs[k]] = k;
  } else {
    groupOf = groupsOfRuns(in, sel.Runs, kept);
  }
  for (const uint32_t r : sel.Runs) {
    // Members are added in the order of sel.Runs, so each group lists its runs by time. Group
    // numbers are given out from 0 upwards as runs come, so resizing leaves no empty group behind.
    if (groupOf[r] >= sel.Groups.size()) sel.Groups.resize(groupOf[r] + 1);
    sel.Groups[groupOf[r]].Members.push_back(r);
  }
  // With no run taken, one empty group remains, so that the report still has a section.
  if (sel.Groups.empty()) sel.Groups.emplace_back();
  for (Group& g : sel.Groups) {
    // A single run that fills the whole report is not marked unless -by-run asked for it;
    // sectionTitle then leaves its title empty.
    g.OneRun = (choice.ByRun || sel.Groups.size() > 1) && g.Members.size() == 1;
    // The 0 for an empty group is only a filler; Members tells whether there is a run.
    g.Run = g.Members.empty() ? 0 : g.Members.front();
  }
  for (std::size_t i = 0; i < in.Rows.size(); ++i) {
    if (kept.Rows[i]) sel.Groups[groupOf[in.Rows[i].Run]].Rows.push_back(static_cast<uint32_t>(i));
  }
  for (std::size_t i = 0; i < in.Trades.size(); ++i) {
    if (kept.Trades[i]) {
      sel.Groups[groupOf[in.Trades[i].Run]].Trades.push_back(static_cast<uint32_t>(i));
    }
  }
  return sel;
}

}  // namespace

// -run narrows the runs before -latest compares them, so the latest is sought among the allowed
// runs only: naming an older run with -run keeps its records even when a newer run has the same
// combinations.
Result<Selection> selectRuns(const Inputs& in, const RunChoice& choice) {
  const std::vector<RunTime> times = runTimes(in);
  Result<std::vector<bool>> allowed = allowedRuns(in, times, choice);
  if (!allowed) return allowed.error();
  Kept kept = keptOfRuns(in, allowed.value());
  if (choice.Latest) {
    if (Result<void> settled = keepLatest(in, times, kept); !settled) return settled.error();
  }
  return grouped(in, times, choice, allowed.value(), kept);
}

}  // namespace vantrel
