// store/admin_check.cpp: the store's promise checked against what it holds: blocks that decode
// and agree with their rows, ranges that neither overlap nor claim candles the store lacks.
#include <algorithm>
#include <utility>

#include "core/catalogue.h"
#include "store/admin.h"
#include "store/admin_funding.h"
#include "store/backend.h"
#include "store/blocks.h"

namespace vantrel {

namespace {

// What check reads of a series, as the engine keeps it.
struct SeriesContents {
  SeriesInfo Info;
  std::vector<PackedRow> Blocks, Forming;
  std::vector<TimeRange> Coverage;
};

std::span<const unsigned char> bytesOf(const PackedRow& r) {
  return {reinterpret_cast<const unsigned char*>(r.Bytes.data()), r.Bytes.size()};
}

class Findings {
 public:
  explicit Findings(const SeriesInfo& s, CheckReport& r) : s_(s), r_(r) {}
  void add(std::string what, std::optional<TimeRange> at = std::nullopt) {
    r_.Problems.push_back({s_.InstID, s_.Bar, std::move(what), at});
  }
  void hole(TimeRange at) {
    r_.Holes.push_back({s_.InstID, s_.Bar, "a hole in the exchange's history", at});
  }

 private:
  const SeriesInfo& s_;
  CheckReport& r_;
};

// The open times of the final candles, ascending, from the blocks that decode; the others are
// named.
std::vector<int64_t> finalTimes(const std::vector<PackedRow>& blocks, Findings& f) {
  std::vector<int64_t> times;
  std::optional<int64_t> lastHi;
  for (const PackedRow& row : blocks) {
    const std::optional<PackedBlock> b = PackedBlock::parse(bytesOf(row));
    if (!b || b->size() == 0) {
      f.add("a block of candles does not decode", TimeRange{row.Lo, row.Hi});
      continue;
    }
    const size_t n = b->size();
    bool ordered = true;
    for (size_t i = 1; i < n && ordered; ++i) ordered = b->openTime(i - 1) < b->openTime(i);
    if (!ordered) f.add("a block's candles are out of order", TimeRange{row.Lo, row.Hi});
    if (b->openTime(0) != row.Lo || b->openTime(n - 1) != row.Hi ||
        static_cast<int64_t>(n) != row.Count) {
      f.add("a block holds other candles than its row says", TimeRange{row.Lo, row.Hi});
    }
    if (lastHi && *lastHi >= row.Lo) f.add("blocks overlap", TimeRange{row.Lo, *lastHi});
    lastHi = lastHi ? std::max(*lastHi, row.Hi) : row.Hi;
    for (size_t i = 0; i < n; ++i) times.push_back(b->openTime(i));
  }
  std::sort(times.begin(), times.end());
  return times;
}

void checkForming(const std::vector<PackedRow>& forming, const std::vector<int64_t>& finals,
                  Findings& f) {
  for (const PackedRow& row : forming) {
    const std::optional<PackedBlock> b = PackedBlock::parse(bytesOf(row));
    if (!b || b->size() != 1 || b->openTime(0) != row.Lo) {
      f.add("a forming candle does not decode", TimeRange{row.Lo, row.Lo});
    } else if (std::binary_search(finals.begin(), finals.end(), row.Lo)) {
      f.add("a candle is both final and forming", TimeRange{row.Lo, row.Lo});
    }
  }
}

// Inside a range, candles one step apart from its start to its end. A stretch that must hold an
// open time of the bar's grid but holds no candle (one at least a step long, or one after a
// candle reaching past the next step) is the exchange's own hole when it ends at or before the
// newest candle the exchange answered (newest): the range proves the exchange had none there. A
// stretch reaching past it claims candles still to come, which the store cannot know of.
void checkClaims(const std::vector<TimeRange>& ranges, const std::vector<int64_t>& finals,
                 int64_t step, std::optional<int64_t> newest, Findings& f) {
  const auto lacking = [&](TimeRange at) {
    if (newest && at.Hi <= *newest) {
      f.hole(at);
    } else {
      f.add("a covered range lacks candles", at);
    }
  };
  for (const TimeRange& r : ranges) {
    std::optional<int64_t> prev;
    for (auto it = std::lower_bound(finals.begin(), finals.end(), r.Lo);
         it != finals.end() && *it < r.Hi; ++it) {
      const int64_t from = prev ? saturatingAdd(*prev, step) : r.Lo;
      if (saturatingSub(*it, from) >= step) {
        lacking({from, *it});
      } else if (prev && *it - *prev < step) {
        f.add("candles closer than the bar's spacing", TimeRange{*prev, *it});
      }
      prev = *it;
    }
    const int64_t from = prev ? saturatingAdd(*prev, step) : r.Lo;
    if (prev ? r.Hi > from : saturatingSub(r.Hi, r.Lo) >= step) lacking({from, r.Hi});
  }
}

// The open time of the newest candle the exchange is known to have answered: kept final or
// forming, or seen by the last online run.
std::optional<int64_t> newestAnswered(const SeriesContents& s, const std::vector<int64_t>& finals) {
  std::optional<int64_t> newest = s.Info.NewestSeen;
  const auto take = [&](int64_t t) { newest = newest ? std::max(*newest, t) : t; };
  if (!finals.empty()) take(finals.back());
  for (const PackedRow& row : s.Forming) take(row.Lo);
  return newest;
}

void checkRanges(const std::vector<TimeRange>& ranges, Findings& f) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].Lo >= ranges[i].Hi) f.add("a covered range is empty", ranges[i]);
    if (i > 0 && ranges[i - 1].Hi > ranges[i].Lo) {
      f.add("covered ranges overlap", TimeRange{ranges[i].Lo, ranges[i - 1].Hi});
    }
  }
}

