// store/admin.h: the candle store seen whole, for its tools, alike on both engines: its series
// listed, read, checked against the store's promise (a covered range holds exactly the
// exchange's final candles), pruned so that the promise still holds, copied and vacuumed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "store/funding.h"
#include "store/store.h"

namespace vantrel {

class StoreBackend;  // store/backend.h

// A series as the store lists it.
struct SeriesInfo {
  int64_t ID = 0;
  std::string InstID, Bar;
  std::optional<int64_t> HistoryBegins;
  std::string Origin;  // "" when not recorded
  std::optional<int64_t> NewestSeen;
};

// The final candles of a series as its rows of blocks count them. Count 0: none, and the times
// mean nothing.
struct FinalExtent {
  int64_t Count = 0;
  int64_t First = 0, Last = 0;
};

// A series as a listing shows it.
struct SeriesSummary {
  SeriesInfo Info;
  FinalExtent Finals;
  std::vector<TimeRange> Coverage;
  // What no range covers from the first final candle's open time to just after the last one's.
  std::vector<TimeRange> Holes;
  std::optional<int64_t> Forming;  // the newest forming candle's open time
};

// Something check found wrong. InstID and Bar name the series, both empty for the store as a
// whole; At, when given, the open times concerned.
struct StoreProblem {
  std::string InstID, Bar;
  std::string What;
  std::optional<TimeRange> At;
};

struct CheckReport {
  std::vector<StoreProblem> Problems;
  // Stretches inside covered ranges without a candle, before the newest candle the exchange
  // answered: the range proves them the exchange's own holes, so they are no fault of the store.
  std::vector<StoreProblem> Holes;
  int64_t Series = 0, Candles = 0, Ranges = 0;  // what was read
  int64_t FundingInstruments = 0, Settlements = 0;
};

// Which series a prune touches (every one unless InstID or Bar narrows it) and what it takes:
// the final candles opened before Before, or without Before the whole series.
struct PruneSpec {
  std::optional<std::string> InstID, Bar;
  std::optional<int64_t> Before;
};

struct PruneReport {
  int64_t Series = 0;      // series that lost candles or went whole
  int64_t Candles = 0;     // final candles deleted
  int64_t SeriesGone = 0;  // series deleted whole, none of their candles left
  // Instruments whose funding lost settlements or spans, and the settlements deleted.
  int64_t FundingInstruments = 0, Settlements = 0;
};

struct CopyReport {
  int64_t Series = 0, Candles = 0;  // final and forming candles
  bool Listing = false;
  int64_t FundingInstruments = 0, Settlements = 0;
};

// An instrument's funding as a listing shows it.
struct FundingSummary {
  std::string InstID;
  std::vector<FundingSpan> Spans;
  int64_t Settlements = 0;
};

// One connection: not thread-safe.
class AdminStore {
 public:
  // where: as a run's -store names it, an SQLite path or a PostgreSQL URI. create: a store is
  // made when missing; otherwise it must exist. writes: it will be changed (an SQLite store is
  // otherwise opened read-only). Errors are a run's own for the same store.
  static Result<std::unique_ptr<AdminStore>> open(const std::string& where, bool create,
                                                  bool writes = false);
  AdminStore(std::unique_ptr<StoreBackend> db, std::string name);
  ~AdminStore();

  const std::string& name() const { return name_; }  // a URI with its password masked

  // Every series, ordered by instrument and bar.
  Result<std::vector<SeriesSummary>> list();
  // The final candles of a series opened in r, ascending; an error when there is no such series.
  Result<std::vector<Candle>> finalCandles(std::string_view inst, std::string_view bar,
                                           TimeRange r);
  // Every instrument with funding kept, ordered by instrument.
  Result<std::vector<FundingSummary>> listFunding();
  // The settlements of an instrument timed in r, ascending; an error when none are kept.
  Result<std::vector<FundingRate>> fundingRates(std::string_view inst, TimeRange r);
  Result<CheckReport> check();
  // In one transaction. A covered range is cut where candles go, and a proven beginning of the
  // history is dropped with the candles after it; a series left without candles goes whole.
  // Funding, which has no bar, goes the same way when no bar narrows the prune.
  Result<PruneReport> prune(const PruneSpec& spec);
  // Everything into to in one transaction: series with their candles, coverage, beginnings,
  // origins and newest candles seen, funding, and the listing. to must hold neither a series nor a
  // listing: two stores' promises do not merge.
  Result<CopyReport> copyTo(AdminStore& to);
  // What the vacuum left undone ("" when nothing): an SQLite store that another connection
  // has open keeps its smaller pages.
  Result<std::string> vacuum();

 private:
  std::unique_ptr<StoreBackend> db_;
  std::string name_;
};

}  // namespace vantrel
