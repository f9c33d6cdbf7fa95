// candles/candles.cpp: the page rules, and the walk of recent and history mode over any source.
#include "candles/candles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/catalogue.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds pagePause{80};
constexpr int64_t maxPageLimit = 300;
constexpr int64_t maxAutoPages = 240;
constexpr int maxStalledPages = 3;
// More than the automatic budget can fill buys nothing up front.
constexpr int64_t maxReserve = maxPageLimit * maxAutoPages;

// The candles a history walk has taken, one per open time, the first taken winning. Pages come
// newest first; while each is strictly ascending and wholly older than the one before, no open
// time can repeat and the pages are kept where they are (lent by the source, or the page's own),
// to be joined once at the end. Only a page that breaks that order makes the walk look open
// times up in a set.
class WalkCandles {
 public:
  explicit WalkCandles(size_t reserve) : reserve_(reserve) {}

  void take(WalkPage&& got) {
    const std::span<const Candle> page = got.candles();
    if (ordered_ && followsInOrder(page)) {
      // A vector moved keeps its candles where they are.
      if (got.Lent.empty()) owned_.push_back(std::move(got.Got.Page.Candles));
      pages_.push_back(page);
      return;
    }
    if (ordered_) {
      ordered_ = false;
      all_.reserve(reserve_);
      seen_.reserve(reserve_);
      for (const std::span<const Candle> p : pages_) {
        for (const Candle& c : p) {
          all_.push_back(c);
          seen_.insert(c.OpenTime);
        }
      }
      pages_.clear();
      owned_.clear();
    }
    for (const Candle& c : page) {
      if (seen_.insert(c.OpenTime).second) all_.push_back(c);
    }
  }

  // Ascending by open time, without those opened before from.
  std::vector<Candle> sorted(int64_t from, PageSource& source) && {
    const auto before = [](const Candle& c, int64_t t) { return c.OpenTime < t; };
    if (ordered_ && owned_.empty() && !pages_.empty() && adjoining()) {
      // Every page lent, one after another: the lender may give its series over instead.
      const std::span<const Candle> all(pages_.back().data(),
                                        pages_.front().data() + pages_.front().size());
      const auto first = std::lower_bound(all.begin(), all.end(), from, before);
      std::vector<Candle> out;
      if (first != all.end() && source.handOver({first, all.end()}, out)) return out;
    }
    if (ordered_) {
      // Joined from the oldest page on, the pages are in order: one copy, of exactly what stays.
      size_t kept = 0;
      for (const std::span<const Candle> p : pages_) {
        kept += static_cast<size_t>(p.end() - std::lower_bound(p.begin(), p.end(), from, before));
      }
      std::vector<Candle> out;
      out.reserve(kept);
      for (auto p = pages_.rbegin(); p != pages_.rend(); ++p) {
        out.insert(out.end(), std::lower_bound(p->begin(), p->end(), from, before), p->end());
      }
      return out;
    }
    // Open times are unique here, so the order is total.
    std::sort(all_.begin(), all_.end(),
              [](const Candle& x, const Candle& y) { return x.OpenTime < y.OpenTime; });
    all_.erase(all_.begin(), std::lower_bound(all_.begin(), all_.end(), from, before));
    return std::move(all_);
  }

 private:
  bool followsInOrder(std::span<const Candle> page) const {
    for (size_t i = 1; i < page.size(); ++i) {
      if (!(page[i - 1].OpenTime < page[i].OpenTime)) return false;
    }
    return pages_.empty() || page.back().OpenTime < pages_.back().front().OpenTime;
  }

  // Each page ends where the one taken after it begins.
  bool adjoining() const {
    for (size_t i = 1; i < pages_.size(); ++i) {
      if (pages_[i].data() + pages_[i].size() != pages_[i - 1].data()) return false;
    }
    return true;
  }

  size_t reserve_;
  std::vector<std::span<const Candle>> pages_;  // as taken, while ordered_
  std::vector<std::vector<Candle>> owned_;      // the candles of pages_ not lent
  bool ordered_ = true;
  std::vector<Candle> all_;           // once ordered_ is false
  std::unordered_set<int64_t> seen_;  // likewise
};

// Final candles of the window only: a forming one and any outside [From, To) go.
void keepWindow(const TimeWindow& w, std::optional<int64_t> forming, std::vector<Candle>& cs) {
  std::erase_if(cs, [&](const Candle& c) {
    return (forming && c.OpenTime == *forming) || (w.From && c.OpenTime < *w.From) ||
           (w.To && c.OpenTime >= *w.To);
  });
}

// The pages a walk of limit candles a page needs from newest back to cutoff, on the bar's
// spacing, with the slack of the automatic budget; 0 for a bar outside the catalogue.
int64_t windowPages(const SeriesName& s, int64_t limit, int64_t newest, int64_t cutoff) {
  const int64_t step = intervalByBarCode(s.Bar).Millis;
  if (step <= 0) return 0;
  const int64_t span = saturatingAdd(saturatingSub(newest, cutoff), step);
  const int64_t perPage = saturatingMul(step, limit);
  return saturatingAdd(span / perPage + (span % perPage != 0 ? 1 : 0), 2);
}

