// store/sqlite_backend.cpp: the candle store in an SQLite file, through the C API with prepared
// statements and bound parameters only.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "store/backend.h"
#include "store/blocks.h"
#include "store/engine_sql.h"
#include "store/names.h"
#include "store/plan.h"
#include "store/sqlite_funding.h"
#include "store/store.h"

namespace vantrel {

namespace {

// "VTRL" in the file header tells our stores from other programs' databases.
constexpr int applicationID = 0x5654524c;
constexpr int schemaVersion = 3;
// A writer waits this long for another process's write transaction, then the run goes on
// without writing to the store. Pages are kept in milliseconds, so only a stuck or foreign
// writer holds the lock this long.
constexpr int busyTimeoutMs = 10'000;
// SQLite's largest page: a block of candles then sits on one page with its row, read with one
// system call and no copy between overflow pages.
constexpr int64_t storePageSize = 65'536;

// Final candles are kept in packed blocks (store/blocks.h), the forming ones one a row in the
// same format, so that every value comes back bit for bit. Blocks of a series never overlap.
constexpr const char* candleTablesSQL = R"sql(
CREATE TABLE blocks (
  series INTEGER NOT NULL,
  lo INTEGER NOT NULL,
  hi INTEGER NOT NULL,
  n INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (series, lo)
);
CREATE TABLE forming (
  series INTEGER NOT NULL,
  open_time INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (series, open_time)
) WITHOUT ROWID;
)sql";

constexpr const char* schemaSQL = R"sql(
CREATE TABLE series (
  id INTEGER PRIMARY KEY,
  inst_id TEXT NOT NULL,
  bar TEXT NOT NULL,
  history_begins INTEGER,
  origin TEXT,
  newest_seen INTEGER,
  UNIQUE (inst_id, bar)
);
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
)sql";
static_assert(applicationID == 1448366668);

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

// The block a statement's column holds; nothing when it is damaged.
std::optional<PackedBlock> columnBlock(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
  return PackedBlock::parse({p, p == nullptr ? 0 : n});
}

void bindBlob(sqlite3_stmt* s, int i, const std::string& b) {
  sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
}

// Inserts blocks of series with put (its parameters: series, lo, hi, n, data). False on a
// failed step.
bool insertBlocks(sqlite3_stmt* put, int64_t series, std::span<const Block> blocks) {
  for (const Block& b : blocks) {
    Use s(put);
    for (const auto& [at, v] : {std::pair{1, series}, {2, b.Lo}, {3, b.Hi}, {4, b.Count}}) {
      sqlite3_bind_int64(s, at, v);
    }
    bindBlob(s, 5, b.Bytes);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
  }
  return true;
}

// Inserts a forming candle of series with put (its parameters: series, open time, data).
bool insertForming(sqlite3_stmt* put, int64_t series, const Candle& c) {
  Use s(put);
  sqlite3_bind_int64(s, 1, series);
  sqlite3_bind_int64(s, 2, c.OpenTime);
  const std::string block = packBlock({&c, 1});
  bindBlob(s, 3, block);
  return sqlite3_step(s) == SQLITE_DONE;
}

class SQLiteStore final : public StoreBackend {
 public:
  // funding: the store has the funding tables (a version-2 store read as it is has not).
  SQLiteStore(sqlite3* db, std::string path, bool funding)
      : db_(db), path_(std::move(path)), funding_(funding) {}
  ~SQLiteStore() override {
    for (const auto& [stmt, text] : statements()) {
      sqlite3_finalize(std::exchange(*stmt->out(), nullptr));
    }
    sqlite3_close_v2(db_);
  }

