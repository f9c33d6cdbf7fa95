// store/plan.cpp: the store's write-side rules, step by step over the rows read, as the row
// edits an engine applies in the same order.
#include "store/plan.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <variant>

namespace vantrel {

namespace {

// The blocks of a series that a change reads and rewrites, as they stand after each of its
// steps: a step replaces the blocks meeting its span, as an engine would have found them then.
class BlockSteps {
 public:
  explicit BlockSteps(std::vector<PackedRow>&& read) {
    blocks_.reserve(read.size());
    for (PackedRow& r : read) blocks_.push_back({r.Lo, r.Hi, r.Count, std::move(r.Bytes)});
  }

  // Rewrites the blocks meeting [c.First, c.Last] as the change has them, into e.
  Result<void> change(const FinalChange& c, SeriesEdit& e) {
    std::vector<Candle> kept;
    auto first = blocks_.end(), last = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->Hi < c.First || it->Lo > c.Last) continue;
      if (first == blocks_.end()) first = it;
      last = it + 1;
      const std::optional<PackedBlock> b = PackedBlock::parse(
          {reinterpret_cast<const unsigned char*>(it->Bytes.data()), it->Bytes.size()});
      if (!b) return Error{damagedBlock};
      b->append(0, b->size(), kept);
    }
    if (first == blocks_.end() && c.Add.empty()) return {};
    std::vector<Block>::iterator at;
    if (first == blocks_.end()) {
      at = std::find_if(blocks_.begin(), blocks_.end(),
                        [&](const Block& b) { return b.Lo > c.First; });
    } else {
      edit::BlocksGone gone;
      for (auto it = first; it != last; ++it) {
        gone.Los.push_back(it->Lo);
        gone.Candles += it->Count;
      }
      e.push_back(std::move(gone));
      at = blocks_.erase(first, last);
    }
    std::vector<Block> made = changed(std::move(kept), c);
    if (made.empty()) return {};
    blocks_.insert(at, made.begin(), made.end());
    e.push_back(edit::BlocksNew{std::move(made)});
    return {};
  }

 private:
  std::vector<Block> blocks_;  // by Lo, none overlapping
};

// The final and forming candles opened in gone (not empty) go.
Result<void> clearIn(BlockSteps& blocks, TimeRange gone, SeriesEdit& e) {
  e.push_back(edit::FormingCleared{{gone.Lo, gone.Hi - 1}});
  return blocks.change({gone.Lo, gone.Hi - 1, true, {}, {}}, e);
}

// Keeps candles (ascending, open times distinct) in place of those of their open times: the
// forming ones as forming candles, the final ones in blocks, a forming candle taking the place
// of a final one of its open time.
Result<void> putCandles(BlockSteps& blocks, std::span<const StoredCandle> cs, SeriesEdit& e) {
  if (cs.empty()) return {};
  std::vector<Candle> finals, forming;
  std::vector<int64_t> formingTimes;
  finals.reserve(cs.size());
  for (const StoredCandle& c : cs) {
    if (c.Forming) {
      forming.push_back(c.C);
      formingTimes.push_back(c.C.OpenTime);
    } else {
      finals.push_back(c.C);
    }
  }
  if (!forming.empty()) e.push_back(edit::FormingNew{std::move(forming)});
  if (!finals.empty()) {
    edit::FormingGone closed;
    for (const Candle& c : finals) closed.Times.push_back(c.OpenTime);
    e.push_back(std::move(closed));
  }
  return blocks.change({cs.front().C.OpenTime, cs.back().C.OpenTime, false, formingTimes, finals},
                       e);
}

}  // namespace

TimeRange pageSpan(const KeptPage& p) {
  TimeRange span{p.Candles.front().OpenTime, 0};
  if (p.After) {
    span.Hi = *p.After;
  } else if (p.Forming) {
    span.Hi = *p.Forming;
  } else {
    span.Hi = saturatingAdd(p.Candles.back().OpenTime, 1);
  }
  return span;
}

