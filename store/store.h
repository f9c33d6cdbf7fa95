// store/store.h: the candle store: candles as the exchange answered them, per instrument and
// bar, with the ranges of open times in which they are known to be exactly the exchange's, and
// the last full instrument listing. Runs read series from it and extend it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"
#include "store/funding.h"

namespace vantrel {

class StoreBackend;  // store/backend.h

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

// The exchange origin a base URL names (scheme://host[:port], lower case, without path or
// query): what the store records as where a series came from.
std::string exchangeOrigin(std::string_view baseURL);

// Open times [Lo, Hi) in which the store holds exactly the exchange's final candles.
struct TimeRange {
  int64_t Lo = 0;
  int64_t Hi = 0;
};

// What an offline run checks its pages against: the ranges the store proves of a series, the
// open time of the newest candle the last online run saw of it (that run's "now") and where its
// history is known to begin.
struct SeriesMarks {
  std::vector<TimeRange> Coverage;
  std::optional<int64_t> NewestSeen;
  std::optional<int64_t> HistoryBegins;
};

// What opening a store does when another worker is upgrading it from an older schema version
// (which may take minutes): it waits for the upgrade to end, telling note once, with a line
// naming the store, that it waits, and gives up with an error once stopped says so.
struct UpgradeWait {
  std::function<void(const std::string&)> note;
  std::function<bool()> stopped;
};

// One connection: not thread-safe. Threads or processes that work at once open one each.
class CandleStore {
 public:
  // path: an SQLite file or file: URI, or a PostgreSQL URI (postgresql:// or postgres://) or
  // keyword string. offline: the store must exist already and is only read (an SQLite file is
  // opened read-only). A store another worker is upgrading is waited for, as wait says. Errors
  // name the store by maskedStoreName.
  static Result<std::unique_ptr<CandleStore>> open(const std::string& path, bool offline,
                                                   const UpgradeWait& wait = {});
  explicit CandleStore(std::unique_ptr<StoreBackend> backend, std::string path);
  ~CandleStore();

  const std::string& path() const { return path_; }  // maskedStoreName of the path

  // Called once, with the error, when a write first fails; later writes are skipped. The run
  // goes on without them.
  void onWriteFailure(std::function<void(const Error&)> f) { onWriteFailure_ = std::move(f); }
  bool takingWrites() const { return writing_; }

  // The origin the run's pages come from. A series kept from another origin is neither served
  // nor written; one kept without an origin is adopted by the first page written to it. Until
  // told, origins are neither checked nor recorded.
  void fetchFrom(std::string origin) { origin_ = std::move(origin); }
  // The origins the store's series were kept from, sorted, none empty.
  Result<std::vector<std::string>> origins();

  Result<std::optional<std::vector<Instrument>>> listing();
  void saveListing(const std::vector<Instrument>& insts);

  // What the exchange would answer for the `limit` newest candles opened before after, when the
  // store can prove it: the page lies inside covered ranges, or reaches the proven beginning of
  // the history. Nothing otherwise (a series of another origin included), and nothing when the
  // store cannot be read.
  std::optional<CandlePage> provenPage(std::string_view inst, std::string_view bar, int64_t after,
                                       int64_t limit);
  // The `limit` newest stored candles opened before after (none: the newest, a forming one
  // included), whatever the coverage.
  Result<CandlePage> storedPage(std::string_view inst, std::string_view bar,
                                std::optional<int64_t> after, int64_t limit);
  // Every stored candle of the series, a forming one included, ascending, whatever the coverage,
  // in place of what out held (whose room is used again). None for a series not held.
  Result<void> storedSeries(std::string_view inst, std::string_view bar, std::vector<Candle>& out);
  // The series' coverage, newest candle seen and beginning; empty for a series not held.
  Result<SeriesMarks> marks(std::string_view inst, std::string_view bar);
  // Keeps a page the exchange answered for after (none: the newest page) in one transaction:
  // its candles, and for a regular page the range it covers and, for a short history page,
  // where the history begins. An irregular page is not kept, and its span is proven no more.
  // The newest page's newest candle becomes the series' "now", regular or not. A page asked
  // with a cursor beyond every candle the exchange is known to have answered (a window's end to
  // come), or showing a forming candle, is the newest page: it proves nothing up to the cursor.
  void savePage(std::string_view inst, std::string_view bar, const CandlePage& page,
                std::optional<int64_t> after, int64_t limit, bool history);