  Result<void> prepareAll() {
    for (const auto& [stmt, text] : statements()) {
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

  Result<std::vector<SeriesInfo>> allSeries() override {
    Use s(allSeries_.get());
    std::vector<SeriesInfo> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      SeriesInfo& i = out.emplace_back();
      i.ID = sqlite3_column_int64(s, 0);
      i.InstID = columnText(s, 1);
      i.Bar = columnText(s, 2);
      if (sqlite3_column_type(s, 3) != SQLITE_NULL) i.HistoryBegins = sqlite3_column_int64(s, 3);
      i.Origin = columnText(s, 4);
      if (sqlite3_column_type(s, 5) != SQLITE_NULL) i.NewestSeen = sqlite3_column_int64(s, 5);
    }
    if (rc != SQLITE_DONE) return failure();
    return out;
  }

  Result<std::string> origin(int64_t series) override {
    Use s(origin_.get());
    sqlite3_bind_int64(s, 1, series);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return columnText(s, 0);
    if (rc == SQLITE_DONE) return std::string();
    return failure();
  }

  Result<void> setOrigin(int64_t series, std::string_view origin) override {
    Use s(setOrigin_.get());
    sqlite3_bind_int64(s, 1, series);
    bindText(s, 2, origin);
    return done(s);
  }

  Result<std::optional<int64_t>> newestSeen(int64_t series) override {
    return optionalTime(newestSeen_, series);
  }

  Result<std::optional<int64_t>> historyBegins(int64_t series) override {
    return optionalTime(begins_, series);
  }

  // The one nullable time column a statement selects of a series.
  Result<std::optional<int64_t>> optionalTime(Statement& st, int64_t series) {
    Use s(st.get());
    sqlite3_bind_int64(s, 1, series);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(s, 0) == SQLITE_NULL) return std::optional<int64_t>();
      return std::optional<int64_t>(sqlite3_column_int64(s, 0));
    }
    if (rc == SQLITE_DONE) return std::optional<int64_t>();
    return failure();
  }

  Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                             std::vector<StoredCandle>& out) override {
    std::vector<Candle> forming;  // newest first
    if (!finalOnly) {
      Use f(formingNewest_.get());
      sqlite3_bind_int64(f, 1, series);
      sqlite3_bind_int64(f, 2, last);
      if (Result<void> r = blocksOf(f, INT64_MIN, last, forming); !r) return r;
    }
    const auto want = static_cast<size_t>(std::max<int64_t>(limit, 0));
    NewestCandles taken(out, last, want);
    if (Result<void> r = reserveFor(series, last, want, taken); !r) return r;
    Use s(blocksNewest_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, last);
    int rc = SQLITE_ROW;
    while (!taken.full() && (rc = sqlite3_step(s)) == SQLITE_ROW) {
      const std::optional<PackedBlock> b = columnBlock(s, 0);
      if (!b) return damaged();
      taken.take(*b);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failure();
    taken.finish(forming);
    return {};
  }

  Result<void> seriesCandles(int64_t series, std::vector<Candle>& out) override {
    std::vector<Candle> forming;  // newest first
    {
      Use f(formingNewest_.get());
      sqlite3_bind_int64(f, 1, series);
      sqlite3_bind_int64(f, 2, INT64_MAX);
      if (Result<void> r = blocksOf(f, INT64_MIN, INT64_MAX, forming); !r) return r;
    }
    const size_t start = out.size();
    Use s(blocksAll_.get());
    sqlite3_bind_int64(s, 1, series);
    if (Result<void> r = blocksOf(s, INT64_MIN, INT64_MAX, out); !r) return r;
    std::reverse(forming.begin(), forming.end());
    mergeForming(out, start, forming);
    return {};
  }

  Result<void> finalCandles(int64_t series, TimeRange r, std::vector<Candle>& out) override {
    if (r.Lo >= r.Hi) return {};
    Use s(blocksOverlapping_.get());
    bindRange(s, series, r.Lo, r.Hi - 1);
    return blocksOf(s, r.Lo, r.Hi - 1, out, 3);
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

  Result<SeriesRows> seriesRows(int64_t series, TimeSpan span) override {
    SeriesRows out;
    if (span.First <= span.Last) {
      Use s(blocksOverlapping_.get());
      bindRange(s, series, span.First, span.Last);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 3));
        out.Blocks.push_back(
            {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
             std::string(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(s, 3)))});
      }
      if (rc != SQLITE_DONE) return failure();
    }
    Result<std::vector<TimeRange>> ranges = coverage(series);
    if (!ranges) return ranges.error();
    out.Coverage = std::move(ranges).value();
    return out;
  }

  Result<void> apply(int64_t series, const SeriesEdit& e) override {
    for (const RowEdit& c : e) {
      Result<void> r = std::visit([&](const auto& x) { return applyOne(series, x); }, c);
      if (!r) return r;
    }
    return {};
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

  Result<FundingKept> funding(std::string_view inst) override {
    if (!funding_) return FundingKept{};
    return sqliteFunding(db_, path_, inst);
  }

  Result<void> replaceFunding(std::string_view inst, FundingSpan in,
                              std::span<const FundingRate> rates,
                              std::span<const FundingSpan> spans) override {
    if (!funding_) return errorf("store %s: schema version 2 keeps no funding", path_.c_str());
    return sqliteReplaceFunding(db_, path_, inst, in, rates, spans);
  }

  Result<std::vector<std::string>> fundingInstruments() override {
    if (!funding_) return std::vector<std::string>();
    return sqliteFundingInstruments(db_, path_);
  }

  Result<FinalExtent> finalExtent(int64_t series) override {
    FinalExtent e;
    Result<void> r = once(
        "SELECT coalesce(sum(n), 0), min(lo), max(hi) FROM blocks WHERE series = ?1", series,
        [&](sqlite3_stmt* s) {
          e = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)};
        });
    if (!r) return r.error();
    return e;
  }

  Result<std::vector<PackedRow>> packedRows(int64_t series, bool forming) override {
    std::vector<PackedRow> out;
    Result<void> r =
        once(forming ? "SELECT open_time, open_time, 1, data FROM forming WHERE series = ?1 "
                       "ORDER BY open_time"
                     : "SELECT lo, hi, n, data FROM blocks WHERE series = ?1 ORDER BY lo",
             series, [&](sqlite3_stmt* s) {
               const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 3));
               out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                              sqlite3_column_int64(s, 2),
                              std::string(p == nullptr ? "" : p,
                                          static_cast<size_t>(sqlite3_column_bytes(s, 3)))});
             });
    if (!r) return r.error();
    return out;
  }

  Result<void> deleteSeries(int64_t series) override {
    for (const char* sql :
         {"DELETE FROM blocks WHERE series = ?1", "DELETE FROM forming WHERE series = ?1",
          "DELETE FROM coverage WHERE series = ?1", "DELETE FROM series WHERE id = ?1"}) {
      if (Result<void> r = once(sql, series, {}); !r) return r;
    }
    return {};
  }

  Result<std::vector<std::string>> engineProblems() override {
    std::vector<std::string> out;
    Result<void> r = once("PRAGMA integrity_check", std::nullopt, [&](sqlite3_stmt* s) {
      if (std::string line = columnText(s, 0); line != "ok") out.push_back("SQLite: " + line);
    });
    if (!r) return r.error();
    r = once(orphanRowsSQL, std::nullopt, [&](sqlite3_stmt* s) {
      if (const int64_t n = sqlite3_column_int64(s, 1); n > 0) {
        out.push_back("rows of no series: " + std::to_string(n) + " in " + columnText(s, 0));
      }
    });
    if (!r) return r.error();
    return out;
  }

  Result<void> vacuum() override {
    vacuumNote_.clear();
    // A store made with smaller pages takes the store's page size on the way, which only a
    // file outside write-ahead logging can; when another connection keeps the log open, the
    // pages stay as they are.
    int64_t size = 0;
    if (Result<void> r = once("PRAGMA page_size", std::nullopt,
                              [&](sqlite3_stmt* s) { size = sqlite3_column_int64(s, 0); });
        !r) {
      return r;
    }
    if (size != storePageSize) {
      std::string mode;
      const Result<void> left = once("PRAGMA journal_mode = DELETE", std::nullopt,
                                     [&](sqlite3_stmt* s) { mode = columnText(s, 0); });
      if (left && mode == "delete") {
        const std::string setSize = "PRAGMA page_size = " + std::to_string(storePageSize);
        for (const char* sql : {setSize.c_str(), "VACUUM", "PRAGMA journal_mode = WAL"}) {
          if (Result<void> r = once(sql, std::nullopt, {}); !r) return r;
        }
        return {};
      }
      vacuumNote_ = "its pages stay at " + std::to_string(size) + " bytes (not " +
                    std::to_string(storePageSize) +
                    "): another connection has it open; vacuum it again when none has";
    }
    // The file shrinks once the rewritten pages are copied back from the log.
    for (const char* sql : {"VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      if (Result<void> r = once(sql, std::nullopt, {}); !r) return r;
    }
    return {};
  }

  std::string vacuumNote() const override { return vacuumNote_; }

 private:
  Result<void> applyOne(int64_t series, const edit::BlocksGone& g) {
    for (const int64_t lo : g.Los) {
      if (Result<void> r = bound(deleteBlock_, series, {lo}); !r) return r;
    }
    return {};
  }
  Result<void> applyOne(int64_t series, const edit::BlocksNew& n) {
    if (!insertBlocks(putBlock_.get(), series, n.Blocks)) return failure();
    return {};
  }
  Result<void> applyOne(int64_t series, const edit::FormingCleared& f) {
    return deleteForming(series, f.Span.First, f.Span.Last);
  }
  // Only the forming candles there are deleted, which are few.
  Result<void> applyOne(int64_t series, const edit::FormingGone& g) {
    std::vector<int64_t> gone;
    if (g.Times.empty()) return {};
    {
      Use s(formingIn_.get());
      bindRange(s, series, g.Times.front(), g.Times.back());
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const int64_t t = sqlite3_column_int64(s, 0);
        if (std::binary_search(g.Times.begin(), g.Times.end(), t)) gone.push_back(t);
      }
      if (rc != SQLITE_DONE) return failure();
    }
    for (const int64_t t : gone) {
      if (Result<void> r = deleteForming(series, t, t); !r) return r;
    }
    return {};
  }
  Result<void> applyOne(int64_t series, const edit::FormingNew& n) {
    for (const Candle& c : n.Candles) {
      if (!insertForming(formingPut_.get(), series, c)) return failure();
    }
    return {};
  }
  Result<void> applyOne(int64_t series, const edit::CoverageGone& g) {
    return bound(deleteCoverage_, series, {g.Lo});
  }
  Result<void> applyOne(int64_t series, const edit::CoverageNew& n) {
    return bound(putCoverage_, series, {n.Range.Lo, n.Range.Hi});
  }
  Result<void> applyOne(int64_t series, const edit::NewestSeen& n) {
    return bound(setNewestSeen_, series, {n.Time});
  }
  Result<void> applyOne(int64_t series, const edit::HistoryBegins& b) {
    return bound(setBegins_, series, {b.Time});
  }
  Result<void> applyOne(int64_t series, const edit::HistoryBeginsDropped&) {
    return once("UPDATE series SET history_begins = NULL WHERE id = ?1", series, {});
  }

  // Runs sql, prepared for this one use, with series as ?1 when given; row takes each row.
  Result<void> once(const char* sql, std::optional<int64_t> series,
                    const std::function<void(sqlite3_stmt*)>& row) {
    Statement s;
    if (sqlite3_prepare_v2(db_, sql, -1, s.out(), nullptr) != SQLITE_OK) return failure();
    if (series) sqlite3_bind_int64(s.get(), 1, *series);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      if (row) row(s.get());
    }
    if (rc != SQLITE_DONE) return failure();
    return {};
  }

  std::vector<std::pair<Statement*, const char*>> statements() {
    return {
        {&begin_, "BEGIN IMMEDIATE"},
        {&beginRead_, "BEGIN DEFERRED"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&findSeries_, "SELECT id FROM series WHERE inst_id = ?1 AND bar = ?2"},
        {&addSeries_, "INSERT OR IGNORE INTO series (inst_id, bar) VALUES (?1, ?2)"},
        {&allSeries_,
         "SELECT id, inst_id, bar, history_begins, origin, newest_seen FROM series ORDER BY "
         "inst_id, "
         "bar"},
        {&origin_, "SELECT origin FROM series WHERE id = ?1"},
        {&setOrigin_, "UPDATE series SET origin = ?2 WHERE id = ?1"},
        {&newestSeen_, "SELECT newest_seen FROM series WHERE id = ?1"},
        {&setNewestSeen_, "UPDATE series SET newest_seen = ?2 WHERE id = ?1"},
        {&begins_, "SELECT history_begins FROM series WHERE id = ?1"},
        {&setBegins_, "UPDATE series SET history_begins = ?2 WHERE id = ?1"},
        {&blocksNewest_, "SELECT data FROM blocks WHERE series = ?1 AND lo <= ?2 ORDER BY lo DESC"},
        {&blocksAll_, "SELECT data FROM blocks WHERE series = ?1 ORDER BY lo"},
        {&blocksCount_, "SELECT coalesce(sum(n), 0) FROM blocks WHERE series = ?1 AND lo <= ?2"},
        // Blocks never overlap: of those opening at or before ?2 only the last can reach it.
        {&blocksOverlapping_,
         "SELECT lo, hi, n, data FROM blocks WHERE series = ?1 AND lo <= ?3 AND hi >= ?2 AND lo >= "
         "coalesce((SELECT max(lo) FROM blocks WHERE series = ?1 AND lo <= ?2), ?2) ORDER BY lo"},
        {&deleteBlock_, "DELETE FROM blocks WHERE series = ?1 AND lo = ?2"},
        {&putBlock_, "INSERT INTO blocks (series, lo, hi, n, data) VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&formingNewest_,
         "SELECT data FROM forming WHERE series = ?1 AND open_time <= ?2 ORDER BY open_time DESC"},
        {&formingIn_,
         "SELECT open_time FROM forming WHERE series = ?1 AND open_time BETWEEN ?2 AND ?3"},
        {&deleteForming_, "DELETE FROM forming WHERE series = ?1 AND open_time BETWEEN ?2 AND ?3"},
        {&formingPut_,
         "INSERT OR REPLACE INTO forming (series, open_time, data) VALUES (?1, ?2, ?3)"},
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
  }

  Error failure() const { return errorf("store %s: %s", path_.c_str(), sqlite3_errmsg(db_)); }
  Error damaged() const { return errorf("store %s: %s", path_.c_str(), damagedBlock); }

  // Runs a prepared statement that changes rows, with series as ?1 and values after it.
  Result<void> bound(Statement& st, int64_t series, std::initializer_list<int64_t> values) {
    Use s(st.get());
    sqlite3_bind_int64(s, 1, series);
    int at = 2;
    for (const int64_t v : values) sqlite3_bind_int64(s, at++, v);
    return done(s);
  }

  Result<void> done(sqlite3_stmt* s) const {
    if (sqlite3_step(s) != SQLITE_DONE) return failure();
    return {};
  }

  static void bindRange(sqlite3_stmt* s, int64_t series, int64_t first, int64_t last) {
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, first);
    sqlite3_bind_int64(s, 3, last);
  }

  // Room for the candles a read will take, counted rather than guessed: a fresh allocation of
  // more than the allocator keeps for reuse costs a page fault every 4 KiB on each read.
  Result<void> reserveFor(int64_t series, int64_t last, size_t want, NewestCandles& taken) {
    constexpr size_t small = 4096;
    if (want <= small) {
      taken.reserve(want);
      return {};
    }
    Use s(blocksCount_.get());
    sqlite3_bind_int64(s, 1, series);
    sqlite3_bind_int64(s, 2, last);
    if (sqlite3_step(s) != SQLITE_ROW) return failure();
    taken.reserve(static_cast<size_t>(std::max<int64_t>(sqlite3_column_int64(s, 0), 0)));
    return {};
  }

  // Appends the candles opened in [first, last] of the blocks s yields in column col, ascending.
  Result<void> blocksOf(sqlite3_stmt* s, int64_t first, int64_t last, std::vector<Candle>& out,
                        int col = 0) const {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const std::optional<PackedBlock> b = columnBlock(s, col);
      if (!b) return damaged();
      const size_t from = first == INT64_MIN ? 0 : b->upperBound(first - 1);
      b->append(from, std::max(from, b->upperBound(last)), out);
    }
    if (rc != SQLITE_DONE) return failure();
    return {};
  }

  Result<void> deleteForming(int64_t series, int64_t first, int64_t last) {
    Use s(deleteForming_.get());
    bindRange(s, series, first, last);
    return done(s);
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
  bool funding_;
  std::string vacuumNote_;
  Statement begin_, beginRead_, commit_, rollback_, findSeries_, addSeries_, allSeries_, origin_,
      setOrigin_, newestSeen_, setNewestSeen_, begins_, setBegins_, blocksNewest_, blocksAll_,
      blocksCount_, blocksOverlapping_, deleteBlock_, putBlock_, formingNewest_, formingIn_,
      deleteForming_, formingPut_, coverage_, deleteCoverage_, putCoverage_, listingSaved_,
      listing_, clearListing_, putListing_, markListing_;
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

// The schema version of one of our stores; 0 for a fresh file (no tables yet).
Result<int64_t> checkKind(sqlite3* db, const std::string& path) {
  Result<int64_t> app = pragmaInt(db, "PRAGMA application_id", path);
  if (!app) return app.error();
  Result<int64_t> version = pragmaInt(db, "PRAGMA user_version", path);
  if (!version) return version.error();
  Result<int64_t> tables = pragmaInt(db, "SELECT count(*) FROM sqlite_master", path);
  if (!tables) return tables.error();
  if (app.value() == 0 && tables.value() == 0) return 0;
  if (app.value() != applicationID) {
    return errorf("store %s: not a vantrel candle store (another program's database)",
                  path.c_str());
  }
  if (version.value() > schemaVersion) {
    return errorf("store %s: schema version %lld is newer than this vantrel's %d", path.c_str(),
                  static_cast<long long>(version.value()), schemaVersion);
  }
  if (version.value() < 1) return errorf("store %s: no schema version", path.c_str());
  return version.value();
}

Result<void> prepare(sqlite3* db, Statement& s, const char* sql, const std::string& path) {
  if (sqlite3_prepare_v2(db, sql, -1, s.out(), nullptr) != SQLITE_OK) {
    return errorf("store %s: %s", path.c_str(), sqlite3_errmsg(db));
  }
  return {};
}

// Version 1 kept a row a candle in the table candles, newest first. Its final candles move into
// blocks and its forming ones into forming, as version 1 read them back (NaN was kept as NULL).
Result<void> upgradeFromVersion1(sqlite3* db, const std::string& path) {
  for (const char* sql : {"ALTER TABLE series ADD COLUMN origin TEXT",
                          "ALTER TABLE series ADD COLUMN newest_seen INTEGER", candleTablesSQL}) {
    if (Result<void> r = exec(db, sql, path); !r) return r;
  }
  Statement rows, putBlock, putForming;
  for (const auto& [stmt, sql] : std::initializer_list<std::pair<Statement*, const char*>>{
           {&rows,
            "SELECT series, open_time, open, high, low, close, volume, forming FROM candles "
            "ORDER BY series, open_time DESC"},
           {&putBlock, "INSERT INTO blocks (series, lo, hi, n, data) VALUES (?1, ?2, ?3, ?4, ?5)"},
           {&putForming, "INSERT INTO forming (series, open_time, data) VALUES (?1, ?2, ?3)"}}) {
    if (Result<void> r = prepare(db, *stmt, sql, path); !r) return r;
  }
  const auto failed = [&] { return errorf("store %s: %s", path.c_str(), sqlite3_errmsg(db)); };
  std::vector<StoredCandle> candles;  // of one series, newest first
  int64_t series = 0;
  const auto flush = [&]() -> Result<void> {
    std::reverse(candles.begin(), candles.end());
    const SeriesEdit e = wholeSeries(candles);
    candles.clear();
    // Forming candles first, newest first, as version 1 reads them, then the blocks.
    for (auto c = e.rbegin(); c != e.rend(); ++c) {
      if (const auto* f = std::get_if<edit::FormingNew>(&*c)) {
        for (auto k = f->Candles.rbegin(); k != f->Candles.rend(); ++k) {
          if (!insertForming(putForming.get(), series, *k)) return failed();
        }
      }
    }
    for (const RowEdit& c : e) {
      const auto* b = std::get_if<edit::BlocksNew>(&c);
      if (b && !insertBlocks(putBlock.get(), series, b->Blocks)) return failed();
    }
    return {};
  };
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    sqlite3_stmt* r = rows.get();
    if (sqlite3_column_int64(r, 0) != series) {
      if (Result<void> f = flush(); !f) return f;
      series = sqlite3_column_int64(r, 0);
    }
    candles.push_back({{sqlite3_column_int64(r, 1), columnDouble(r, 2), columnDouble(r, 3),
                        columnDouble(r, 4), columnDouble(r, 5), columnDouble(r, 6)},
                       sqlite3_column_int64(r, 7) != 0});
  }
  if (rc != SQLITE_DONE) return failed();
  if (Result<void> f = flush(); !f) return f;
  return exec(db, "DROP TABLE candles; PRAGMA user_version = 2;", path);
}

