// store/sqlite_backend.cpp: the candle store in an SQLite file, through the C API with prepared
// statements and bound parameters only.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "store/backend.h"
#include "store/names.h"
#include "store/store.h"

namespace vantrel {

namespace {

// "VTRL" in the file header tells our stores from other programs' databases.
constexpr int applicationID = 0x5654524c;
constexpr int schemaVersion = 1;
// A writer waits this long for another process's write transaction, then the run goes on
// without writing to the store. Pages are kept in milliseconds, so only a stuck or foreign
// writer holds the lock this long.
constexpr int busyTimeoutMs = 10'000;
// Candles per INSERT statement when keeping a page: one statement step per row costs more than
// the row itself. A page goes in as a sum of powers of two (300 = 256 + 32 + 8 + 4), each size
// prepared once.
constexpr int insertSizes = 9;      // 1, 2, 4, ... 256 rows
constexpr int valuesPerCandle = 7;  // the series is bound once per statement

// "INSERT OR REPLACE INTO candles ... VALUES (?1, ?2, ...), (?1, ?9, ...)" for rows candles of
// one series; built once from constants, never from data.
std::string insertCandlesSQL(int rows) {
  std::string sql =
      "INSERT OR REPLACE INTO candles (series, open_time, open, high, low, close, volume, "
      "forming) VALUES ";
  int param = 2;
  for (int r = 0; r < rows; ++r) {
    sql += r == 0 ? "(?1" : ",(?1";
    for (int c = 0; c < valuesPerCandle; ++c) sql += ",?" + std::to_string(param++);
    sql += ")";
  }
  return sql;
}

// Price columns carry no declared type on purpose: a REAL column would store whole numbers as
// integers and give back +0 for -0. SQLite keeps NaN as NULL, which reads back as NaN.
// Candles are keyed newest first because history walks keep pages newest first; the queries do
// not depend on the key's direction, so stores keyed either way work alike.
constexpr const char* schemaSQL = R"sql(
CREATE TABLE series (
  id INTEGER PRIMARY KEY,
  inst_id TEXT NOT NULL,
  bar TEXT NOT NULL,
  history_begins INTEGER,
  UNIQUE (inst_id, bar)
);
CREATE TABLE candles (
  series INTEGER NOT NULL,
  open_time INTEGER NOT NULL,
  open, high, low, close, volume,
  forming INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (series, open_time DESC)
) WITHOUT ROWID;
CREATE INDEX candles_forming ON candles (series, open_time) WHERE forming <> 0;
CREATE TABLE coverage (
  series INTEGER NOT NULL,
  lo INTEGER NOT NULL,
  hi INTEGER NOT NULL,
  PRIMARY KEY (series, lo)
) WITHOUT ROWID;
CREATE TABLE listing (
  pos INTEGER PRIMARY KEY,
  inst_id TEXT NOT NULL,
  state TEXT NOT NULL,
  settle_ccy TEXT NOT NULL,
  ct_type TEXT NOT NULL
);
CREATE TABLE listing_saved (one INTEGER PRIMARY KEY CHECK (one = 1), instruments INTEGER NOT NULL);
PRAGMA application_id = 1448366668;
PRAGMA user_version = 1;
)sql";
static_assert(applicationID == 1448366668);
static_assert(schemaVersion == 1);

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets the statement and clears its bindings when the use ends, whatever happened.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* operator->() const { return s_; }
  operator sqlite3_stmt*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

void bindText(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

double columnDouble(sqlite3_stmt* s, int i) {
  // One call into the statement per column; the value's own accessors are cheap.
  sqlite3_value* v = sqlite3_column_value(s, i);
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::numeric_limits<double>::quiet_NaN();
  return sqlite3_value_double(v);
}

std::string columnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string()
                      : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

class SQLiteStore final : public StoreBackend {
 public:
  SQLiteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SQLiteStore() override {
    for (Statement* s : all()) sqlite3_finalize(std::exchange(*s->out(), nullptr));
    sqlite3_close_v2(db_);
  }

  Result<void> prepareAll() {
    // The largest statement within the engine's limit of parameters.
    const int maxParams = sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    for (int k = 0; k < insertSizes; ++k) {
      const int rows = 1 << k;
      if (1 + rows * valuesPerCandle > maxParams) break;
      const std::string text = insertCandlesSQL(rows);
      if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, putCandles_[k].out(),
                             nullptr) != SQLITE_OK) {
        return failure();
      }
      insertKinds_ = k + 1;
    }
    if (insertKinds_ == 0) return errorf("store %s: too few SQL parameters allowed", path_.c_str());
    const std::pair<Statement*, const char*> sql[] = {
        {&begin_, "BEGIN IMMEDIATE"},
        {&beginRead_, "BEGIN DEFERRED"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&findSeries_, "SELECT id FROM series WHERE inst_id = ?1 AND bar = ?2"},
        {&addSeries_, "INSERT OR IGNORE INTO series (inst_id, bar) VALUES (?1, ?2)"},
        {&begins_, "SELECT history_begins FROM series WHERE id = ?1"},
        {&setBegins_, "UPDATE series SET history_begins = ?2 WHERE id = ?1"},
        {&newestAll_,
         "SELECT open_time, open, high, low, close, volume, forming FROM candles "
         "WHERE series = ?1 AND open_time <= ?2 ORDER BY open_time DESC LIMIT ?3"},
        {&newestFinal_,
         "SELECT open_time, open, high, low, close, volume, forming FROM candles "
         "WHERE series = ?1 AND open_time <= ?2 AND forming = 0 ORDER BY open_time DESC LIMIT ?3"},
        {&deleteCandles_,
         "DELETE FROM candles WHERE series = ?1 AND open_time >= ?2 AND open_time < ?3"},
        {&deleteForming_,
         "DELETE FROM candles INDEXED BY candles_forming "
         "WHERE series = ?1 AND open_time < ?2 AND forming <> 0"},
        {&coverage_, "SELECT lo, hi FROM coverage WHERE series = ?1 ORDER BY lo"},
        {&deleteCoverage_, "DELETE FROM coverage WHERE series = ?1 AND lo = ?2"},
        {&putCoverage_, "INSERT OR REPLACE INTO coverage (series, lo, hi) VALUES (?1, ?2, ?3)"},
        {&listingSaved_, "SELECT instruments FROM listing_saved"},
        {&listing_, "SELECT inst_id, state, settle_ccy, ct_type FROM listing ORDER BY pos"},
        {&clearListing_, "DELETE FROM listing"},
        {&putListing_,
         "INSERT INTO listing (pos, inst_id, state, settle_ccy, ct_type) VALUES (?1, ?2, ?3, ?4, "
         "?5)"},
        {&markListing_, "INSERT OR REPLACE INTO listing_saved (one, instruments) VALUES (1, ?1)"},
    };
    for (const auto& [stmt, text] : sql) {
      if (sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, stmt->out(), nullptr) !=
          SQLITE_OK) {
        return failure();
      }
    }
    return {};
  }

  Result<void> write(const std::function<Result<void>()>& body) override {
    return transaction(begin_, body);
  }
  Result<void> read(const std::function<Result<void>()>& body) override {
    return transaction(beginRead_, body);
  }

  Result<std::optional<int64_t>> findSeries(std::string_view inst, std::string_view bar) override {
    Use s(findSeries_.get());
    bindText(s, 1, inst);
    bindText(s, 2, bar);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return std::optional<int64_t>(sqlite3_column_int64(s, 0));
    if (rc == SQLITE_DONE) return std::optional<int64_t>();
    return failure();
  }

  Result<int64_t> addSeries(std::string_view inst, std::string_view bar) override {
    {
      Use s(addSeries_.get());
      bindText(s, 1, inst);
      bindText(s, 2, bar);
      if (sqlite3_step(s) != SQLITE_DONE) return failure();
    }
    Result<std::optional<int64_t>> id = findSeries(inst, bar);
    if (!id) return id.error();
    if (!id.value()) return errorf("store %s: series not added", path_.c_str());
    return *id.value();
  }

  Result<std::optional<int64_t>> historyBegins(int64_t series) override {
    Use s(begins_.get());
    sqlite3_bind_int64(s, 1, series);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(s, 0) == SQLITE_NULL) return std::optional<int64_t>();
      return std::optional<int64_t>(sqlite3_column_int64(s, 0));
    }
    if (rc == SQLITE_DONE) return std::optional<int64_t>();
    return failure();
  }

  Result<void> setHistoryBegins(int64_t series, int64_t t) override {
    Use s(setBegins_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, t);
    return done(s);
  }

  Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                             std::vector<StoredCandle>& out) override {
    Use s(finalOnly ? newestFinal_.get() : newestAll_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, last);
    sqlite3_bind_int64(s, 3, limit);
    // Room up front: growing a large series page by page costs more than reading it.
    constexpr int64_t maxReserve = int64_t{1} << 20;
    out.reserve(out.size() + static_cast<size_t>(std::clamp<int64_t>(limit, 0, maxReserve)));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      StoredCandle& c = out.emplace_back();
      c.C.OpenTime = sqlite3_column_int64(s, 0);
      c.C.Open = columnDouble(s, 1);
      c.C.High = columnDouble(s, 2);
      c.C.Low = columnDouble(s, 3);
      c.C.Close = columnDouble(s, 4);
      c.C.Volume = columnDouble(s, 5);
      c.Forming = sqlite3_column_int64(s, 6) != 0;
    }
    if (rc != SQLITE_DONE) return failure();
    return {};
  }

  Result<void> deleteCandles(int64_t series, TimeRange r) override {
    Use s(deleteCandles_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, r.Lo);
    sqlite3_bind_int64(s, 3, r.Hi);
    return done(s);
  }

  Result<void> deleteFormingBefore(int64_t series, int64_t t) override {
    Use s(deleteForming_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, t);
    return done(s);
  }

  Result<void> putCandles(int64_t series, std::span<const StoredCandle> cs) override {
    for (int k = insertKinds_ - 1; k >= 0 && !cs.empty();) {
      const size_t n = size_t{1} << k;
      if (cs.size() < n) {
        --k;
        continue;
      }
      // Newest first: the key runs newest to oldest, so a walk back through history appends
      // at the right edge of the series, where the b-tree fills its pages whole instead of
      // splitting and moving the pages it already holds. Every parameter is bound again, so
      // the bindings need no clearing.
      sqlite3_stmt* s = putCandles_[k].get();
      sqlite3_bind_int64(s, 1, series);
      for (size_t r = 0; r < n; ++r) {
        const StoredCandle& c = cs[cs.size() - 1 - r];
        const int at = 2 + static_cast<int>(r) * valuesPerCandle;
        sqlite3_bind_int64(s, at, c.C.OpenTime);
        sqlite3_bind_double(s, at + 1, c.C.Open);
        sqlite3_bind_double(s, at + 2, c.C.High);
        sqlite3_bind_double(s, at + 3, c.C.Low);
        sqlite3_bind_double(s, at + 4, c.C.Close);
        sqlite3_bind_double(s, at + 5, c.C.Volume);
        sqlite3_bind_int(s, at + 6, c.Forming ? 1 : 0);
      }
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) return failure();
      cs = cs.first(cs.size() - n);
    }
    return {};
  }

  Result<std::vector<TimeRange>> coverage(int64_t series) override {
    Use s(coverage_.get());
    sqlite3_bind_int64(s, 1, series);
    std::vector<TimeRange> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)});
    }
    if (rc != SQLITE_DONE) return failure();
    return out;
  }

  Result<void> deleteCoverage(int64_t series, int64_t lo) override {
    Use s(deleteCoverage_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, lo);
    return done(s);
  }

  Result<void> putCoverage(int64_t series, TimeRange r) override {
    Use s(putCoverage_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, r.Lo);
    sqlite3_bind_int64(s, 3, r.Hi);
    return done(s);
  }

  Result<std::optional<std::vector<Instrument>>> listing() override {
    using Listing = std::optional<std::vector<Instrument>>;
    {
      Use s(listingSaved_.get());
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return Listing();
      if (rc != SQLITE_ROW) return failure();
    }
    Use s(listing_.get());
    std::vector<Instrument> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.push_back({columnText(s, 0), columnText(s, 1), columnText(s, 2), columnText(s, 3)});
    }
    if (rc != SQLITE_DONE) return failure();
    return Listing(std::move(out));
  }

  Result<void> replaceListing(const std::vector<Instrument>& insts) override {
    {
      Use s(clearListing_.get());
      if (Result<void> r = done(s); !r) return r;
    }
    int64_t pos = 0;
    for (const Instrument& i : insts) {
      Use s(putListing_.get());
      sqlite3_bind_int64(s, 1, pos++);
      bindText(s, 2, i.InstID);
      bindText(s, 3, i.State);
      bindText(s, 4, i.SettleCcy);
      bindText(s, 5, i.CtType);
      if (Result<void> r = done(s); !r) return r;
    }
    Use s(markListing_.get());
    sqlite3_bind_int64(s, 1, pos);
    return done(s);
  }

 private:
  std::vector<Statement*> all() {
    std::vector<Statement*> out = {&begin_,      &beginRead_,      &commit_,        &rollback_,
                                   &findSeries_, &addSeries_,      &begins_,        &setBegins_,
                                   &newestAll_,  &newestFinal_,    &deleteCandles_, &deleteForming_,
                                   &coverage_,   &deleteCoverage_, &putCoverage_,   &listingSaved_,
                                   &listing_,    &clearListing_,   &putListing_,    &markListing_};
    for (Statement& s : putCandles_) out.push_back(&s);
    return out;
  }

  Error failure() const { return errorf("store %s: %s", path_.c_str(), sqlite3_errmsg(db_)); }

  Result<void> done(sqlite3_stmt* s) const {
    if (sqlite3_step(s) != SQLITE_DONE) return failure();
    return {};
  }

  Result<void> transaction(Statement& begin, const std::function<Result<void>()>& body) {
    {
      Use b(begin.get());
      if (sqlite3_step(b) != SQLITE_DONE) return failure();
    }
    Result<void> r = body();
    if (r) {
      Use c(commit_.get());
      if (sqlite3_step(c) == SQLITE_DONE) return {};
      r = failure();
    }
    if (sqlite3_get_autocommit(db_) == 0) {
      Use rb(rollback_.get());
      (void)sqlite3_step(rb);
    }
    return r;
  }

  sqlite3* db_;
  std::string path_;
  Statement putCandles_[insertSizes];  // 2^k rows each
  int insertKinds_ = 0;
  Statement begin_, beginRead_, commit_, rollback_, findSeries_, addSeries_, begins_, setBegins_,
      newestAll_, newestFinal_, deleteCandles_, deleteForming_, coverage_, deleteCoverage_,
      putCoverage_, listingSaved_, listing_, clearListing_, putListing_, markListing_;
};

