// store/store.h: the candle store: candles as the exchange answered them, per instrument and
// bar, with the ranges of open times in which they are known to be exactly the exchange's, and
// the last full instrument listing. Runs read series from it and extend it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"

namespace vantrel {

class StoreBackend;

// A -store text as every message and record shows it: every query value of a URI, every value
// of libpq's keyword form and a URI's password replaced by "***".
std::string maskedStoreName(std::string_view store);

// A file an SQLite store reads and writes, with what names it in messages.
struct StoreFile {
  std::string Role;  // "-store", "-store's -wal file"
  std::string Path;
};
// The files of the SQLite store a -store text names: the database, its write-ahead log, its
// shared-memory index and its rollback journal. None for a server or a store in memory.
std::vector<StoreFile> storeFiles(const std::string& store);

// One connection: not thread-safe. Threads or processes that work at once open one each.
class CandleStore {
 public:
  // path: an SQLite file or file: URI, or a PostgreSQL URI (postgresql:// or postgres://) or
  // keyword string. offline: the store must exist already and is only read (an SQLite file is
  // opened read-only). Errors name the store by maskedStoreName.
  static Result<std::unique_ptr<CandleStore>> open(const std::string& path, bool offline);
  explicit CandleStore(std::unique_ptr<StoreBackend> backend, std::string path);
  ~CandleStore();

  const std::string& path() const { return path_; }  // maskedStoreName of the path

  // Called once, with the error, when a write first fails; later writes are skipped. The run
  // goes on without them.
  void onWriteFailure(std::function<void(const Error&)> f) { onWriteFailure_ = std::move(f); }
  bool takingWrites() const { return writing_; }

  Result<std::optional<std::vector<Instrument>>> listing();
  void saveListing(const std::vector<Instrument>& insts);

  // What the exchange would answer for the `limit` newest candles opened before after, when the
  // store can prove it: the page lies inside covered ranges, or reaches the proven beginning of
  // the history. Nothing otherwise, and nothing when the store cannot be read.
  std::optional<CandlePage> provenPage(std::string_view inst, std::string_view bar, int64_t after,
                                       int64_t limit);
  // The `limit` newest stored candles opened before after (none: the newest, a forming one
  // included), whatever the coverage.
  Result<CandlePage> storedPage(std::string_view inst, std::string_view bar,
                                std::optional<int64_t> after, int64_t limit);
  // Keeps a page the exchange answered for after (none: the newest page) in one transaction:
  // its candles, and for a regular page the range it covers and, for a short history page,
  // where the history begins. An irregular page is not kept.
  void savePage(std::string_view inst, std::string_view bar, const CandlePage& page,
                std::optional<int64_t> after, int64_t limit, bool history);

 private:
  Result<std::optional<int64_t>> seriesID(std::string_view inst, std::string_view bar);
  Result<void> writePage(std::string_view inst, std::string_view bar, const CandlePage& page,
                         std::optional<int64_t> after, int64_t limit, bool history);
  void writeFailed(const Error& e);

  std::unique_ptr<StoreBackend> db_;
  std::string path_;
  std::map<std::pair<std::string, std::string>, int64_t, std::less<>> ids_;
  bool writing_ = true;
  std::function<void(const Error&)> onWriteFailure_;
};

// The store as a page source, for runs that send nothing: the newest stored page (a forming
// candle included) and the pages before it, whatever the coverage; nothing is requested, so
// nothing is paused. A series without a stored candle is an error naming its interval's label.
// Not thread-safe, as its store is not.
class StoredPages final : public PageSource {
 public:
  explicit StoredPages(CandleStore& store) : store_(store) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  void pause(std::chrono::milliseconds) override {}

 private:
  Result<CandlePage> newestPage(const SeriesName& s, int64_t limit);
  CandleStore& store_;
  // The series of the walk under way, read whole at its newest page.
  struct Cached {
    std::string InstID, Bar;
    int64_t Limit = 0;
    int64_t LastAfter = 0;  // the walk's cursor so far
    std::vector<Candle> Candles;
  };
  std::optional<Cached> cached_;
};

}  // namespace vantrel
