// store/page_sources.h: the page sources of runs with a store: the store before the exchange for
// online runs, and the store's read connections shared by the threads of an offline run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "candles/candles.h"
#include "store/store.h"

namespace vantrel {

// History pages the store proves come from the store; every other page comes from the exchange
// and is kept. The newest page always comes from the exchange: it is the point of a new run.
// The same pages as the exchange alone would give, and a pause only after a requested one.
class StoreFirstPages final : public PageSource {
 public:
  StoreFirstPages(PageSource& exchange, CandleStore& store) : exchange_(exchange), store_(store) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  void pause(std::chrono::milliseconds d) override { exchange_.pause(d); }

 private:
  PageSource& exchange_;
  CandleStore& store_;
};

// StoredPages over several connections to one store, for threads that read at once: a
// connection is not thread-safe, so each page is read on one that no other thread holds
// meanwhile. Thread-safe.
class StoreReaders final : public PageSource {
 public:
  StoreReaders(CandleStore& first, std::vector<std::unique_ptr<CandleStore>> more);
  // While it lives, the reads of the thread that made it go to one reader taken once: a
  // series' walk takes one reader, not one a page, which many threads queued for. A thread
  // holds at most one, and no more threads hold one than there are readers.
  class Hold {
   public:
    explicit Hold(StoreReaders& readers);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    StoreReaders& readers_;
  };
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  // Lent candles only while a Hold keeps the reader that lends them; else copies.
  Result<WalkPage> walkPage(const SeriesName& s, std::optional<int64_t> after,
                            int64_t limit) override;
  bool handOver(std::span<const Candle> kept, std::vector<Candle>& out) override;
  void pause(std::chrono::milliseconds) override {}

 private:
  template <class Read>
  auto leased(Read read);
  StoredPages* take();
  void giveBack(StoredPages* r);

  std::vector<std::unique_ptr<CandleStore>> more_;
  std::vector<StoredPages> readers_;
  std::mutex m_;
  std::condition_variable freed_;
  std::vector<StoredPages*> free_;
};

}  // namespace vantrel