// One integer from a statement without parameters.
Result<int64_t> pragmaInt(sqlite3* db, const char* sql, const std::string& path) {
  Statement s;
  if (sqlite3_prepare_v2(db, sql, -1, s.out(), nullptr) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_ROW) {
    return errorf("store %s: %s", path.c_str(), sqlite3_errmsg(db));
  }
  return sqlite3_column_int64(s.get(), 0);
}

Result<void> exec(sqlite3* db, const char* sql, const std::string& path) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return errorf("store %s: %s", path.c_str(), sqlite3_errmsg(db));
  }
  return {};
}

// Ours, another program's, or a fresh file (no tables yet).
Result<bool> checkKind(sqlite3* db, const std::string& path) {
  Result<int64_t> app = pragmaInt(db, "PRAGMA application_id", path);
  if (!app) return app.error();
  Result<int64_t> version = pragmaInt(db, "PRAGMA user_version", path);
  if (!version) return version.error();
  Result<int64_t> tables = pragmaInt(db, "SELECT count(*) FROM sqlite_master", path);
  if (!tables) return tables.error();
  if (app.value() == 0 && tables.value() == 0) return false;
  if (app.value() != applicationID) {
    return errorf("store %s: not a vantrel candle store (another program's database)",
                  path.c_str());
  }
  if (version.value() > schemaVersion) {
    return errorf("store %s: schema version %lld is newer than this vantrel's %d", path.c_str(),
                  static_cast<long long>(version.value()), schemaVersion);
  }
  if (version.value() < 1) return errorf("store %s: no schema version", path.c_str());
  return true;
}

