// store/backend.h: what the candle store asks of a database engine: rows read and edits
// applied. Everything engine-specific (SQL, types, locking) lives behind this interface; the
// rules of blocks, forming candles and coverage (store/plan.h) and of the walk do not.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"
#include "store/admin.h"
#include "store/blocks.h"
#include "store/funding.h"
#include "store/store.h"

namespace vantrel {

// A row of packed candles (store/blocks.h) as the engine keeps it: what the row says of its first
// and last open time and count (a forming candle's row: its open time twice, and 1), and the bytes.
struct PackedRow {
  int64_t Lo = 0, Hi = 0, Count = 0;
  std::string Bytes;
};

// Open times First to Last, both included.
struct TimeSpan {
  int64_t First = 0, Last = 0;
};

// What the engine read of a series for a change (store/plan.h): its blocks whose open times
// [Lo, Hi] meet the span asked for, by Lo, and its covered ranges, by Lo.
struct SeriesRows {
  std::vector<PackedRow> Blocks;
  std::vector<TimeRange> Coverage;
};

// One change to the rows of a series, as an engine applies it.
namespace edit {
struct BlocksGone {
  std::vector<int64_t> Los;  // ascending
  int64_t Candles = 0;       // the final candles their rows count
};
struct BlocksNew {
  std::vector<Block> Blocks;  // ascending, none there yet
};
struct FormingCleared {
  TimeSpan Span;  // every forming candle opened in it
};
struct FormingGone {
  std::vector<int64_t> Times;  // ascending; a time without a forming candle is no matter
};
struct FormingNew {
  std::vector<Candle> Candles;  // ascending; each replaces one of its open time
};
struct CoverageGone {
  int64_t Lo = 0;
};
struct CoverageNew {
  TimeRange Range;  // replaces a range of the same Lo
};
struct NewestSeen {
  int64_t Time = 0;  // the series' "now" for offline runs
};
struct HistoryBegins {
  int64_t Time = 0;  // no candle opens earlier
};
struct HistoryBeginsDropped {};  // nothing proven about the beginning any more
}  // namespace edit

using RowEdit =
    std::variant<edit::BlocksGone, edit::BlocksNew, edit::FormingCleared, edit::FormingGone,
                 edit::FormingNew, edit::CoverageGone, edit::CoverageNew, edit::NewestSeen,
                 edit::HistoryBegins, edit::HistoryBeginsDropped>;
// The changes to one series, applied in this order.
using SeriesEdit = std::vector<RowEdit>;

// One connection to one store, a file or a server. Not thread-safe; each thread or process
// that works at once opens its own.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // body runs inside one transaction: a write transaction takes the write lock up front, a read
  // one sees one snapshot. A failing body rolls everything back.
  virtual Result<void> write(const std::function<Result<void>()>& body) = 0;
  virtual Result<void> read(const std::function<Result<void>()>& body) = 0;

  virtual Result<std::optional<int64_t>> findSeries(std::string_view inst,
                                                    std::string_view bar) = 0;
  // Inside write: the series' id, made when missing.
  virtual Result<int64_t> addSeries(std::string_view inst, std::string_view bar) = 0;

  // Every series, ordered by instrument and bar.
  virtual Result<std::vector<SeriesInfo>> allSeries() = 0;
  // The exchange origin (such as its base URL) a run fetched the series from; "" when none was
  // recorded, as for every series kept before origins were.
  virtual Result<std::string> origin(int64_t series) = 0;
  virtual Result<void> setOrigin(int64_t series, std::string_view origin) = 0;

  // The open time of the newest candle the last online run was answered (its "now"), which
  // offline runs start from.
  virtual Result<std::optional<int64_t>> newestSeen(int64_t series) = 0;

  // No candle of the series opens before this time (a short history page proved it).
  virtual Result<std::optional<int64_t>> historyBegins(int64_t series) = 0;

  // Appends to out the newest candles opened at or before last, newest first, at most limit;
  // forming ones only when finalOnly is false.
  virtual Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                                     std::vector<StoredCandle>& out) = 0;
  // Appends every candle of the series, final and forming, ascending.
  virtual Result<void> seriesCandles(int64_t series, std::vector<Candle>& out) = 0;
  // Appends the final candles opened in r, ascending.
  virtual Result<void> finalCandles(int64_t series, TimeRange r, std::vector<Candle>& out) = 0;

  // Ordered by Lo, none overlapping.
  virtual Result<std::vector<TimeRange>> coverage(int64_t series) = 0;
  // What a change of the rows in span needs read (none of the blocks when span is empty).
  virtual Result<SeriesRows> seriesRows(int64_t series, TimeSpan span) = 0;
  // Inside write.
  virtual Result<void> apply(int64_t series, const SeriesEdit& e) = 0;

  // The last listing saved, in the exchange's order; nothing when none was saved.
  virtual Result<std::optional<std::vector<Instrument>>> listing() = 0;
  virtual Result<void> replaceListing(const std::vector<Instrument>& insts) = 0;

  // Funding, per instrument (store/funding.h). A version-2 store read as it is keeps none.
  virtual Result<FundingKept> funding(std::string_view inst) = 0;
  // Inside write: the settlements timed in [in.From, in.To] replaced by rates (inside it,
  // ascending), and every span of the instrument by spans.
  virtual Result<void> replaceFunding(std::string_view inst, FundingSpan in,
                                      std::span<const FundingRate> rates,
                                      std::span<const FundingSpan> spans) = 0;
  // The instruments with funding kept, sorted bytewise.
  virtual Result<std::vector<std::string>> fundingInstruments() = 0;

  // What the store's tools (store/admin.h) ask beyond what runs do.

  // How many final candles the series holds and the first and last open time, as the blocks'
  // rows say without reading the blocks.
  virtual Result<FinalExtent> finalExtent(int64_t series) = 0;
  // The series' rows of packed candles as stored, by Lo: its blocks of final candles, or
  // (forming) its forming candles, one a row.
  virtual Result<std::vector<PackedRow>> packedRows(int64_t series, bool forming) = 0;
  // Inside write: the series and everything kept of it.
  virtual Result<void> deleteSeries(int64_t series) = 0;
  // What the engine finds wrong with the store as a database (each a line naming it): damage,
  // and rows that belong to no series. Outside any transaction.
  virtual Result<std::vector<std::string>> engineProblems() = 0;
  // Gives the room of deleted rows back and refreshes the database's query statistics. Outside any
  // transaction.
  virtual Result<void> vacuum() = 0;
  // What the last vacuum left undone that the user should hear of; "" when nothing.
  virtual std::string vacuumNote() const { return {}; }
};

// Opens the SQLite store at path (a file name or file: URI) and checks that it is one of ours of
// a schema version this program knows. writable: makes the file and its schema when missing;
// otherwise the store is opened read-only and must exist. Errors name the store masked.
Result<std::unique_ptr<StoreBackend>> openSQLiteStore(const std::string& path, bool writable,
                                                      const UpgradeWait& wait = {});

// The line an UpgradeWait's note is told, for the store shown (masked).
std::string upgradeWaitNote(const std::string& shown);
// Why an open that gave up waiting for another worker's upgrade failed, after "store <shown>: ".
inline constexpr const char* upgradeWaitStopped =
    "stopped while waiting for another worker's upgrade";

}  // namespace vantrel
