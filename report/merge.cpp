// report/merge.cpp: keeping runs apart. A combination read from two runs would be counted twice,
// so it is refused unless the options say which run to take or to rank the runs apart.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "report/internal.h"

namespace vantrel {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A run's place in time, for ordering: runs whose time cannot be read come first.
struct RunTime {
  bool Known = false;
  int64_t Seconds = 0;
  bool operator==(const RunTime&) const = default;
  auto operator<=>(const RunTime&) const = default;
};

std::vector<RunTime> runTimes(const Inputs& in) {
  std::vector<RunTime> t(in.Runs.size());
  for (std::size_t r = 0; r < t.size(); ++r) {
    t[r].Known = parseRunTime(in.Texts[in.Runs[r].RunAt], t[r].Seconds);
  }
  return t;
}

// Orders runs by time, then run_at text, then host.
std::vector<uint32_t> ordered(const Inputs& in, const std::vector<RunTime>& times,
                              std::vector<uint32_t> runs) {
  std::sort(runs.begin(), runs.end(), [&](uint32_t a, uint32_t b) {
    const auto& ta = in.Texts[in.Runs[a].RunAt];
    const auto& tb = in.Texts[in.Runs[b].RunAt];
    return std::tie(times[a], ta, in.Texts[in.Runs[a].Host]) <
           std::tie(times[b], tb, in.Texts[in.Runs[b].Host]);
  });
  return runs;
}

struct Occurrence {
  uint32_t InstID, Interval, Strategy;
  double Threshold;
  uint32_t Run;
  uint32_t Index;
  bool Trade;
  auto key() const { return std::tie(InstID, Interval, Strategy, Threshold); }
};

std::string thresholdText(double th) {
  const Result<std::string> t = encodeNumber(th);
  return t ? t.value() : "?";
}

}  // namespace

bool parseRunTime(std::string_view s, int64_t& seconds) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  int64_t offset = 0;
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (int64_t{oh} * 60 + om) * 60;
    if (s[at] == '-') offset = -offset;
  } else {
    return false;
  }
  const CivilDate date{y, static_cast<unsigned>(mo), static_cast<unsigned>(d)};
  seconds = daysFromCivil(date) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + se - offset;
  return true;
}