using Handle = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

Result<Handle> openHandle(const std::string& name, int flags, const std::string& shown) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Handle db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    return errorf("store %s: %s", shown.c_str(),
                  raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), busyTimeoutMs);
  return db;
}

// What checkKind says, read in one snapshot: another worker may be making the schema meanwhile.
// code: the engine's extended code of a failure.
Result<bool> kindInSnapshot(sqlite3* db, const std::string& shown, int& code) {
  if (Result<void> r = exec(db, "BEGIN DEFERRED", shown); !r) return r.error();
  Result<bool> ours = checkKind(db, shown);
  code = sqlite3_extended_errcode(db);
  (void)exec(db, "COMMIT", shown);
  return ours;
}

// A file: URI that reads file as it is, without locks or side files.
std::string immutableURI(const std::string& file) {
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(file, ec).string();
  std::string uri = "file:";
  for (const char c : ec ? file : abs) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += c;
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      uri += {'%', hex[u >> 4], hex[u & 15]};
    }
  }
  return uri + "?immutable=1";
}

// Opens a store only to read it. A store in WAL mode needs its shared-memory index, which a
// read-only folder cannot take: without a write-ahead log nobody is writing it, so it is read
// as immutable.
Result<Handle> openToRead(const std::string& path, const std::string& file,
                          const std::string& shown, Result<bool>& ours) {
  constexpr int flags =
      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_URI;
  Result<Handle> db = openHandle(path, flags, shown);
  if (!db) return db;
  int code = SQLITE_OK;
  ours = kindInSnapshot(db.value().get(), shown, code);
  std::error_code ec;
  const bool noIndex = code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_DIRECTORY;
  if (ours || !noIndex || std::filesystem::exists(file + "-wal", ec)) {
    return db;
  }
  db = openHandle(immutableURI(file), flags, shown);
  if (db) ours = kindInSnapshot(db.value().get(), shown, code);
  return db;
}

