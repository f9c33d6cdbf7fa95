// store/backend.h: what the candle store asks of a database engine. Everything engine-specific
// (SQL, types, locking) lives behind this interface; the rules of coverage and of the walk do
// not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "exchange/exchange.h"

namespace vantrel {

struct StoredCandle {
  Candle C;
  bool Forming = false;  // the exchange said it may still change
};

// Open times [Lo, Hi) in which the store holds exactly the exchange's final candles.
struct TimeRange {
  int64_t Lo = 0;
  int64_t Hi = 0;
};

// One connection to one store file. Not thread-safe; each worker process opens its own.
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

  // No candle of the series opens before this time (a short history page proved it).
  virtual Result<std::optional<int64_t>> historyBegins(int64_t series) = 0;
  virtual Result<void> setHistoryBegins(int64_t series, int64_t t) = 0;

  // Appends to out the newest candles opened at or before last, newest first, at most limit;
  // forming ones only when finalOnly is false.
  virtual Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                                     std::vector<StoredCandle>& out) = 0;
  virtual Result<void> deleteCandles(int64_t series, TimeRange r) = 0;
  virtual Result<void> deleteFormingBefore(int64_t series, int64_t t) = 0;
  // Replaces candles with the same open time. cs: ascending, open times distinct.
  virtual Result<void> putCandles(int64_t series, std::span<const StoredCandle> cs) = 0;

  // Ordered by Lo, none overlapping.
  virtual Result<std::vector<TimeRange>> coverage(int64_t series) = 0;
  virtual Result<void> deleteCoverage(int64_t series, int64_t lo) = 0;
  virtual Result<void> putCoverage(int64_t series, TimeRange r) = 0;

  // The last listing saved, in the exchange's order; nothing when none was saved.
  virtual Result<std::optional<std::vector<Instrument>>> listing() = 0;
  virtual Result<void> replaceListing(const std::vector<Instrument>& insts) = 0;
};

// Opens the SQLite store at path (a file name or file: URI) and checks that it is one of ours of
// a schema version this program knows. writable: makes the file and its schema when missing;
// otherwise the store is opened read-only and must exist. Errors name the store masked.
Result<std::unique_ptr<StoreBackend>> openSQLiteStore(const std::string& path, bool writable);

}  // namespace vantrel