// The page of recent mode that ends at the window's end: a history page asked with its end.
Result<CandlePage> pageEndingAt(PageSource& source, const SeriesName& s, const FetchPlan& plan) {
  Result<SourcedPage> got = source.historyPage(s, plan.Window.To, plan.Limit);
  if (!got) return got.error();
  return std::move(got.value().Page);
}

}  // namespace

Result<WalkPage> PageSource::walkPage(const SeriesName& s, std::optional<int64_t> after,
                                      int64_t limit) {
  Result<SourcedPage> got = historyPage(s, after, limit);
  if (!got) return got.error();
  return WalkPage{std::move(got).value(), {}};
}

bool PageSource::handOver(std::span<const Candle>, std::vector<Candle>&) { return false; }

int64_t windowCutoff(const FetchPlan& plan) {
  if (plan.Window.From) return *plan.Window.From;
  if (plan.Window.To && plan.HistoryDays > 0) {
    return saturatingSub(*plan.Window.To, saturatingMul(plan.HistoryDays, dayMillis));
  }
  return 0;
}

int64_t clampPageLimit(int64_t limit) {
  return limit >= 1 && limit <= maxPageLimit ? limit : maxPageLimit;
}

int64_t normalizedMaxPages(const FetchConfig& cfg) {
  if (cfg.MaxPages > 0) return cfg.MaxPages;
  if (cfg.Mode != "history") return 1;
  const int64_t limit = clampPageLimit(cfg.PageLimit);
  if (cfg.HistoryDays <= 0) return 1;
  const int64_t barsPerDayAt1m = dayMillis / 60'000;
  const int64_t bars = saturatingMul(cfg.HistoryDays, barsPerDayAt1m);
  // The ceiling is held within the bounds before it becomes an integer, so that a huge
  // look-back cannot overflow the conversion.
  const double pages = std::ceil(static_cast<double>(bars) / static_cast<double>(limit)) + 2;
  if (pages < 2) return 2;
  if (pages > static_cast<double>(maxAutoPages)) return maxAutoPages;
  return static_cast<int64_t>(pages);
}

FetchPlan planFetch(const FetchConfig& cfg, const TimeWindow& window) {
  FetchPlan plan;
  plan.Window = window;
  if (cfg.Mode == "recent") plan.Mode = CandleMode::Recent;
  if (cfg.Mode == "history") plan.Mode = CandleMode::History;
  plan.ModeText = cfg.Mode;
  plan.Limit = clampPageLimit(cfg.PageLimit);
  plan.MaxPages = normalizedMaxPages(cfg);
  plan.AutoPages = cfg.MaxPages <= 0;
  if (window.From && cfg.MaxPages <= 0 && plan.Mode == CandleMode::History) {
    plan.MaxPages = maxAutoPages;
  }
  plan.HistoryDays = cfg.HistoryDays;
  plan.MinCandles = cfg.MinCandles;
  return plan;
}

Result<std::vector<Candle>> recentSeries(const FetchPlan& plan, Result<CandlePage> page) {
  if (!page) return page.error();
  std::vector<Candle> series = std::move(page.value().Candles);
  if (plan.Window.given()) keepWindow(plan.Window, page.value().Forming, series);
  if (static_cast<int64_t>(series.size()) < plan.MinCandles) {
    return errorf("candles too few: %zu", series.size());
  }
  return series;
}