// The rules for one series, into report. step: the bar's spacing, when known; it lets the
// covered ranges be checked for missing candles.
void checkSeries(const SeriesContents& s, std::optional<int64_t> step, CheckReport& report) {
  Findings f(s.Info, report);
  const std::vector<int64_t> finals = finalTimes(s.Blocks, f);
  checkForming(s.Forming, finals, f);
  checkRanges(s.Coverage, f);
  if (step && *step > 0) checkClaims(s.Coverage, finals, *step, newestAnswered(s, finals), f);
  if (s.Info.HistoryBegins && !finals.empty() && finals.front() < *s.Info.HistoryBegins) {
    f.add("candles before where the history begins",
          TimeRange{finals.front(), *s.Info.HistoryBegins});
  }
}

}  // namespace

Result<CheckReport> AdminStore::check() {
  CheckReport report;
  Result<std::vector<std::string>> engine = db_->engineProblems();
  if (!engine) return engine.error();
  for (std::string& p : engine.value()) report.Problems.push_back({"", "", std::move(p), {}});
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::vector<SeriesInfo>> all = db_->allSeries();
    if (!all) return all.error();
    for (SeriesInfo& info : all.value()) {
      SeriesContents s;
      s.Info = std::move(info);
      Result<std::vector<PackedRow>> blocks = db_->packedRows(s.Info.ID, false);
      if (!blocks) return blocks.error();
      Result<std::vector<PackedRow>> forming = db_->packedRows(s.Info.ID, true);
      if (!forming) return forming.error();
      Result<std::vector<TimeRange>> ranges = db_->coverage(s.Info.ID);
      if (!ranges) return ranges.error();
      s.Blocks = std::move(blocks).value();
      s.Forming = std::move(forming).value();
      s.Coverage = std::move(ranges).value();
      const int64_t step = intervalByBarCode(s.Info.Bar).Millis;
      checkSeries(s, step > 0 ? std::optional(step) : std::nullopt, report);
      ++report.Series;
      for (const PackedRow& b : s.Blocks) report.Candles += b.Count;
      report.Ranges += static_cast<int64_t>(s.Coverage.size());
    }
    return checkFunding(*db_, report);
  });
  if (!r) return r.error();
  return report;
}

}  // namespace vantrel
