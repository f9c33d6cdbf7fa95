// store/postgres_schema.cpp: the PostgreSQL store's schema and its upgrades from versions 1 and 2.
#include "store/postgres_schema.h"

#include <charconv>
#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "store/blocks.h"
#include "store/plan.h"

namespace vantrel::pg {

namespace {

// Final candles in packed blocks (store/blocks.h), forming ones one a row in the same format:
// bytea keeps every bit. The blocks are stored uncompressed, since doubles gain little from it and
// reading them back should cost a copy.
constexpr const char* candleTablesSQL = R"(
CREATE TABLE IF NOT EXISTS blocks (
  series bigint NOT NULL,
  lo bigint NOT NULL,
  hi bigint NOT NULL,
  n bigint NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (series, lo));
ALTER TABLE blocks ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE TABLE IF NOT EXISTS forming (
  series bigint NOT NULL,
  open_time bigint NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (series, open_time));
)";

// Version 3's funding, per instrument: the settlements and the spans of settlement times in
// which they are all the exchange had.
constexpr const char* fundingTablesSQL = R"(
CREATE TABLE IF NOT EXISTS funding (
  inst_id text NOT NULL,
  funding_time bigint NOT NULL,
  rate double precision NOT NULL,
  PRIMARY KEY (inst_id, funding_time));
CREATE TABLE IF NOT EXISTS funding_spans (
  inst_id text NOT NULL,
  span_from bigint NOT NULL,
  span_to bigint NOT NULL,
  PRIMARY KEY (inst_id, span_from));
)";

constexpr const char* schemaSQL = R"(
CREATE TABLE IF NOT EXISTS store_meta (key text PRIMARY KEY, value text NOT NULL);
CREATE TABLE IF NOT EXISTS series (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  inst_id text NOT NULL,
  bar text NOT NULL,
  history_begins bigint,
  origin text,
  newest_seen bigint,
  UNIQUE (inst_id, bar));
CREATE TABLE IF NOT EXISTS coverage (
  series bigint NOT NULL,
  lo bigint NOT NULL,
  hi bigint NOT NULL,
  PRIMARY KEY (series, lo));
CREATE TABLE IF NOT EXISTS listing_saved (
  one integer PRIMARY KEY CHECK (one = 1),
  instruments bigint NOT NULL);
CREATE TABLE IF NOT EXISTS listing (
  pos integer PRIMARY KEY,
  inst_id text NOT NULL,
  state text NOT NULL,
  settle_ccy text NOT NULL,
  ct_type text NOT NULL);
INSERT INTO store_meta (key, value) VALUES ('program', 'vantrel'), ('schema_version', '3')
  ON CONFLICT (key) DO NOTHING;
)";

// Version 1 kept a row a candle in the table candles. Its final candles move into blocks and its
// forming ones into forming, series by series, inside the transaction that opens the store.
Result<void> upgradeFromVersion1(Session& t) {
  for (const char* sql : {"ALTER TABLE series ADD COLUMN origin text",
                          "ALTER TABLE series ADD COLUMN newest_seen bigint", candleTablesSQL}) {
    if (Result<PGResult> r = t.exec(sql); !r) return r.error();
  }
  Params none;
  const Oid int8Type[] = {int8Oid};
  Result<PGResult> ids = t.query("SELECT id FROM series ORDER BY id", {}, none);
  if (!ids) return ids.error();
  for (int row = 0; row < PQntuples(ids.value().get()); ++row) {
    const int64_t series = int8At(ids.value().get(), row, 0);
    Params key;
    key.int8(series);
    Result<PGResult> got = t.query(
        "SELECT open_time, open, high, low, close, volume, forming FROM candles WHERE series = $1 "
        "ORDER BY open_time",
        int8Type, key);
    if (!got) return got.error();
    const PGresult* g = got.value().get();
    std::vector<StoredCandle> candles;
    candles.reserve(static_cast<size_t>(PQntuples(g)));
    for (int i = 0; i < PQntuples(g); ++i) {
      candles.push_back({{int8At(g, i, 0), float8At(g, i, 1), float8At(g, i, 2), float8At(g, i, 3),
                          float8At(g, i, 4), float8At(g, i, 5)},
                         *PQgetvalue(g, i, 6) != 0});
    }
    std::vector<Candle> forming;
    std::vector<Block> blocks;
    for (RowEdit& c : wholeSeries(candles)) {
      if (auto* f = std::get_if<edit::FormingNew>(&c)) forming = std::move(f->Candles);
      if (auto* b = std::get_if<edit::BlocksNew>(&c)) blocks = std::move(b->Blocks);
    }
    for (const Candle& c : forming) {
      Params f;
      f.int8(series).int8(c.OpenTime).bytes(packBlock({&c, 1}));
      const Oid types[] = {int8Oid, int8Oid, byteaOid};
      if (Result<PGResult> r = t.query("INSERT INTO forming VALUES ($1, $2, $3)", types, f); !r) {
        return r.error();
      }
    }
    if (blocks.empty()) continue;
    Params b = blockParams(series, blocks);
    const Oid types[] = {int8Oid, int8ArrayOid, int8ArrayOid, int8ArrayOid, byteaArrayOid};
    Result<PGResult> r = t.query(
        "INSERT INTO blocks (series, lo, hi, n, data) SELECT $1, l, h, c, d FROM unnest($2, $3, "
        "$4, $5) AS u(l, h, c, d)",
        types, b);
    if (!r) return r.error();
  }
  for (const char* sql :
       {"DROP TABLE candles", "UPDATE store_meta SET value = '2' WHERE key = 'schema_version'"}) {
    if (Result<PGResult> r = t.exec(sql); !r) return r.error();
  }
  return {};
}

