// store/plan.cpp: the store's write-side rules, step by step over the rows read, as the net
// edits an engine applies.
#include "store/plan.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

namespace vantrel {

namespace {

// The blocks of a series that a change reads and rewrites, as they stand after each of its
// steps: a step replaces the blocks meeting its span, as an engine would have found them then.
class BlockSteps {
 public:
  explicit BlockSteps(std::span<const PackedRow> read) {
    for (const PackedRow& r : read) blocks_.push_back({{r.Lo, r.Hi, r.Count, r.Bytes}, true});
  }

  // Rewrites the blocks meeting [c.First, c.Last] as the change has them.
  Result<void> change(const FinalChange& c) {
    std::vector<Candle> kept;
    auto first = blocks_.end(), last = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->B.Hi < c.First || it->B.Lo > c.Last) continue;
      if (first == blocks_.end()) first = it;
      last = it + 1;
      const std::optional<PackedBlock> b = PackedBlock::parse(
          {reinterpret_cast<const unsigned char*>(it->B.Bytes.data()), it->B.Bytes.size()});
      if (!b) return Error{damagedBlock};
      b->append(0, b->size(), kept);
    }
    if (first == blocks_.end() && c.Add.empty()) return {};
    for (auto it = first; it != last; ++it) {
      if (it->Read) gone_.push_back(it->B.Lo);
    }
    const auto at = first == blocks_.end()
                        ? std::find_if(blocks_.begin(), blocks_.end(),
                                       [&](const Step& s) { return s.B.Lo > c.First; })
                        : blocks_.erase(first, last);
    std::vector<Step> made;
    for (Block& b : changed(std::move(kept), c)) made.push_back({std::move(b), false});
    blocks_.insert(at, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    return {};
  }

  // The net edit: the blocks read that went, and the blocks made that stayed.
  void into(SeriesEdit& e) {
    std::sort(gone_.begin(), gone_.end());
    e.BlocksGone = std::move(gone_);
    for (Step& s : blocks_) {
      if (!s.Read) e.BlocksNew.push_back(std::move(s.B));
    }
  }