// The write lock, to upgrade an older store. Whoever holds it is upgrading the store too (its
// pages take milliseconds, an upgrade minutes), which the busy timeout would give up on: the
// lock is asked for in short tries until it comes or the wait is stopped.
Result<void> beginUpgrade(sqlite3* db, const std::string& path, const UpgradeWait& wait) {
  constexpr int tryMs = 100;
  sqlite3_busy_timeout(db, tryMs);
  Result<void> begun;
  for (bool told = false;; told = true) {
    begun = exec(db, "BEGIN IMMEDIATE", path);
    if (begun || (sqlite3_extended_errcode(db) & 0xff) != SQLITE_BUSY) break;
    if (wait.stopped && wait.stopped()) {
      begun = errorf("store %s: %s", path.c_str(), upgradeWaitStopped);
      break;
    }
    if (!told && wait.note) wait.note(upgradeWaitNote(path));
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
  return begun;
}

// Makes the schema in a fresh file or upgrades an older one (version, as read before), in one
// transaction. Another worker may be at it at the same moment: the version is read again under
// the write lock.
Result<void> makeOrUpgrade(sqlite3* db, const std::string& path, int64_t version,
                           const UpgradeWait& wait) {
  if (sqlite3_db_readonly(db, "main") != 0) {
    return errorf("store %s: schema version 1 is upgraded on the first run that may write to it",
                  path.c_str());
  }
  Result<void> begun =
      version == 0 ? exec(db, "BEGIN IMMEDIATE", path) : beginUpgrade(db, path, wait);
  if (!begun) return begun;
  const Result<int64_t> now = checkKind(db, path);
  Result<void> made = !now               ? Result<void>(now.error())
                      : now.value() == 0 ? exec(db, schemaSQL, path)
                      : now.value() == 1 ? upgradeFromVersion1(db, path)
                                         : Result<void>();
  if (made && now.value() == 0) made = exec(db, candleTablesSQL, path);
  // Version 3 adds the funding tables, empty: nothing needs asking of the exchange.
  if (made && now.value() < schemaVersion) {
    made = exec(db, sqliteFundingTablesSQL, path);
    if (made) made = exec(db, "PRAGMA user_version = 3", path);
  }
  if (!made) {
    (void)exec(db, "ROLLBACK", path);
    return made;
  }
  return exec(db, "COMMIT", path);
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
Result<int64_t> kindInSnapshot(sqlite3* db, const std::string& shown, int& code) {
  if (Result<void> r = exec(db, "BEGIN DEFERRED", shown); !r) return r.error();
  Result<int64_t> version = checkKind(db, shown);
  code = sqlite3_extended_errcode(db);
  (void)exec(db, "COMMIT", shown);
  return version;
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
                          const std::string& shown, Result<int64_t>& version) {
  constexpr int flags =
      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_URI;
  Result<Handle> db = openHandle(path, flags, shown);
  if (!db) return db;
  int code = SQLITE_OK;
  version = kindInSnapshot(db.value().get(), shown, code);
  std::error_code ec;
  const bool noIndex = code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_DIRECTORY;
  if (version || !noIndex || std::filesystem::exists(file + "-wal", ec)) {
    return db;
  }
  db = openHandle(immutableURI(file), flags, shown);
  if (db) version = kindInSnapshot(db.value().get(), shown, code);
  return db;
}

// Turns the file to WAL. A connection that finds another one turning a new file (which must take
// it whole) is answered "database is locked" at once rather than after its busy timeout, so the
// wait is here.
Result<int64_t> toWAL(sqlite3* db, const std::string& shown) {
  constexpr int stepMs = 10;
  for (int waited = 0;; waited += stepMs) {
    Result<int64_t> wal = pragmaInt(db, "PRAGMA journal_mode = WAL", shown);
    if (wal || (sqlite3_extended_errcode(db) & 0xff) != SQLITE_BUSY || waited >= busyTimeoutMs) {
      return wal;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

// Settings of a connection that writes; the schema made when the store is new, or brought up
// from an older version.
Result<void> prepareToWrite(sqlite3* db, const std::string& shown, int64_t version,
                            const UpgradeWait& wait) {
  if (sqlite3_db_readonly(db, "main") != 0) {
    if (version >= 1 && version < schemaVersion) {
      return errorf(
          "store %s: schema version %lld is upgraded on the first run that may write to it",
          shown.c_str(), static_cast<long long>(version));
    }
    return errorf("store %s: cannot be written", shown.c_str());
  }
  // Only an empty file takes it; a store made with other pages keeps them until vacuumed.
  if (version == 0) {
    const std::string setSize = "PRAGMA page_size = " + std::to_string(storePageSize);
    if (Result<void> r = exec(db, setSize.c_str(), shown); !r) return r;
  }
  // WAL lets readers and one writer work at once; NORMAL syncing keeps every commit whole.
  Result<int64_t> wal = toWAL(db, shown);
  if (!wal) return wal.error();
  if (Result<void> r = exec(db, "PRAGMA synchronous = NORMAL", shown); !r) return r;
  // Fewer checkpoints: a b-tree page changed by many candle pages is copied back once. The log
  // may grow to about 32 MiB, whatever the store's page size.
  Result<int64_t> pageSize = pragmaInt(db, "PRAGMA page_size", shown);
  if (!pageSize) return pageSize.error();
  constexpr int64_t walBytes = int64_t{32} << 20;
  const std::string checkpoint =
      "PRAGMA wal_autocheckpoint = " +
      std::to_string(walBytes / std::max<int64_t>(pageSize.value(), 512));
  if (Result<void> r = exec(db, checkpoint.c_str(), shown); !r) return r;
  if (version < schemaVersion) return makeOrUpgrade(db, shown, version, wait);
  return {};
}

Result<Handle> openToWrite(const std::string& path, const std::string& shown,
                           Result<int64_t>& version, const UpgradeWait& wait) {
  Result<Handle> db = openHandle(path,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_URI,
                                 shown);
  int code = SQLITE_OK;
  if (db) version = kindInSnapshot(db.value().get(), shown, code);
  if (db && version) {
    if (Result<void> r = prepareToWrite(db.value().get(), shown, version.value(), wait); !r) {
      return r.error();
    }
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<StoreBackend>> openSQLiteStore(const std::string& path, bool writable,
                                                      const UpgradeWait& wait) {
  const std::string shown = maskedStoreName(path);
  Result<std::string> file = sqliteStoreFile(path, shown);
  if (!file) return file.error();
  // SQLite would block on a FIFO and take a device for a database that fails to read.
  struct stat st {};
  const bool there = ::stat(file.value().c_str(), &st) == 0;
  if (there && !S_ISREG(st.st_mode)) return errorf("store %s: not a regular file", shown.c_str());
  // Read-only, SQLite would only say it cannot open the file.
  if (!writable && !there && errno == ENOENT) {
    return errorf("store %s does not exist", shown.c_str());
  }
  Result<int64_t> version = int64_t{0};
  Result<Handle> db = writable ? openToWrite(path, shown, version, wait)
                               : openToRead(path, file.value(), shown, version);
  if (!db) return db.error();
  if (!version) return version.error();
  if (!writable && version.value() == 0) {
    return errorf("store %s: no candle store in this file", shown.c_str());
  }
  if (!writable && version.value() < schemaVersion) {
    // An older store is brought up once, by whoever may write it. A read-only one of version 1
    // is refused; one of version 2 lacks only funding, and is read as it is.
    const int64_t before = version.value();
    Result<Handle> up = openToWrite(path, shown, version, wait);
    if (up && !version) up = version.error();
    if (!up && before != 2) return up.error();
    if (!up) version = before;
    if (up) {
      db = openToRead(path, file.value(), shown, version);
      if (!db) return db.error();
      if (!version) return version.error();
    }
  }
  // No mapping of the file: its pages would count in the worker's resident memory. A series is
  // a few blocks, read with a few calls either way.
  if (Result<void> r = exec(db.value().get(), "PRAGMA mmap_size = 0", shown); !r) {
    return r.error();
  }
  // A writable store was brought up to this version on the way; version is what it was before.
  const bool funding = writable || version.value() >= 3;
  auto store = std::make_unique<SQLiteStore>(db.value().release(), shown, funding);
  if (Result<void> r = store->prepareAll(); !r) return r.error();
  return std::unique_ptr<StoreBackend>(std::move(store));
}

}  // namespace vantrel