// Whether the store here says it is of version 1, as read without the schema lock.
Result<bool> saysVersionOne(Session& t) {
  Result<PGResult> meta = t.exec(
      "SELECT 1 FROM pg_class WHERE relname = 'store_meta' AND relkind IN ('r', 'p', 'v', 'm', "
      "'f') AND pg_table_is_visible(oid)");
  if (!meta) return meta.error();
  if (PQntuples(meta.value().get()) == 0) return false;
  Result<PGResult> version = t.exec("SELECT value FROM store_meta WHERE key = 'schema_version'");
  if (!version) return version.error();
  return PQntuples(version.value().get()) == 1 && textAt(version.value().get(), 0, 0) == "1";
}

// The schema lock. A worker holding it while the store is of version 1 is upgrading it, which
// may take minutes and lock_timeout would give up on: the lock is then asked for in short tries
// until it comes or the wait is stopped.
Result<void> lockSchema(Session& t, const std::string& masked, const UpgradeWait& wait) {
  using namespace std::chrono_literals;
  Params lock;
  lock.int8(schemaLockKey);
  const Oid int8Type[] = {int8Oid};
  for (bool told = false;; told = true) {
    Result<PGResult> got = t.query("SELECT pg_try_advisory_xact_lock($1)", int8Type, lock);
    if (!got) return got.error();
    if (PQgetlength(got.value().get(), 0, 0) == 1 && *PQgetvalue(got.value().get(), 0, 0) == 1) {
      return {};
    }
    if (!told) {
      Result<bool> upgrading = saysVersionOne(t);
      if (!upgrading) return upgrading.error();
      if (!upgrading.value()) break;
      if (wait.note) wait.note(upgradeWaitNote(masked));
    }
    if (wait.stopped && wait.stopped()) return Error{upgradeWaitStopped};
    std::this_thread::sleep_for(100ms);
  }
  Result<PGResult> locked = t.query("SELECT pg_advisory_xact_lock($1)", int8Type, lock);
  if (!locked) return locked.error();
  return {};
}

}  // namespace

// Inside the schema transaction: refuses another program's tables or a newer schema, makes
// the schema when create is set, and returns the key of this store's writer lock.
Result<int64_t> checkSchema(Session& t, bool create, const std::string& masked,
                            const UpgradeWait& wait) {
  if (Result<void> locked = lockSchema(t, masked, wait); !locked) return locked.error();
  const Oid textArrayType[] = {textArrayOid};
  Params names;
  const std::string_view tables[] = {"store_meta", "series",       "candles", "blocks",
                                     "forming",    "coverage",     "listing", "listing_saved",
                                     "funding",    "funding_spans"};
  names.bytes(textArray(std::size(tables), [&](size_t i) { return tables[i]; }));
  Result<PGResult> found = t.query(
      "SELECT relname FROM pg_class WHERE relname = ANY($1) AND relkind IN ('r', 'p', 'v', "
      "'m', 'f') AND pg_table_is_visible(oid)",
      textArrayType, names);
  if (!found) return found.error();
  bool hasMeta = false;
  std::string other;
  for (int i = 0; i < PQntuples(found.value().get()); ++i) {
    std::string name = textAt(found.value().get(), i, 0);
    if (name == "store_meta")
      hasMeta = true;
    else if (other.empty())
      other = name;
  }
  if (!hasMeta && !other.empty()) {
    return errorf("not a candle store: its table %s belongs to another program", other.c_str());
  }
  if (!hasMeta && !create) return errorf("no candle store in this database");
  if (hasMeta) {
    Result<PGResult> meta = t.exec(
        "SELECT (SELECT value FROM store_meta WHERE key = 'program'), (SELECT value FROM "
        "store_meta WHERE key = 'schema_version')");
    if (!meta) return meta.error();
    const PGresult* mr = meta.value().get();
    if (PQgetisnull(mr, 0, 0) || textAt(mr, 0, 0) != "vantrel") {
      return errorf("not a candle store: its table store_meta belongs to another program");
    }
    std::string version = PQgetisnull(mr, 0, 1) ? "" : textAt(mr, 0, 1);
    if (version == "1") {
      if (Result<void> r = upgradeFromVersion1(t); !r) return r.error();
      version = "2";
    }
    // Version 3 adds the funding tables, empty: nothing needs asking of the exchange.
    if (version == "2") {
      for (const char* sql : {fundingTablesSQL,
                              "UPDATE store_meta SET value = '3' WHERE key = "
                              "'schema_version'"}) {
        if (Result<PGResult> r = t.exec(sql); !r) return r.error();
      }
    } else if (version != std::to_string(postgresSchemaVersion)) {
      return errorf("schema version %s is not this program's %lld", version.c_str(),
                    static_cast<long long>(postgresSchemaVersion));
    }
  }
  // Made only where missing: its CREATE INDEX would lock the candles against writers.
  if (create && !hasMeta) {
    for (const char* sql : {schemaSQL, candleTablesSQL, fundingTablesSQL}) {
      if (Result<PGResult> r2 = t.exec(sql); !r2) return r2.error();
    }
  }
  // Writers of one store take turns on a lock of its own: stores in other schemas of the
  // database go on meanwhile.
  Result<PGResult> id = t.exec("SELECT 'store_meta'::regclass::oid::int8");
  if (!id) return id.error();
  int64_t oid = 0;
  const PGresult* ir = id.value().get();
  const std::string_view v(PQgetvalue(ir, 0, 0), static_cast<size_t>(PQgetlength(ir, 0, 0)));
  (void)std::from_chars(v.data(), v.data() + v.size(), oid);
  return (writeLockKey << 32) | oid;
}

}  // namespace vantrel::pg