 private:
  struct Step {
    Block B;
    bool Read;  // as the engine read it, unchanged
  };
  std::vector<Step> blocks_;  // by Lo, none overlapping
  std::vector<int64_t> gone_;
};

// The forming candles' edits in the order a change makes them; a later deletion takes back an
// earlier insertion, since the engine applies every deletion first.
class FormingSteps {
 public:
  void clear(TimeSpan s) {
    std::erase_if(made_,
                  [&](const Candle& c) { return c.OpenTime >= s.First && c.OpenTime <= s.Last; });
    e_.FormingCleared.push_back(s);
  }
  void drop(std::span<const Candle> finals) {
    for (const Candle& f : finals) {
      std::erase_if(made_, [&](const Candle& c) { return c.OpenTime == f.OpenTime; });
      e_.FormingGone.push_back(f.OpenTime);
    }
  }
  void put(std::span<const Candle> forming) {
    for (const Candle& f : forming) {
      std::erase_if(made_, [&](const Candle& c) { return c.OpenTime == f.OpenTime; });
      made_.push_back(f);
    }
  }
  void into(SeriesEdit& e) {
    e.FormingCleared = std::move(e_.FormingCleared);
    e.FormingGone = std::move(e_.FormingGone);
    std::sort(made_.begin(), made_.end(),
              [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
    e.FormingNew = std::move(made_);
  }

 private:
  SeriesEdit e_;
  std::vector<Candle> made_;
};

// The final and forming candles opened in gone (not empty) go.
Result<void> clearIn(BlockSteps& blocks, FormingSteps& forming, TimeRange gone) {
  forming.clear({gone.Lo, gone.Hi - 1});
  return blocks.change({gone.Lo, gone.Hi - 1, true, {}, {}});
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

Result<SeriesEdit> keepPage(const KeptPage& p, const SeriesRows& rows) {
  SeriesEdit e;
  const TimeRange span = pageSpan(p);
  BlockSteps blocks(rows.Blocks);
  FormingSteps forming;
  if (span.Lo < span.Hi) {
    if (Result<void> r = clearIn(blocks, forming, span); !r) return r.error();
  }
  std::vector<Candle> finals, formingNew;
  std::vector<int64_t> formingTimes;
  for (const Candle& c : p.Candles) {
    if (p.Forming && c.OpenTime == *p.Forming) {
      formingNew.push_back(c);
      formingTimes.push_back(c.OpenTime);
    } else {
      finals.push_back(c);
    }
  }
  forming.put(formingNew);
  forming.drop(finals);
  // A forming candle takes the place of a final one of its open time.
  const FinalChange put{p.Candles.front().OpenTime, p.Candles.back().OpenTime, false, formingTimes,
                        finals};
  if (Result<void> r = blocks.change(put); !r) return r.error();
  // A forming candle older than this page's newest has closed since it was seen.
  if (const int64_t closed = p.Forming ? *p.Forming : span.Hi; closed != INT64_MIN) {
    forming.clear({INT64_MIN, closed - 1});
  }
  blocks.into(e);
  forming.into(e);
  if (span.Lo < span.Hi) {
    TimeRange merged = span;
    for (const TimeRange& r : rows.Coverage) {
      if (r.Hi < merged.Lo || r.Lo > merged.Hi) continue;  // neither overlapping nor touching
      merged.Lo = std::min(merged.Lo, r.Lo);
      merged.Hi = std::max(merged.Hi, r.Hi);
      e.CoverageGone.push_back(r.Lo);
    }
    e.CoverageNew.push_back(merged);
  }
  if (!p.After) e.NewestSeen = p.Candles.back().OpenTime;
  if (p.ProvesBeginning) e.HistoryBegins = span.Lo;
  return e;
}

SeriesEdit uncover(std::span<const TimeRange> coverage, TimeRange gone) {
  SeriesEdit e;
  for (const TimeRange& r : coverage) {
    if (r.Hi <= gone.Lo || r.Lo >= gone.Hi) continue;
    e.CoverageGone.push_back(r.Lo);
    for (const TimeRange& kept : {TimeRange{r.Lo, gone.Lo}, TimeRange{gone.Hi, r.Hi}}) {
      if (kept.Lo < kept.Hi) e.CoverageNew.push_back(kept);
    }
  }
  return e;
}

Result<SeriesEdit> clearCandles(const SeriesRows& rows, TimeRange gone) {
  SeriesEdit e;
  if (gone.Lo >= gone.Hi) return e;
  BlockSteps blocks(rows.Blocks);
  FormingSteps forming;
  if (Result<void> r = clearIn(blocks, forming, gone); !r) return r.error();
  blocks.into(e);
  forming.into(e);
  return e;
}

Result<SeriesEdit> forgetBefore(const SeriesRows& rows, int64_t t) {
  Result<SeriesEdit> e = clearCandles(rows, {INT64_MIN, t});
  if (!e) return e;
  SeriesEdit cut = uncover(rows.Coverage, {INT64_MIN, t});
  SeriesEdit out = std::move(e).value();
  out.CoverageGone = std::move(cut.CoverageGone);
  out.CoverageNew = std::move(cut.CoverageNew);
  return out;
}

int64_t finalsLost(const SeriesRows& rows, const SeriesEdit& e) {
  int64_t lost = 0;
  for (const PackedRow& r : rows.Blocks) {
    if (std::binary_search(e.BlocksGone.begin(), e.BlocksGone.end(), r.Lo)) lost += r.Count;
  }
  for (const Block& b : e.BlocksNew) lost -= b.Count;
  return lost;
}

SeriesEdit wholeSeries(std::span<const StoredCandle> cs) {
  SeriesEdit e;
  std::vector<Candle> finals;
  finals.reserve(cs.size());
  for (const StoredCandle& c : cs) {
    if (c.Forming) {
      e.FormingNew.push_back(c.C);
    } else {
      finals.push_back(c.C);
    }
  }
  e.BlocksNew = packBlocks(finals);
  return e;
}

}  // namespace vantrel