TimeSpan pageRows(const KeptPage& p) {
  const TimeRange span = pageSpan(p);
  const int64_t last = p.Candles.back().OpenTime;
  return {span.Lo, span.Lo < span.Hi ? std::max(span.Hi - 1, last) : last};
}

Result<SeriesEdit> keepPage(const KeptPage& p, SeriesRows rows) {
  SeriesEdit e;
  if (!p.After) e.push_back(edit::NewestSeen{p.Candles.back().OpenTime});
  const TimeRange span = pageSpan(p);
  BlockSteps blocks(std::move(rows.Blocks));
  if (span.Lo < span.Hi) {
    if (Result<void> r = clearIn(blocks, span, e); !r) return r.error();
  }
  std::vector<StoredCandle> cs;
  cs.reserve(p.Candles.size());
  for (const Candle& c : p.Candles) cs.push_back({c, p.Forming && c.OpenTime == *p.Forming});
  if (Result<void> r = putCandles(blocks, cs, e); !r) return r.error();
  // A forming candle older than this page's newest has closed since it was seen.
  if (const int64_t closed = p.Forming ? *p.Forming : span.Hi; closed != INT64_MIN) {
    e.push_back(edit::FormingCleared{{INT64_MIN, closed - 1}});
  }
  if (span.Lo < span.Hi) {
    TimeRange merged = span;
    for (const TimeRange& r : rows.Coverage) {
      if (r.Hi < merged.Lo || r.Lo > merged.Hi) continue;  // neither overlapping nor touching
      merged.Lo = std::min(merged.Lo, r.Lo);
      merged.Hi = std::max(merged.Hi, r.Hi);
      e.push_back(edit::CoverageGone{r.Lo});
    }
    e.push_back(edit::CoverageNew{merged});
  }
  if (p.ProvesBeginning) e.push_back(edit::HistoryBegins{span.Lo});
  return e;
}

SeriesEdit uncover(std::span<const TimeRange> coverage, TimeRange gone) {
  SeriesEdit e;
  for (const TimeRange& r : coverage) {
    if (r.Hi <= gone.Lo || r.Lo >= gone.Hi) continue;
    e.push_back(edit::CoverageGone{r.Lo});
    for (const TimeRange& kept : {TimeRange{r.Lo, gone.Lo}, TimeRange{gone.Hi, r.Hi}}) {
      if (kept.Lo < kept.Hi) e.push_back(edit::CoverageNew{kept});
    }
  }
  return e;
}

Result<SeriesEdit> clearCandles(SeriesRows rows, TimeRange gone) {
  SeriesEdit e;
  if (gone.Lo >= gone.Hi) return e;
  BlockSteps blocks(std::move(rows.Blocks));
  if (Result<void> r = clearIn(blocks, gone, e); !r) return r.error();
  return e;
}

Result<SeriesEdit> forgetBefore(SeriesRows rows, int64_t t) {
  const std::vector<TimeRange> coverage = std::move(rows.Coverage);
  Result<SeriesEdit> e = clearCandles(std::move(rows), {INT64_MIN, t});
  if (!e) return e;
  SeriesEdit out = std::move(e).value();
  for (RowEdit& c : uncover(coverage, {INT64_MIN, t})) out.push_back(std::move(c));
  return out;
}

int64_t finalsLost(const SeriesEdit& e) {
  int64_t lost = 0;
  for (const RowEdit& c : e) {
    if (const auto* gone = std::get_if<edit::BlocksGone>(&c)) lost += gone->Candles;
    if (const auto* made = std::get_if<edit::BlocksNew>(&c)) {
      for (const Block& b : made->Blocks) lost -= b.Count;
    }
  }
  return lost;
}

SeriesEdit wholeSeries(std::span<const StoredCandle> cs) {
  SeriesEdit e;
  BlockSteps none({});
  // An empty series meets no block, and new candles go in blocks of their own.
  (void)putCandles(none, cs, e);
  return e;
}

}  // namespace vantrel