Result<std::vector<Candle>> walkHistory(const FetchPlan& plan, PageSource& source,
                                        const SeriesName& s) {
  const int64_t limit = plan.Limit;
  int64_t maxPages = plan.MaxPages;
  const auto reserve = static_cast<size_t>(std::min(saturatingMul(limit, maxPages), maxReserve));
  WalkCandles taken(reserve);
  const bool windowed = plan.Window.given();
  int64_t cutoffTs = windowCutoff(plan);
  std::optional<int64_t> after = plan.Window.To;
  int stalledPages = 0;
  int64_t pages = 0;  // taken
  while (maxPages > 0) {
    Result<WalkPage> got = source.walkPage(s, after, limit);
    if (!got) return got.error();
    CandlePage& page = got.value().Got.Page;
    if (page.Rows == 0) break;
    // The start is the cutoff's to apply at the end: the page's oldest candle says where to stop.
    if (windowed) {
      const std::span<const Candle> lent = std::exchange(got.value().Lent, {});
      if (!lent.empty()) page.Candles.assign(lent.begin(), lent.end());
      keepWindow({std::nullopt, plan.Window.To}, page.Forming, page.Candles);
    }
    const std::span<const Candle> cs = got.value().candles();
    if (cs.empty()) break;
    if (!windowed && cutoffTs == 0 && plan.HistoryDays > 0) {
      // Saturated: a look-back beyond the epoch leaves the cutoff at or below 0, that is none.
      cutoffTs = saturatingSub(cs.back().OpenTime, saturatingMul(plan.HistoryDays, dayMillis));
    }
    if (windowed && plan.AutoPages && cutoffTs > 0 && pages == 0) {
      maxPages = std::max(maxPages, windowPages(s, limit, cs.back().OpenTime, cutoffTs));
    }
    ++pages;
    const int64_t oldestTs = cs.front().OpenTime;
    const size_t rows = page.Rows;
    const bool requested = got.value().Got.Requested;
    taken.take(std::move(got).value());
    if (cutoffTs > 0 && oldestTs <= cutoffTs) break;
    if (static_cast<int64_t>(rows) < limit) break;
    // An exchange that ignores the cursor would be asked the same thing for the whole budget,
    // which an explicit -max-pages leaves unbounded; a page or two may be a passing fault.
    stalledPages = after && oldestTs >= *after ? stalledPages + 1 : 0;
    if (stalledPages >= maxStalledPages) break;
    after = oldestTs;
    // The pause spaces requests; a page that cost none needs none.
    if (requested) source.pause(pagePause);
    --maxPages;
  }
  // A window promises its candles: a walk that ran out of pages before its start holds fewer.
  if (windowed && maxPages == 0 && cutoffTs > 0) {
    return errorf(
        "window cut by the page budget: %lld pages reach back to open time %lld, not "
        "to its start at %lld",
        static_cast<long long>(pages), static_cast<long long>(*after),
        static_cast<long long>(cutoffTs));
  }
  std::vector<Candle> all = std::move(taken).sorted(
      cutoffTs > 0 ? cutoffTs : std::numeric_limits<int64_t>::min(), source);
  if (static_cast<int64_t>(all.size()) < plan.MinCandles) {
    return errorf("candles too few: %zu", all.size());
  }
  return all;
}

Result<std::vector<Candle>> candleSeries(PageSource& source, const SeriesName& s,
                                         const FetchPlan& plan) {
  switch (plan.Mode) {
    case CandleMode::Recent:
      if (plan.Window.To) return recentSeries(plan, pageEndingAt(source, s, plan));
      return recentSeries(plan, source.recentPage(s, plan.Limit));
    case CandleMode::History:
      return walkHistory(plan, source, s);
    case CandleMode::Unsupported:
      break;
  }
  return errorf("unsupported candle mode: %s", plan.ModeText.c_str());
}

Result<FundingHistory> walkFunding(FundingPages& pages, std::string_view instID, int64_t from,
                                   int64_t listTime) {
  FundingHistory h;
  std::optional<int64_t> after;
  bool reached = false;
  for (bool first = true;; first = false) {
    Result<FundingPage> got = pages.fundingPage(instID, after, 0);
    if (!got) return got.error();
    FundingPage& page = got.value();
    if (first) h.To = page.AskedAt;
    if (page.Rates.empty()) break;
    const int64_t oldest = page.Rates.front().Time;
    if (after && oldest >= *after) {
      return errorf("funding history of %.*s does not go back before %lld",
                    static_cast<int>(instID.size()), instID.data(), static_cast<long long>(*after));
    }
    h.Rates.insert(h.Rates.end(), page.Rates.begin(), page.Rates.end());
    if (oldest <= from) {
      reached = true;
      break;
    }
    after = oldest;
  }
  const auto byTime = [](const FundingRate& a, const FundingRate& b) { return a.Time < b.Time; };
  std::stable_sort(h.Rates.begin(), h.Rates.end(), byTime);
  // Equal times only come within one page: the first given wins.
  h.Rates.erase(
      std::unique(h.Rates.begin(), h.Rates.end(),
                  [](const FundingRate& a, const FundingRate& b) { return a.Time == b.Time; }),
      h.Rates.end());
  // What settled after the first request was asked for lies outside the span it proves.
  h.Rates.erase(std::upper_bound(h.Rates.begin(), h.Rates.end(), FundingRate{h.To, 0}, byTime),
                h.Rates.end());
  const int64_t oldest = h.Rates.empty() ? h.To : h.Rates.front().Time;
  const bool listedJustBefore =
      listTime > 0 && listTime <= oldest && saturatingSub(oldest, listTime) <= firstSettlementMost;
  if (reached || !h.Rates.empty()) {
    h.From = !reached && listedJustBefore ? listTime : oldest;
  } else if (listedJustBefore) {
    h.From = listTime;
  } else {
    return FundingHistory{};
  }
  return h;
}

WalkedFunding::WalkedFunding(FundingPages& pages, const std::vector<Instrument>& listing)
    : pages_(pages) {
  for (const Instrument& in : listing) listTimes_.emplace(in.InstID, in.ListTime);
}

Result<FundingHistory> WalkedFunding::funding(std::string_view instID, int64_t from) {
  const auto listed = listTimes_.find(instID);
  return walkFunding(pages_, instID, from, listed == listTimes_.end() ? 0 : listed->second);
}

}  // namespace vantrel