// Settings of a connection that writes, and the schema when the store is new.
Result<void> prepareToWrite(sqlite3* db, const std::string& shown, bool ours) {
  if (sqlite3_db_readonly(db, "main") != 0) {
    return errorf("store %s: cannot be written", shown.c_str());
  }
  // WAL lets readers and one writer work at once; NORMAL syncing keeps every commit whole.
  Result<int64_t> wal = pragmaInt(db, "PRAGMA journal_mode = WAL", shown);
  if (!wal) return wal.error();
  if (Result<void> r = exec(db, "PRAGMA synchronous = NORMAL", shown); !r) return r;
  // Fewer checkpoints: a b-tree page changed by many candle pages is copied back once.
  if (Result<void> r = exec(db, "PRAGMA wal_autocheckpoint = 8000", shown); !r) return r;
  if (ours) return {};
  // Another worker may be making the schema at the same moment: check again under the lock.
  if (Result<void> r = exec(db, "BEGIN IMMEDIATE", shown); !r) return r;
  Result<bool> again = checkKind(db, shown);
  Result<void> made = !again          ? Result<void>(again.error())
                      : again.value() ? Result<void>()
                                      : exec(db, schemaSQL, shown);
  if (!made) {
    (void)exec(db, "ROLLBACK", shown);
    return made;
  }
  return exec(db, "COMMIT", shown);
}

}  // namespace

