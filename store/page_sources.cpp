// store/page_sources.cpp: the store before the exchange, and the store's shared readers.
#include "store/page_sources.h"

#include <algorithm>
#include <utility>

namespace vantrel {

Result<CandlePage> StoreFirstPages::recentPage(const SeriesName& s, int64_t limit) {
  Result<CandlePage> page = exchange_.recentPage(s, limit);
  // The save's outcome is not looked at, so the caller gets the exchange's page either way; a
  // failed request saves nothing.
  if (page) store_.savePage(s.InstID, s.Bar, page.value(), std::nullopt, limit, false);
  return page;
}

Result<SourcedPage> StoreFirstPages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                                 int64_t limit) {
  if (after) {
    // Only a page with an upper bound can be proven here; without one the newest candles are
    // wanted, and those are the exchange's to give. The false marks a page that cost no request,
    // so no pause is due after it.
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
  // Pointers into readers_ are handed out from here on, so the vector must not grow or move its
  // elements afterwards. With two stores in more there are three readers, and a fourth thread
  // reading at once waits in take.
  for (StoredPages& r : readers_) free_.push_back(&r);
}

namespace {

// The reader a thread keeps to: the one it had last, so that a walk's older pages come from the
// series that reader holds from the walk's newest page; held while a Hold lives.
struct ThreadReader {
  const StoreReaders* Owner = nullptr;
  StoredPages* Last = nullptr;
  bool Held = false;
};
thread_local ThreadReader threadReader;

}  // namespace

StoredPages* StoreReaders::take() {
  ThreadReader& mine = threadReader;
  StoredPages* r = nullptr;
  {
    std::unique_lock lock(m_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    // The wait leaves at least one free reader, so the last one exists; it is the fallback when
    // this thread's previous reader is taken or belongs to another owner.
    auto it = free_.end() - 1;
    if (mine.Owner == this) {
      const auto last = std::find(free_.begin(), free_.end(), mine.Last);
      if (last != free_.end()) it = last;
    }
    r = *it;
    free_.erase(it);
  }
  mine = {this, r, false};
  return r;
}

void StoreReaders::giveBack(StoredPages* r) {
  {
    const std::lock_guard lock(m_);
    free_.push_back(r);
  }
  freed_.notify_one();
}

template <class Read>
auto StoreReaders::leased(Read read) {
  const ThreadReader& mine = threadReader;
  // A holding thread must not take again: its own reader is not in free_, and with a single reader
  // it would wait for itself forever.
  if (mine.Owner == this && mine.Held) return read(*mine.Last);
  // Given back however the read ends.
  struct Lease {
    StoreReaders& owner;
    StoredPages* r;
    ~Lease() { owner.giveBack(r); }
  } lease{*this, take()};
  return read(*lease.r);
}

StoreReaders::Hold::Hold(StoreReaders& readers) : readers_(readers) {
  readers_.take();
  threadReader.Held = true;
}

// Works on the destroying thread's threadReader, so a Hold must end on the thread that made it,
// with Last unchanged since.
StoreReaders::Hold::~Hold() {
  threadReader.Held = false;
  readers_.giveBack(threadReader.Last);
}

Result<CandlePage> StoreReaders::recentPage(const SeriesName& s, int64_t limit) {
  return leased([&](StoredPages& r) { return r.recentPage(s, limit); });
}

Result<SourcedPage> StoreReaders::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                              int64_t limit) {
  return leased([&](StoredPages& r) { return r.historyPage(s, after, limit); });
}

Result<WalkPage> StoreReaders::walkPage(const SeriesName& s, std::optional<int64_t> after,
                                        int64_t limit) {
  const ThreadReader& mine = threadReader;
  // Without a Hold the reader goes back after each read and another thread may use it, so candles
  // lent from it could not be relied on.
  if (mine.Owner == this && mine.Held) return mine.Last->walkPage(s, after, limit);
  return PageSource::walkPage(s, after, limit);
}

bool StoreReaders::handOver(std::span<const Candle> kept, std::vector<Candle>& out) {
  const ThreadReader& mine = threadReader;
  return mine.Owner == this && mine.Held && mine.Last->handOver(kept, out);
}

}  // namespace vantrel
