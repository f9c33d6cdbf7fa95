// store/postgres.h: the candle store's PostgreSQL back end over libpq: connecting with the
// password kept out of every message, the schema, page writes in one transaction each, and
// reads of a series ordered by open time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "store/backend.h"

namespace vantrel {

// The schema this program writes; a store with a newer one is refused.
inline constexpr int64_t postgresSchemaVersion = 1;

// True when -store names a PostgreSQL server by libpq's URI syntax, postgresql:// or postgres://.
bool isPostgresURI(std::string_view store);
// A URI, or libpq's keyword form ("host=db dbname=candles"): either goes to libpq as it is.
bool isPostgresStore(std::string_view store);

// uri with the password of the user part and every query value replaced by "***" (every value
// of the keyword form). Masks at least what libpq would take as a password, even for a
// malformed URI.
std::string maskedPostgresURI(std::string_view uri);

// Open times [From, To) in which the store's candles are exactly the exchange's.
struct CoveredRange {
  int64_t From = 0;
  int64_t To = 0;
  friend bool operator==(const CoveredRange&, const CoveredRange&) = default;
};

// What one exchange answer adds to a series (instrument and bar code).
struct StorePage {
  std::string InstID;
  std::string Bar;
  std::span<const Candle> Candles;  // ascending OpenTime; of equal times the first is kept
  bool NewestForming = false;       // the last candle is still forming
  std::optional<CoveredRange> Covers;
  bool HistoryBegins = false;  // nothing older than the first candle exists
};

// A series as the store holds it between two open times.
struct StoredSeries {
  std::vector<Candle> Candles;  // ascending OpenTime
  std::optional<int64_t> FormingOpenTime;
  std::vector<CoveredRange> Coverage;    // ascending, disjoint, not touching
  std::optional<int64_t> HistoryBegins;  // the oldest open time that exists
};

// One entry of the exchange's instrument listing, kept in the exchange's order.
struct ListedInstrument {
  std::string InstID, State, SettleCcy, CtType;
  friend bool operator==(const ListedInstrument&, const ListedInstrument&) = default;
};

struct PostgresConnection;

// One connection to a store. Every error names the store by its masked URI, is one line and
// holds no password. After a lost connection every call fails. Not thread-safe.
// The candle store's engine on the PostgreSQL server uri names (create: and its tables, when
// missing). Errors name the store by its masked URI.
Result<std::unique_ptr<StoreBackend>> openPostgresStore(const std::string& uri, bool create);

class PostgresStore {
 public:
  // Connects (libpq's connect_timeout defaults to 10 s here; the URI may set it), creates the
  // schema when missing and refuses another program's tables or a newer schema.
  static Result<std::unique_ptr<PostgresStore>> open(std::string_view uri);
  ~PostgresStore();
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  const std::string& maskedURI() const { return masked_; }

  // Upserts the page's candles and records its coverage in one transaction. Writers of one
  // series take turns; a forming candle never replaces a final one.
  Result<void> writePage(const StorePage& page);
  // The series' candles with from <= OpenTime < to, and all it knows of its coverage.
  Result<StoredSeries> readSeries(std::string_view instID, std::string_view bar,
                                  int64_t from = INT64_MIN, int64_t to = INT64_MAX);
  // Replaces the saved listing in one transaction.
  Result<void> saveListing(std::span<const ListedInstrument> listing);
  // The last saved listing; none when the store never saved one.
  Result<std::optional<std::vector<ListedInstrument>>> readListing();

  int backendPID() const;  // the server process serving this connection

 private:
  PostgresStore(std::unique_ptr<PostgresConnection> conn, std::string masked);
  std::unique_ptr<PostgresConnection> conn_;
  std::string masked_;
};

}  // namespace vantrel