Result<std::unique_ptr<StoreBackend>> openSQLiteStore(const std::string& path, bool writable) {
  const std::string shown = maskedStoreName(path);
  Result<std::string> file = sqliteStoreFile(path, shown);
  if (!file) return file.error();
  // SQLite would block on a FIFO and take a device for a database that fails to read.
  struct stat st {};
  if (::stat(file.value().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return errorf("store %s: not a regular file", shown.c_str());
  }
  Result<bool> ours = false;
  Result<Handle> db = Handle(nullptr, &sqlite3_close_v2);
  if (writable) {
    db = openHandle(path,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                        SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_URI,
                    shown);
    int code = SQLITE_OK;
    if (db) ours = kindInSnapshot(db.value().get(), shown, code);
  } else {
    db = openToRead(path, file.value(), shown, ours);
  }
  if (!db) return db.error();
  if (!ours) return ours.error();
  if (writable) {
    if (Result<void> r = prepareToWrite(db.value().get(), shown, ours.value()); !r) {
      return r.error();
    }
  } else if (!ours.value()) {
    return errorf("store %s: no candle store in this file", shown.c_str());
  }
  // Reads straight from the mapped file, without copying pages into the cache.
  if (Result<void> r = exec(db.value().get(), "PRAGMA mmap_size = 1073741824", shown); !r) {
    return r.error();
  }
  auto store = std::make_unique<SQLiteStore>(db.value().release(), shown);
  if (Result<void> r = store->prepareAll(); !r) return r.error();
  return std::unique_ptr<StoreBackend>(std::move(store));
}

}  // namespace vantrel