  // What is kept of the instrument's funding (store/funding.h); none in a version-2 store read
  // as it is.
  Result<FundingKept> keptFunding(std::string_view inst);
  // Keeps an answer of the exchange's funding in one transaction, merged with what was kept;
  // the funding kept after it, nothing when it was not written.
  std::optional<FundingKept> saveFunding(std::string_view inst, const FundingHistory& answer);

 private:
  Result<std::optional<int64_t>> seriesID(std::string_view inst, std::string_view bar);
  Result<bool> foreign(int64_t series);
  Result<std::optional<int64_t>> ownSeries(std::string_view inst, std::string_view bar, bool add);
  Result<void> forgetIrregular(std::string_view inst, std::string_view bar, const CandlePage& page,
                               std::optional<int64_t> after);
  Result<void> writePage(std::string_view inst, std::string_view bar, const CandlePage& page,
                         std::optional<int64_t> after, int64_t limit, bool history);
  Result<bool> answeredBefore(int64_t series, std::string_view bar, const CandlePage& page,
                              int64_t after);
  void writeFailed(const Error& e);

  std::unique_ptr<StoreBackend> db_;
  std::string path_;
  std::map<std::pair<std::string, std::string>, int64_t, std::less<>> ids_;
  std::string origin_;
  std::map<int64_t, std::string> origins_;  // of series whose origin is recorded
  bool writing_ = true;
  std::function<void(const Error&)> onWriteFailure_;
};

// The store as a page source, for runs that send nothing: the newest stored page (a forming
// candle included) up to the last online run's "now", and the pages before it; nothing is
// requested, so nothing is paused. A page that is not wholly proven (a page the exchange
// answered irregularly was not kept) or a series without a stored candle is an error naming
// its interval's label, never a silently shorter series.
// Not thread-safe, as its store is not.
class StoredPages final : public PageSource {
 public:
  explicit StoredPages(CandleStore& store) : store_(store) {}
  Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) override;
  Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                  int64_t limit) override;
  // Lends the older pages of a walk out of the series it read whole at the newest.
  Result<WalkPage> walkPage(const SeriesName& s, std::optional<int64_t> after,
                            int64_t limit) override;
  // The series read at the walk's newest page, cut to kept; the next walk reads into new room.
  bool handOver(std::span<const Candle> kept, std::vector<Candle>& out) override;
  void pause(std::chrono::milliseconds) override {}

 private:
  Result<WalkPage> servePage(const SeriesName& s, std::optional<int64_t> after, int64_t limit,
                             bool lend);
  std::span<const Candle> cut(int64_t before, int64_t limit) const;
  Result<CandlePage> newestPage(const SeriesName& s, int64_t limit, SeriesMarks& marks);
  Error noCandles(const SeriesName& s) const;
  Result<void> checkProven(const SeriesName& s, const SeriesMarks& marks,
                           std::span<const Candle> page, int64_t hi, int64_t limit,
                           bool newest) const;
  CandleStore& store_;
  // The series of the walk under way, read whole at its newest page.
  struct Cached {
    std::string InstID, Bar;
    int64_t Limit = 0;
    int64_t LastAfter = 0;  // the walk's cursor so far
    SeriesMarks Marks;
  };
  std::optional<Cached> cached_;
  // Its candles, ascending; the room stays for the next series.
  std::vector<Candle> series_;
};

}  // namespace vantrel