namespace {

// The runs that -run names, or all of them; fails on a run time no run has.
Result<std::vector<bool>> allowedRuns(const Inputs& in, const std::vector<RunTime>& times,
                                      const RunChoice& choice) {
  std::vector<bool> allowed(in.Runs.size(), choice.RunAts.empty());
  for (const std::string& want : choice.RunAts) {
    bool found = false;
    for (std::size_t r = 0; r < in.Runs.size(); ++r) {
      if (in.Texts[in.Runs[r].RunAt] == want) allowed[r] = found = true;
    }
    if (!found) {
      std::vector<uint32_t> all(in.Runs.size());
      for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<uint32_t>(r);
      std::string msg = "-run " + want + ": no run has this run_at; the runs read are:";
      for (uint32_t r : ordered(in, times, all)) msg += "\n  " + in.runName(r);
      if (all.empty()) msg += " none";
      return Error{msg};
    }
  }
  return allowed;
}

// Which rows and trades are taken, by index.
struct Kept {
  std::vector<bool> Rows, Trades;
};

Kept keptOfRuns(const Inputs& in, const std::vector<bool>& allowed) {
  Kept kept{std::vector<bool>(in.Rows.size()), std::vector<bool>(in.Trades.size())};
  for (std::size_t i = 0; i < in.Rows.size(); ++i) kept.Rows[i] = allowed[in.Rows[i].Run];
  for (std::size_t i = 0; i < in.Trades.size(); ++i) kept.Trades[i] = allowed[in.Trades[i].Run];
  return kept;
}

// The runs that kept records (and, with allowed, kept summaries) belong to.
std::vector<bool> runsOfKept(const Inputs& in, const Kept& kept, const std::vector<bool>* allowed) {
  std::vector<bool> taken(in.Runs.size(), false);
  for (std::size_t i = 0; i < in.Rows.size(); ++i) {
    if (kept.Rows[i]) taken[in.Rows[i].Run] = true;
  }
  for (std::size_t i = 0; i < in.Trades.size(); ++i) {
    if (kept.Trades[i]) taken[in.Trades[i].Run] = true;
  }
  if (allowed != nullptr) {
    for (const SummaryRecord& s : in.Summaries) {
      if ((*allowed)[s.Run]) taken[s.Run] = true;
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
  std::sort(occ.begin(), occ.end(), [](const Occurrence& a, const Occurrence& b) {
    return std::tuple_cat(a.key(), std::tie(a.Run)) < std::tuple_cat(b.key(), std::tie(b.Run));
  });
  return occ;
}

// The refusal of combinations found in several runs, naming the runs and where each was first
// read.
Error conflictError(const Inputs& in, const std::vector<RunTime>& times, const RunChoice& choice,
                    int64_t conflicts, const Occurrence& example,
                    const std::vector<bool>& involved) {
  std::vector<uint32_t> list;
  for (std::size_t r = 0; r < involved.size(); ++r) {
    if (involved[r]) list.push_back(static_cast<uint32_t>(r));
  }
  std::vector<Origin> firstSeen(in.Runs.size(), Origin{UINT32_MAX, 0});
  const auto see = [&](uint32_t run, const Origin& o) {
    if (std::tie(o.File, o.Line) < std::tie(firstSeen[run].File, firstSeen[run].Line)) {
      firstSeen[run] = o;
    }
  };
  for (const RowRecord& r : in.Rows) see(r.Run, r.Origin);
  for (const TradeRecord& t : in.Trades) see(t.Run, t.Origin);
  std::string msg =
      std::to_string(conflicts) +
      (conflicts == 1 ? " combination appears" : " combinations appear") +
      (choice.Latest ? " in runs of the same or an unreadable run time" : " in more than one run") +
      ", for example " + in.Texts[example.InstID] + " " + in.Texts[example.Interval] + " " +
      in.Texts[example.Strategy] + " " + thresholdText(example.Threshold) + "; the runs:";
  for (uint32_t r : ordered(in, times, list)) {
    msg += "\n  " + in.runName(r) + " (first read from " + in.where(firstSeen[r]) + ")";
  }
  msg += choice.Latest
             ? "\nchoose with -run RUN_AT, or rank each run apart with -by-run"
             : "\nchoose with -run RUN_AT (repeatable) or -latest, or rank each run apart "
               "with -by-run";
  return Error{msg};
}

// A combination found in several runs keeps only the latest run's records under -latest (when
// one run is the latest); otherwise it is refused.
Result<void> settleConflicts(const Inputs& in, const std::vector<RunTime>& times,
                             const RunChoice& choice, Kept& kept) {
  const std::vector<Occurrence> occ = occurrences(in, kept);
  int64_t conflicts = 0;
  const Occurrence* example = nullptr;
  std::vector<bool> involved(in.Runs.size(), false);
  std::vector<uint32_t> runs;
  for (std::size_t i = 0; i < occ.size();) {
    std::size_t j = i;
    runs.clear();
    for (; j < occ.size() && occ[j].key() == occ[i].key(); ++j) {
      if (runs.empty() || runs.back() != occ[j].Run) runs.push_back(occ[j].Run);
    }
    if (runs.size() > 1) {
      uint32_t best = runs[0];
      for (uint32_t r : runs) {
        if (times[best] < times[r]) best = r;
      }
      const auto tied = std::count_if(runs.begin(), runs.end(),
                                      [&](uint32_t r) { return times[r] == times[best]; });
      if (choice.Latest && tied == 1) {
        for (std::size_t k = i; k < j; ++k) {
          if (occ[k].Run != best) (occ[k].Trade ? kept.Trades : kept.Rows)[occ[k].Index] = false;
        }
      } else {
        ++conflicts;
        if (example == nullptr) example = &occ[i];
        for (uint32_t r : runs) {
          if (!choice.Latest || times[r] == times[best]) involved[r] = true;
        }
      }
    }
    i = j;
  }
  if (conflicts > 0) return conflictError(in, times, choice, conflicts, *example, involved);
  return {};
}

// The runs taken, in time order, and the records of each group: one group of all of them, or
// one group per run under -by-run.
Selection grouped(const Inputs& in, const std::vector<RunTime>& times, const RunChoice& choice,
                  const std::vector<bool>& allowed, const Kept& kept) {
  Selection sel;
  const std::vector<bool> taken = runsOfKept(in, kept, &allowed);
  std::vector<uint32_t> runs;
  for (std::size_t r = 0; r < taken.size(); ++r) {
    if (taken[r]) runs.push_back(static_cast<uint32_t>(r));
  }
  sel.Runs = ordered(in, times, runs);

  if (!choice.ByRun) {
    sel.Groups.emplace_back();
  } else {
    for (const uint32_t r : sel.Runs) {
      sel.Groups.emplace_back();
      sel.Groups.back().OneRun = true;
      sel.Groups.back().Run = r;
    }
  }
  // The group of each run: 0 when they are merged, its place in time order when not.
  std::vector<std::size_t> groupOf(in.Runs.size(), 0);
  if (choice.ByRun) {
    for (std::size_t k = 0; k < sel.Runs.size(); ++k) groupOf[sel.Runs[k]] = k;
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

Result<Selection> selectRuns(const Inputs& in, const RunChoice& choice) {
  const std::vector<RunTime> times = runTimes(in);
  Result<std::vector<bool>> allowed = allowedRuns(in, times, choice);
  if (!allowed) return allowed.error();
  Kept kept = keptOfRuns(in, allowed.value());
  const std::vector<bool> used = runsOfKept(in, kept, nullptr);
  if (std::count(used.begin(), used.end(), true) > 1 && !choice.ByRun) {
    if (Result<void> settled = settleConflicts(in, times, choice, kept); !settled) {
      return settled.error();
    }
  }
  return grouped(in, times, choice, allowed.value(), kept);
}

}  // namespace vantrel
