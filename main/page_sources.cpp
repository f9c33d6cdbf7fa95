// main/page_sources.cpp: the store before the exchange, and the store's shared readers.
#include "main/page_sources.h"

#include <algorithm>
#include <utility>

namespace vantrel {

// Candle pages come from two places here. StoreFirstPages answers an older history page from the
// store when the store can prove it, and otherwise asks the exchange and saves what came before
// returning it. StoreReaders lends each call one reader from a fixed set, so that threads read at
// the same time but never through the same reader. A failed request is returned as it is and saves
// nothing.
Result<CandlePage> StoreFirstPages::recentPage(const SeriesName& s, int64_t limit) {
  Result<CandlePage> page = exchange_.recentPage(s, limit);
  if (page) store_.savePage(s.InstID, s.Bar, page.value(), std::nullopt, limit, false);
  return page;
}

Result<SourcedPage> StoreFirstPages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                                 int64_t limit) {
  // Without after, the newest page is wanted, and only the exchange is asked for it.
  if (after) {
    if (std::optional<CandlePage> p = store_.provenPage(s.InstID, s.Bar, *after, limit)) {
      return SourcedPage{std::move(*p), false};
    }
  }
  Result<SourcedPage> got = exchange_.historyPage(s, after, limit);
  if (!got) return got;
  store_.savePage(s.InstID, s.Bar, got.value().Page, after, limit, true);
  return got;
}

StoreReaders::StoreReaders(CandleStore& first, std::vector<std::unique_ptr<CandleStore>> more)
    : more_(std::move(more)) {
  readers_.reserve(more_.size() + 1);
  readers_.emplace_back(first);
  for (const auto& c : more_) readers_.emplace_back(*c);
  // Pointers are taken only once every reader is in place: growing readers_ later could move its
  // elements and leave free_ dangling.
  for (StoredPages& r : readers_) free_.push_back(&r);
}

template <class Read>
auto StoreReaders::leased(Read read) {
  // A thread keeps to the reader it had last, so that a walk's older pages come from the series
  // that reader holds from the walk's newest page.
  thread_local std::pair<const StoreReaders*, StoredPages*> last{nullptr, nullptr};
  StoredPages* r = nullptr;
  {
    std::unique_lock lock(m_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    auto it = free_.end() - 1;
    // With A and B free and B given back last, a thread that last had A gets A again, while a
    // newcomer gets B.
    if (last.first == this) {
      const auto mine = std::find(free_.begin(), free_.end(), last.second);
      if (mine != free_.end()) it = mine;
    }
    r = *it;
    free_.erase(it);
  }
  last = {this, r};
  // Given back however the read ends.
  struct Lease {
    StoreReaders& owner;
    StoredPages* r;
    ~Lease() {
      {
        const std::lock_guard lock(owner.m_);
        owner.free_.push_back(r);
      }
      owner.freed_.notify_one();
    }
  } lease{*this, r};
  // The result is built before the lease gives the reader back.
  return read(*r);
}

Result<CandlePage> StoreReaders::recentPage(const SeriesName& s, int64_t limit) {
  return leased([&](StoredPages& r) { return r.recentPage(s, limit); });
}

Result<SourcedPage> StoreReaders::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                              int64_t limit) {
  return leased([&](StoredPages& r) { return r.historyPage(s, after, limit); });
}

}  // namespace vantrel
