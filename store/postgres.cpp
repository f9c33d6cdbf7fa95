// store/postgres.cpp: the PostgreSQL back end on libpq's C API. Every statement is prepared with
// bound parameters; candles travel as binary arrays, so doubles arrive bit for bit.
#include "store/postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "store/blocks.h"
#include "store/engine_sql.h"
#include "store/names.h"

namespace vantrel {

namespace {

// Type identifiers of the server's built-in types, for binary parameters.
constexpr Oid byteaOid = 17, int8Oid = 20, textOid = 25;
constexpr Oid byteaArrayOid = 1001, textArrayOid = 1009, int8ArrayOid = 1016;

// Serialises schema creation among workers that start at the same moment.
constexpr int64_t schemaLockKey = postgresSchemaLockKey;
// Serialises the engine interface's write transactions, as SQLite's write lock does; the
// store's own key joins it in the low 32 bits.
constexpr int64_t writeLockKey = 0x7674;

// Time-outs a connection gets where nothing else sets them; the server cancels a statement that
// runs or waits for a lock longer. The client gives a server that sends nothing at all the
// statement time-out plus connect_timeout.
constexpr std::chrono::milliseconds defaultStatement{20'000}, defaultLock{10'000};
constexpr int defaultConnectSeconds = 10;
constexpr std::chrono::milliseconds defaultSilence =
    defaultStatement + std::chrono::seconds(defaultConnectSeconds);

// libpq's and the server's text on one line, or a note in its place when it repeats a secret.
std::string oneLine(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  for (const std::string& s : secrets) {
    if (text.find(s) != std::string_view::npos || out.find(s) != std::string::npos) {
      return "(the server's message is withheld: it repeats the password)";
    }
  }
  return out;
}

void putBE32(std::string& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
}
void putBE64(std::string& b, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
}
uint64_t getBE64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string int8Value(int64_t v) {
  std::string b;
  putBE64(b, static_cast<uint64_t>(v));
  return b;
}

// A one-dimensional array in the server's binary format; put(i, buffer) appends element i.
template <class Put>
std::string binaryArray(Oid elem, size_t n, Put put) {
  std::string b;
  putBE32(b, n == 0 ? 0 : 1);
  putBE32(b, 0);  // no NULLs
  putBE32(b, elem);
  if (n == 0) return b;
  putBE32(b, static_cast<uint32_t>(n));
  putBE32(b, 1);
  for (size_t i = 0; i < n; ++i) put(i, b);
  return b;
}

template <class Get>
std::string textArray(size_t n, Get get) {
  return binaryArray(textOid, n, [&](size_t i, std::string& b) {
    std::string_view s = get(i);
    putBE32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
  });
}

template <class Get>
std::string int8Array(size_t n, Get get) {
  return binaryArray(int8Oid, n, [&](size_t i, std::string& b) {
    putBE32(b, 8);
    putBE64(b, static_cast<uint64_t>(get(i)));
  });
}

struct Statement {
  const char* Name;
  const char* SQL;
  std::vector<Oid> Types;
};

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
INSERT INTO store_meta (key, value) VALUES ('program', 'vantrel'), ('schema_version', '2')
  ON CONFLICT (key) DO NOTHING;
)";

const Statement statements[] = {
    {"series_add",
     "INSERT INTO series (inst_id, bar) VALUES ($1, $2) ON CONFLICT (inst_id, bar) DO NOTHING "
     "RETURNING id",
     {textOid, textOid}},
    {"series_find", "SELECT id FROM series WHERE inst_id = $1 AND bar = $2", {textOid, textOid}},
    {"series_take",
     "SELECT id FROM series WHERE inst_id = $1 AND bar = $2 FOR UPDATE",
     {textOid, textOid}},
    {"write_lock", "SELECT pg_advisory_xact_lock($1)", {int8Oid}},
    {"seen_get", "SELECT newest_seen FROM series WHERE id = $1", {int8Oid}},
    {"seen_set", "UPDATE series SET newest_seen = $2 WHERE id = $1", {int8Oid, int8Oid}},
    {"begins_get", "SELECT history_begins FROM series WHERE id = $1", {int8Oid}},
    {"begins_set", "UPDATE series SET history_begins = $2 WHERE id = $1", {int8Oid, int8Oid}},
    {"series_all",
     "SELECT id, inst_id, bar, history_begins, origin, newest_seen FROM series ORDER BY inst_id "
     "COLLATE \"C\", "
     "bar COLLATE \"C\"",
     {}},
    {"origin_get", "SELECT origin FROM series WHERE id = $1", {int8Oid}},
    {"origin_set", "UPDATE series SET origin = $2 WHERE id = $1", {int8Oid, textOid}},
    // The newest blocks opened at or before $2 until they hold $3 candles, not counting the
    // first, which may reach past $2.
    {"blocks_newest",
     "SELECT data FROM (SELECT data, lo, (sum(n) OVER w)::bigint - n - first_value(n) OVER w AS "
     "before "
     "FROM "
     "blocks WHERE series = $1 AND lo <= $2 WINDOW w AS (ORDER BY lo DESC)) b WHERE before < $3 "
     "ORDER BY lo DESC",
     {int8Oid, int8Oid, int8Oid}},
    {"blocks_all", "SELECT data FROM blocks WHERE series = $1 ORDER BY lo", {int8Oid}},
    // Blocks never overlap: of those opening at or before $2 only the last can reach it.
    {"blocks_overlapping",
     "SELECT lo, data FROM blocks WHERE series = $1 AND lo <= $3 AND hi >= $2 AND lo >= "
     "coalesce((SELECT max(lo) FROM blocks WHERE series = $1 AND lo <= $2), $2) ORDER BY lo",
     {int8Oid, int8Oid, int8Oid}},
    {"blocks_delete",
     "DELETE FROM blocks WHERE series = $1 AND lo = ANY($2)",
     {int8Oid, int8ArrayOid}},
    {"blocks_put",
     "INSERT INTO blocks (series, lo, hi, n, data) SELECT $1, l, h, c, d FROM unnest($2, $3, $4, "
     "$5) AS u(l, h, c, d)",
     {int8Oid, int8ArrayOid, int8ArrayOid, int8ArrayOid, byteaArrayOid}},
    {"forming_newest",
     "SELECT data FROM forming WHERE series = $1 AND open_time <= $2 ORDER BY open_time DESC",
     {int8Oid, int8Oid}},
    {"forming_delete",
     "DELETE FROM forming WHERE series = $1 AND open_time BETWEEN $2 AND $3",
     {int8Oid, int8Oid, int8Oid}},
    {"forming_drop",
     "DELETE FROM forming WHERE series = $1 AND open_time = ANY($2)",
     {int8Oid, int8ArrayOid}},
    {"forming_put",
     "INSERT INTO forming (series, open_time, data) VALUES ($1, $2, $3) ON CONFLICT (series, "
     "open_time) DO UPDATE SET data = EXCLUDED.data",
     {int8Oid, int8Oid, byteaOid}},
    {"coverage_of", "SELECT lo, hi FROM coverage WHERE series = $1 ORDER BY lo", {int8Oid}},
    {"coverage_delete", "DELETE FROM coverage WHERE series = $1 AND lo = $2", {int8Oid, int8Oid}},
    {"coverage_replace",
     "INSERT INTO coverage (series, lo, hi) VALUES ($1, $2, $3) ON CONFLICT (series, lo) DO UPDATE "
     "SET hi = EXCLUDED.hi",
     {int8Oid, int8Oid, int8Oid}},
    {"listing_put",
     "INSERT INTO listing (pos, inst_id, state, settle_ccy, ct_type) SELECT n - 1, i, s, c, "
     "t FROM unnest($1, $2, $3, $4) WITH ORDINALITY AS u(i, s, c, t, n)",
     {textArrayOid, textArrayOid, textArrayOid, textArrayOid}},
};

}  // namespace

struct PostgresConnection {
  PGconn* Handle = nullptr;
  std::vector<std::string> Secrets;
  std::string Masked;
  std::chrono::milliseconds Silence = defaultSilence;  // a silent server is given up after it
  int64_t WriteLockKey = writeLockKey;                 // this store's writer lock
  ~PostgresConnection() { PQfinish(Handle); }
};

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResult = std::unique_ptr<PGresult, ResultDeleter>;

// One prepared statement's parameters, all in binary format.
class Params {
 public:
  Params& text(std::string_view s) { return add(std::string(s)); }
  Params& int8(int64_t v) { return add(int8Value(v)); }
  Params& bytes(std::string b) { return add(std::move(b)); }

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() {
    ptrs_.clear();
    for (const std::string& v : values_) ptrs_.push_back(v.data());
    return ptrs_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(std::string b) {
    lengths_.push_back(static_cast<int>(b.size()));
    formats_.push_back(1);
    values_.push_back(std::move(b));
    return *this;
  }
  std::vector<std::string> values_;
  std::vector<const char*> ptrs_;
  std::vector<int> lengths_, formats_;
};

int64_t int8At(const PGresult* r, int row, int col) {
  return static_cast<int64_t>(getBE64(PQgetvalue(r, row, col)));
}
double float8At(const PGresult* r, int row, int col) {
  return std::bit_cast<double>(getBE64(PQgetvalue(r, row, col)));
}
std::string textAt(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}
std::optional<PackedBlock> blockAt(const PGresult* r, int row, int col) {
  return PackedBlock::parse({reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)),
                             static_cast<size_t>(PQgetlength(r, row, col))});
}

// The parameters of blocks_put: the series, then the blocks' first and last open times, counts
// and bytes as arrays.
Params blockParams(int64_t series, std::span<const Block> bs) {
  Params p;
  p.int8(series);
  p.bytes(int8Array(bs.size(), [&](size_t i) { return bs[i].Lo; }));
  p.bytes(int8Array(bs.size(), [&](size_t i) { return bs[i].Hi; }));
  p.bytes(int8Array(bs.size(), [&](size_t i) { return bs[i].Count; }));
  p.bytes(binaryArray(byteaOid, bs.size(), [&](size_t i, std::string& b) {
    putBE32(b, static_cast<uint32_t>(bs[i].Bytes.size()));
    b.append(bs[i].Bytes);
  }));
  return p;
}

}  // namespace

// The work of one transaction: statements run until the first error, which rolls it back.
// Every wait for the server is bounded: a server that sends nothing for `silence` (stopped,
// or cut off without a word) is given up, and so is one whose statement ran into a statement or
// lock time-out: the connection is shut, every later call fails at once, and the run goes on
// without the store.
class Session {
 public:
  Session(PGconn* conn, const std::vector<std::string>& secrets, const std::string& masked,
          std::chrono::milliseconds silence = defaultSilence)
      : conn_(conn), secrets_(secrets), masked_(masked), silence_(silence) {}

  Result<PGResult> exec(const char* sql) {
    return check(PQsendQuery(conn_, sql) == 1 ? lastResult() : PGResult(), sql);
  }
  // An unnamed statement; types gives each parameter's type.
  Result<PGResult> query(const char* sql, std::span<const Oid> types, Params& p) {
    const int sent = PQsendQueryParams(conn_, sql, p.count(), types.data(), p.values(), p.lengths(),
                                       p.formats(), 1);
    return check(sent == 1 ? lastResult() : PGResult(), sql);
  }
  Result<PGResult> prepare(const char* name, const char* sql, std::span<const Oid> types) {
    const int sent = PQsendPrepare(conn_, name, sql, static_cast<int>(types.size()), types.data());
    return check(sent == 1 ? lastResult() : PGResult(), name);
  }
  // Why every call fails: the connection was lost, or given up.
  std::string lost() const { return givenUp_.empty() ? "connection lost" : givenUp_; }
  Error fail(std::string_view what, std::string_view detail) {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      (void)exec("ROLLBACK");
    }
    if (what.empty())
      return errorf("store %s: %s", masked_.c_str(), oneLine(detail, secrets_).c_str());
    return errorf("store %s: %.*s: %s", masked_.c_str(), static_cast<int>(what.size()), what.data(),
                  oneLine(detail, secrets_).c_str());
  }
  // One statement of a pipeline: a prepared statement's name, or SQL text when Text is set; its
  // parameters (none when P is null); what to do with its rows.
  struct Step {
    const char* Statement;
    Params* P = nullptr;
    std::function<void(const PGresult*)> Take = {};
    bool Text = false;
  };
  // Sends all steps at once and reads their results: one round trip to the server. Without a
  // BEGIN among them the steps are one implicit transaction, which an error rolls back whole.
  Result<void> pipeline(std::string_view what, std::span<Step> steps) {
    if (PQstatus(conn_) != CONNECTION_OK) return fail(what, lost());
    if (PQenterPipelineMode(conn_) != 1) return fail(what, PQerrorMessage(conn_));
    std::string error;
    size_t sent = 0;
    Params none;
    for (Step& st : steps) {
      Params& p = st.P ? *st.P : none;
      const int ok = st.Text ? PQsendQueryParams(conn_, st.Statement, p.count(), nullptr,
                                                 p.values(), p.lengths(), p.formats(), 1)
                             : PQsendQueryPrepared(conn_, st.Statement, p.count(), p.values(),
                                                   p.lengths(), p.formats(), 1);
      if (ok != 1) {
        error = PQerrorMessage(conn_);
        break;
      }
      ++sent;
    }
    const bool synced = PQpipelineSync(conn_) == 1;
    if (!synced && error.empty()) error = PQerrorMessage(conn_);
    for (size_t i = 0; i < sent && !silent_; ++i) {
      PGResult r(awaited() ? PQgetResult(conn_) : nullptr);
      if (!r) {  // the connection is gone
        if (error.empty()) error = silent_ ? silenceText() : PQerrorMessage(conn_);
        break;
      }
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        if (error.empty() && steps[i].Take) steps[i].Take(r.get());
      } else if (st != PGRES_PIPELINE_ABORTED && error.empty()) {
        error = messageOf(r.get(), steps[i].Statement);
      }
      if (awaited()) PGResult(PQgetResult(conn_));  // the end of this step's results
    }
    for (int i = 0; synced && !silent_ && i < 4; ++i) {
      PGResult r(awaited() ? PQgetResult(conn_) : nullptr);
      if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    if (silent_ && error.empty()) error = silenceText();
    if (!silent_ && PQexitPipelineMode(conn_) != 1 && error.empty()) error = PQerrorMessage(conn_);
    if (timedOut_) shut();
    if (!error.empty()) return fail(what, error);
    return {};
  }

  // Runs body inside BEGIN (with begin's text) and COMMIT; what names the work in an error.
  template <class Body>
  Result<void> transaction(std::string_view what, const char* begin, Body body) {
    if (PQstatus(conn_) != CONNECTION_OK) return fail(what, lost());
    if (Result<PGResult> r = exec(begin); !r) return fail(what, r.error().Message);
    if (Result<void> r = body(*this); !r) return fail(what, r.error().Message);
    if (Result<PGResult> r = exec("COMMIT"); !r) return fail(what, r.error().Message);
    return {};
  }

 private:
  Result<PGResult> check(PGResult r, const char* what) {
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    if (!r && silent_) return Error{silenceText()};
    Error e{messageOf(r.get(), what)};
    if (timedOut_) shut();
    return e;
  }
  // Like PQexec: the first error, or else the last result; none when the server fell silent.
  PGResult lastResult() {
    PGResult kept;
    while (awaited()) {
      PGResult r(PQgetResult(conn_));
      if (!r) return kept;
      const ExecStatusType st = PQresultStatus(r.get());
      const bool failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
      if (!kept || (failed && (PQresultStatus(kept.get()) == PGRES_COMMAND_OK ||
                               PQresultStatus(kept.get()) == PGRES_TUPLES_OK))) {
        kept = std::move(r);
      }
    }
    return PGResult();
  }
  // Waits until a whole result is in, at most silence_ between two reads from the server.
  bool awaited() {
    if (silent_) return false;
    while (PQisBusy(conn_) == 1) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(silence_.count(), INT32_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        silent_ = true;
        givenUp_ = "given up: " + silenceText();
        shut();
        return false;
      }
      if (PQconsumeInput(conn_) != 1) return true;  // PQgetResult says what went wrong
    }
    return true;
  }
  // Ends the connection from this side; libpq then sees it closed.
  void shut() {
    if (PQsocket(conn_) >= 0) ::shutdown(PQsocket(conn_), SHUT_RDWR);
    (void)PQconsumeInput(conn_);
  }
  std::string silenceText() const {
    return "no answer from the server in " + std::to_string(silence_.count()) + " ms";
  }
  std::string messageOf(const PGresult* r, const char* what) {
    // A statement or lock time-out says the server is stuck for us: the store is given up.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const bool stuck = state != nullptr &&
                       (std::string_view(state) == "57014" || std::string_view(state) == "55P03");
    const char* msg = r ? PQresultErrorMessage(r) : "";
    if (stuck) {
      timedOut_ = true;
      givenUp_ = "given up after: " + oneLine(msg == nullptr ? "" : msg, secrets_);
    }
    if (msg == nullptr || *msg == '\0') msg = PQerrorMessage(conn_);
    if (msg == nullptr || *msg == '\0') return std::string(what) + " failed";
    return msg;
  }
  PGconn* conn_;
  const std::vector<std::string>& secrets_;
  const std::string& masked_;
  std::chrono::milliseconds silence_;
  bool silent_ = false;    // the server sent nothing for silence_: the connection is shut
  bool timedOut_ = false;  // a statement or lock time-out: shut once its results are read
  std::string givenUp_;    // why the connection was shut
};

// Version 1 kept a row a candle in the table candles. Its final candles move into blocks and its
// forming ones into forming, series by series, inside the transaction that opens the store.
static Result<void> upgradeFromVersion1(Session& t) {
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
    std::vector<Candle> finals;
    for (int i = 0; i < PQntuples(g); ++i) {
      const Candle c{int8At(g, i, 0),   float8At(g, i, 1), float8At(g, i, 2),
                     float8At(g, i, 3), float8At(g, i, 4), float8At(g, i, 5)};
      if (*PQgetvalue(g, i, 6) == 0) {
        finals.push_back(c);
        continue;
      }
      Params f;
      f.int8(series).int8(c.OpenTime).bytes(packBlock({&c, 1}));
      const Oid types[] = {int8Oid, int8Oid, byteaOid};
      if (Result<PGResult> r = t.query("INSERT INTO forming VALUES ($1, $2, $3)", types, f); !r) {
        return r.error();
      }
    }
    if (finals.empty()) continue;
    Params b = blockParams(series, packBlocks(finals));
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

namespace {

// Connects with our defaults for what the URI leaves unsaid. Without them an unreachable host
// would hold the run for minutes at start-up, and a server that vanishes mid-run for ever.
Result<std::unique_ptr<PostgresConnection>> connectOnly(std::string_view uri, const MaskedName& m) {
  const std::string uriText(uri);
  if (!isPostgresStore(uri)) return errorf("store %s: not a PostgreSQL URI", m.Text.c_str());
  char* parseError = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(uriText.c_str(), &parseError)) {
    PQconninfoFree(opts);
  } else {
    std::string detail = parseError ? parseError : "out of memory";
    PQfreemem(parseError);
    return errorf("store %s: not a valid PostgreSQL %s: %s", m.Text.c_str(),
                  isPostgresURI(uri) ? "URI" : "connection string",
                  oneLine(detail, m.Secrets).c_str());
  }
  // Entries before dbname are defaults; dbname expands the URI or keyword string, whose
  // parameters override them.
  const std::string connectTimeout = std::to_string(defaultConnectSeconds);
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "fallback_application_name",
                        "dbname",
                        nullptr};
  const char* values[] = {connectTimeout.c_str(), "30",   "10", "3", "60000", "vantrel",
                          uriText.c_str(),        nullptr};
  auto conn = std::make_unique<PostgresConnection>();
  conn->Masked = m.Text;
  conn->Secrets = m.Secrets;
  conn->Handle = PQconnectdbParams(keys, values, 1);
  if (conn->Handle == nullptr) {
    return errorf("store %s: cannot connect: out of memory", m.Text.c_str());
  }
  if (PQstatus(conn->Handle) != CONNECTION_OK) {
    return errorf("store %s: cannot connect: %s", m.Text.c_str(),
                  oneLine(PQerrorMessage(conn->Handle), m.Secrets).c_str());
  }
  // The server's notices ("relation already exists, skipping") stay off standard error.
  PQsetNoticeProcessor(
      conn->Handle, [](void*, const char*) {}, nullptr);
  return conn;
}

// The connection's connect_timeout in milliseconds, as libpq took it.
std::chrono::milliseconds connectTimeoutOf(PGconn* conn) {
  int64_t seconds = defaultConnectSeconds;
  PQconninfoOption* opts = PQconninfo(conn);
  for (const PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
      const std::string_view v = o->val;
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n > 0)
        seconds = std::min<int64_t>(n, 86'400);
    }
  }
  PQconninfoFree(opts);
  return std::chrono::seconds(seconds);
}

// Gives the session our statement and lock time-outs where neither the URI (options=-c …), the
// role, the database nor the server's configuration set one, and returns how long the client
// waits for a silent server: the statement time-out in force plus connect_timeout.
Result<std::chrono::milliseconds> setTimeouts(PostgresConnection& conn) {
  Session s(conn.Handle, conn.Secrets, conn.Masked);
  Params p;
  p.text(std::to_string(defaultStatement.count())).text(std::to_string(defaultLock.count()));
  const Oid textTypes[] = {textOid, textOid};
  Result<PGResult> set = s.query(
      "SELECT set_config(name, CASE name WHEN 'statement_timeout' THEN $1 ELSE $2 END, false) "
      "FROM pg_settings WHERE name IN ('statement_timeout', 'lock_timeout') AND source = "
      "'default'",
      textTypes, p);
  if (!set) return s.fail("", set.error().Message);
  Result<PGResult> got = s.exec("SELECT setting FROM pg_settings WHERE name = 'statement_timeout'");
  if (!got) return s.fail("", got.error().Message);
  int64_t ms = 0;
  const PGresult* r = got.value().get();
  if (PQntuples(r) == 1) {
    const std::string_view v(PQgetvalue(r, 0, 0), static_cast<size_t>(PQgetlength(r, 0, 0)));
    (void)std::from_chars(v.data(), v.data() + v.size(), ms);
  }
  const std::chrono::milliseconds statement =
      ms > 0 ? std::chrono::milliseconds(std::min<int64_t>(ms, INT32_MAX)) : defaultStatement;
  return statement + connectTimeoutOf(conn.Handle);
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

// Inside the schema transaction: refuses another program's tables or a newer schema, makes
// the schema when create is set, and returns the key of this store's writer lock.
Result<int64_t> checkSchema(Session& t, bool create, const std::string& masked,
                            const UpgradeWait& wait) {
  if (Result<void> locked = lockSchema(t, masked, wait); !locked) return locked.error();
  const Oid textArrayType[] = {textArrayOid};
  Params names;
  const std::string_view tables[] = {"store_meta", "series",   "candles", "blocks",
                                     "forming",    "coverage", "listing", "listing_saved"};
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
    } else if (version != std::to_string(postgresSchemaVersion)) {
      return errorf("schema version %s is not this program's %lld", version.c_str(),
                    static_cast<long long>(postgresSchemaVersion));
    }
  }
  // Made only where missing: its CREATE INDEX would lock the candles against writers.
  if (create && !hasMeta) {
    for (const char* sql : {schemaSQL, candleTablesSQL}) {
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

}  // namespace

// Connects, sets the time-outs, checks the schema and makes it when create is set, prepares
// every statement.
static Result<std::unique_ptr<PostgresConnection>> connectStore(std::string_view uri, bool create,
                                                                const UpgradeWait& wait) {
  const MaskedName m = maskName(uri);
  Result<std::unique_ptr<PostgresConnection>> connected = connectOnly(uri, m);
  if (!connected) return connected.error();
  std::unique_ptr<PostgresConnection> conn = std::move(connected).value();
  Result<std::chrono::milliseconds> silence = setTimeouts(*conn);
  if (!silence) return silence.error();
  conn->Silence = silence.value();

  Session s(conn->Handle, conn->Secrets, conn->Masked, conn->Silence);
  // Read committed whatever the server's default, so that what a worker waited for under the
  // schema lock (another's upgrade) is seen once the lock is had.
  Result<void> schema =
      s.transaction("", "BEGIN ISOLATION LEVEL READ COMMITTED", [&](Session& t) -> Result<void> {
        Result<int64_t> key = checkSchema(t, create, conn->Masked, wait);
        if (!key) return key.error();
        conn->WriteLockKey = key.value();
        return {};
      });
  if (!schema) return schema.error();
  // Series are read by a key range in key order. On a table the server has not analysed yet, a
  // bitmap scan and a sort on disk would look cheaper than the index scan that needs no sort.
  if (Result<PGResult> r = s.exec("SET enable_bitmapscan = off"); !r) {
    return s.fail("", r.error().Message);
  }
  for (const Statement& st : statements) {
    if (Result<PGResult> r = s.prepare(st.Name, st.SQL, st.Types); !r) {
      return errorf("store %s: prepare %s: %s", m.Text.c_str(), st.Name,
                    oneLine(r.error().Message, m.Secrets).c_str());
    }
  }
  return conn;
}

namespace {

// The candle store's engine interface on PostgreSQL, inside the transaction write or read
// opened. Statements whose results nobody reads (BEGIN, the writes, COMMIT) wait and go to the
// server together with the next one whose rows are read: a page is kept in three round trips
// rather than ten.
class PostgresBackend final : public StoreBackend {
 public:
  explicit PostgresBackend(std::unique_ptr<PostgresConnection> conn)
      : conn_(std::move(conn)),
        session_(conn_->Handle, conn_->Secrets, conn_->Masked, conn_->Silence) {}

  // One writer at a time, as with SQLite: the store's coverage rule reads the ranges, then
  // replaces them, and must not meet another writer between the two.
  Result<void> write(const std::function<Result<void>()>& body) override {
    // Read committed whatever the server's default: each statement after the lock then sees
    // what the writer before committed. A snapshot taken before the lock (repeatable read)
    // would merge coverage with ranges as they were before that writer.
    return transaction("BEGIN ISOLATION LEVEL READ COMMITTED", body, true);
  }
  Result<void> read(const std::function<Result<void>()>& body) override {
    return transaction("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", body, false);
  }

  Result<std::optional<int64_t>> findSeries(std::string_view inst, std::string_view bar) override {
    Params p;
    p.text(inst).text(bar);
    std::optional<int64_t> id;
    if (Result<void> r = rows("series_find", std::move(p), idOf(id)); !r) return r.error();
    return id;
  }

  Result<int64_t> addSeries(std::string_view inst, std::string_view bar) override {
    Params p;
    p.text(inst).text(bar);
    Params again = p;
    enqueue("series_add", std::move(p));
    std::optional<int64_t> id;
    if (Result<void> r = rows("series_take", std::move(again), idOf(id)); !r) return r.error();
    if (!id) return failure("series not added");
    return *id;
  }

  Result<std::vector<SeriesInfo>> allSeries() override {
    std::vector<SeriesInfo> out;
    Result<void> r = rows("series_all", {}, [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i) {
        SeriesInfo& s = out.emplace_back();
        s.ID = int8At(g, i, 0);
        s.InstID = textAt(g, i, 1);
        s.Bar = textAt(g, i, 2);
        if (!PQgetisnull(g, i, 3)) s.HistoryBegins = int8At(g, i, 3);
        if (!PQgetisnull(g, i, 4)) s.Origin = textAt(g, i, 4);
        if (!PQgetisnull(g, i, 5)) s.NewestSeen = int8At(g, i, 5);
      }
    });
    if (!r) return r.error();
    return out;
  }

  Result<std::string> origin(int64_t series) override {
    Params p;
    p.int8(series);
    std::string out;
    Result<void> r = rows("origin_get", std::move(p), [&](const PGresult* g) {
      if (PQntuples(g) == 1 && !PQgetisnull(g, 0, 0)) out = textAt(g, 0, 0);
    });
    if (!r) return r.error();
    return out;
  }

  Result<void> setOrigin(int64_t series, std::string_view origin) override {
    Params p;
    p.int8(series).text(origin);
    return later("origin_set", std::move(p));
  }

  Result<std::optional<int64_t>> newestSeen(int64_t series) override {
    return optionalTime("seen_get", series);
  }

  Result<void> setNewestSeen(int64_t series, int64_t t) override {
    Params p;
    p.int8(series).int8(t);
    return later("seen_set", std::move(p));
  }

  Result<std::optional<int64_t>> historyBegins(int64_t series) override {
    return optionalTime("begins_get", series);
  }

  // The one nullable time column a statement selects of a series.
  Result<std::optional<int64_t>> optionalTime(const char* statement, int64_t series) {
    Params p;
    p.int8(series);
    std::optional<int64_t> begins;
    Result<void> r = rows(statement, std::move(p), [&](const PGresult* g) {
      if (PQntuples(g) == 1 && !PQgetisnull(g, 0, 0)) begins = int8At(g, 0, 0);
    });
    if (!r) return r.error();
    return begins;
  }

  Result<void> setHistoryBegins(int64_t series, int64_t t) override {
    Params p;
    p.int8(series).int8(t);
    return later("begins_set", std::move(p));
  }

  // Sends the read of the forming candles opened at or before last, newest first, into forming;
  // whole turns false on a damaged one. Answered with the next statement waited for.
  void enqueueForming(int64_t series, int64_t last, std::vector<Candle>& forming, bool& whole) {
    Params f;
    f.int8(series).int8(last);
    enqueue("forming_newest", std::move(f), false, [&forming, &whole](const PGresult* g) {
      for (int i = 0; i < PQntuples(g) && whole; ++i) {
        const std::optional<PackedBlock> b = blockAt(g, i, 0);
        if (b) b->append(0, b->size(), forming);
        whole = b.has_value();
      }
    });
  }

  Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                             std::vector<StoredCandle>& out) override {
    std::vector<Candle> forming;  // newest first
    bool whole = true;
    if (!finalOnly) enqueueForming(series, last, forming, whole);
    NewestCandles taken(out, last, static_cast<size_t>(std::max<int64_t>(limit, 0)));
    Params p;
    p.int8(series).int8(last).int8(limit);
    Result<void> r = rows("blocks_newest", std::move(p), [&](const PGresult* g) {
      // Counted first: a fresh allocation of more than the allocator keeps for reuse costs a
      // page fault every 4 KiB on each read.
      size_t count = 0;
      for (int i = 0; i < PQntuples(g); ++i) {
        count += static_cast<size_t>(PQgetlength(g, i, 0)) / 40;
      }
      taken.reserve(count);
      for (int i = 0; i < PQntuples(g) && whole && !taken.full(); ++i) {
        const std::optional<PackedBlock> b = blockAt(g, i, 0);
        if (b) taken.take(*b);
        whole = b.has_value();
      }
    });
    if (!r) return r;
    if (!whole) return failure("a block of candles is damaged");
    taken.finish(forming);
    return {};
  }

  Result<void> seriesCandles(int64_t series, std::vector<Candle>& out) override {
    std::vector<Candle> forming;  // newest first
    bool whole = true;
    enqueueForming(series, INT64_MAX, forming, whole);
    const size_t start = out.size();
    Params p;
    p.int8(series);
    Result<void> r = rows("blocks_all", std::move(p), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g) && whole; ++i) {
        const std::optional<PackedBlock> b = blockAt(g, i, 0);
        if (b) b->append(0, b->size(), out);
        whole = b.has_value();
      }
    });
    if (!r) return r;
    if (!whole) return failure("a block of candles is damaged");
    std::reverse(forming.begin(), forming.end());
    mergeForming(out, start, forming);
    return {};
  }

  Result<void> finalCandles(int64_t series, TimeRange r, std::vector<Candle>& out) override {
    if (r.Lo >= r.Hi) return {};
    std::vector<int64_t> los;
    return overlapping(series, r.Lo, r.Hi - 1, los, out, true);
  }

  Result<void> deleteCandles(int64_t series, TimeRange r) override {
    if (r.Lo >= r.Hi) return {};
    Params p;
    p.int8(series).int8(r.Lo).int8(r.Hi - 1);
    enqueue("forming_delete", std::move(p));
    if (Result<void> d = replaceFinal(series, {r.Lo, r.Hi - 1, true, {}, {}}); !d) return d;
    cleared_ = Cleared{series, r.Lo, r.Hi - 1};
    return {};
  }

  Result<void> deleteFormingBefore(int64_t series, int64_t t) override {
    if (t == INT64_MIN) return {};
    Params p;
    p.int8(series).int8(INT64_MIN).int8(t - 1);
    return later("forming_delete", std::move(p));
  }

  Result<void> putCandles(int64_t series, std::span<const StoredCandle> cs) override {
    if (cs.empty()) return {};
    const Parted parted = partForming(cs);
    for (const Candle& c : parted.Forming) {
      Params p;
      p.int8(series).int8(c.OpenTime).bytes(packBlock({&c, 1}));
      enqueue("forming_put", std::move(p));
    }
    const std::vector<Candle>& finals = parted.Finals;
    if (!finals.empty()) {
      Params p;
      p.int8(series).bytes(int8Array(finals.size(), [&](size_t i) { return finals[i].OpenTime; }));
      enqueue("forming_drop", std::move(p));
    }
    // A forming candle takes the place of a final one of its open time.
    Result<void> r = replaceFinal(
        series, {cs.front().C.OpenTime, cs.back().C.OpenTime, false, parted.FormingTimes, finals});
    cleared_.reset();
    return r;
  }

  Result<std::vector<TimeRange>> coverage(int64_t series) override {
    Params p;
    p.int8(series);
    std::vector<TimeRange> out;
    Result<void> r = rows("coverage_of", std::move(p), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i) out.push_back({int8At(g, i, 0), int8At(g, i, 1)});
    });
    if (!r) return r.error();
    return out;
  }

  Result<void> deleteCoverage(int64_t series, int64_t lo) override {
    Params p;
    p.int8(series).int8(lo);
    return later("coverage_delete", std::move(p));
  }

  Result<void> putCoverage(int64_t series, TimeRange r) override {
    Params p;
    p.int8(series).int8(r.Lo).int8(r.Hi);
    return later("coverage_replace", std::move(p));
  }

  Result<std::optional<std::vector<Instrument>>> listing() override {
    using Listing = std::optional<std::vector<Instrument>>;
    bool saved = false;
    Result<void> r = rows(
        "SELECT instruments FROM listing_saved", {},
        [&](const PGresult* g) { saved = PQntuples(g) == 1; }, true);
    if (!r) return r.error();
    if (!saved) return Listing();
    std::vector<Instrument> out;
    r = rows(
        "SELECT inst_id, state, settle_ccy, ct_type FROM listing ORDER BY pos", {},
        [&](const PGresult* g) {
          for (int i = 0; i < PQntuples(g); ++i) {
            out.push_back({textAt(g, i, 0), textAt(g, i, 1), textAt(g, i, 2), textAt(g, i, 3)});
          }
        },
        true);
    if (!r) return r.error();
    return Listing(std::move(out));
  }

  Result<void> replaceListing(const std::vector<Instrument>& insts) override {
    // Taken before the delete, so that two workers saving at once replace rather than mix.
    enqueue("LOCK TABLE listing IN SHARE ROW EXCLUSIVE MODE", {}, true);
    enqueue("DELETE FROM listing", {}, true);
    const size_t n = insts.size();
    Params p;
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].InstID; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].State; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].SettleCcy; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].CtType; }));
    enqueue("listing_put", std::move(p));
    return later(
        "INSERT INTO listing_saved (one, instruments) SELECT 1, count(*) FROM listing ON CONFLICT "
        "(one) DO UPDATE SET instruments = EXCLUDED.instruments",
        {}, true);
  }

  Result<FinalExtent> finalExtent(int64_t series) override {
    Params p;
    p.int8(series);
    FinalExtent e;
    Result<void> r = rows(
        "SELECT coalesce(sum(n), 0)::bigint, min(lo), max(hi) FROM blocks WHERE series = $1",
        std::move(p),
        [&](const PGresult* g) {
          if (PQntuples(g) != 1 || PQgetisnull(g, 0, 1)) return;
          e = {int8At(g, 0, 0), int8At(g, 0, 1), int8At(g, 0, 2)};
        },
        true);
    if (!r) return r.error();
    return e;
  }

  Result<std::vector<PackedRow>> packedRows(int64_t series, bool forming) override {
    Params p;
    p.int8(series);
    std::vector<PackedRow> out;
    Result<void> r = rows(
        forming ? "SELECT open_time, open_time, 1::bigint, data FROM forming WHERE series = $1 "
                  "ORDER BY open_time"
                : "SELECT lo, hi, n, data FROM blocks WHERE series = $1 ORDER BY lo",
        std::move(p),
        [&](const PGresult* g) {
          for (int i = 0; i < PQntuples(g); ++i) {
            out.push_back({int8At(g, i, 0), int8At(g, i, 1), int8At(g, i, 2), textAt(g, i, 3)});
          }
        },
        true);
    if (!r) return r.error();
    return out;
  }

  Result<void> dropHistoryBegins(int64_t series) override {
    Params p;
    p.int8(series);
    return later("UPDATE series SET history_begins = NULL WHERE id = $1", std::move(p), true);
  }

  Result<void> deleteSeries(int64_t series) override {
    for (const char* sql :
         {"DELETE FROM blocks WHERE series = $1", "DELETE FROM forming WHERE series = $1",
          "DELETE FROM coverage WHERE series = $1", "DELETE FROM series WHERE id = $1"}) {
      Params p;
      p.int8(series);
      enqueue(sql, std::move(p), true);
    }
    return {};
  }

  Result<std::vector<std::string>> engineProblems() override {
    std::vector<std::string> out;
    Result<void> r = rows(
        orphanRowsSQL, {},
        [&](const PGresult* g) {
          for (int i = 0; i < PQntuples(g); ++i) {
            if (const int64_t n = int8At(g, i, 1); n > 0) {
              out.push_back("rows of no series: " + std::to_string(n) + " in " + textAt(g, i, 0));
            }
          }
        },
        true);
    if (!r) return r.error();
    return out;
  }

  Result<void> vacuum() override {
    if (PQstatus(conn_->Handle) != CONNECTION_OK) return failure("connection lost");
    // Not inside a transaction, nor a pipeline, which would make one.
    Result<PGResult> r = session_.exec(
        "VACUUM ANALYZE blocks, forming, coverage, series, listing, listing_saved, "
        "store_meta");
    if (!r) return failure(r.error().Message);
    return {};
  }

 private:
  struct Waiting {
    const char* Statement;
    Params P;
    bool Text;  // SQL text without parameters rather than a prepared statement's name
    std::function<void(const PGresult*)> Take;
  };
  // A range of a series that holds no final candle since it was cleared in this transaction.
  struct Cleared {
    int64_t Series, First, Last;
  };

  static std::function<void(const PGresult*)> idOf(std::optional<int64_t>& id) {
    return [&id](const PGresult* g) {
      if (PQntuples(g) == 1) id = int8At(g, 0, 0);
    };
  }
  Error failure(std::string_view detail) const {
    return errorf("store %s: %s", conn_->Masked.c_str(), oneLine(detail, conn_->Secrets).c_str());
  }
  void enqueue(const char* statement, Params p, bool text = false,
               std::function<void(const PGresult*)> take = {}) {
    waiting_.push_back({statement, std::move(p), text, std::move(take)});
  }
  Result<void> later(const char* statement, Params p, bool text = false) {
    enqueue(statement, std::move(p), text);
    return {};
  }
  // Sends what waits, then statement, whose rows go to take; none: only what waits.
  Result<void> rows(const char* statement, Params p, std::function<void(const PGresult*)> take,
                    bool text = false) {
    if (statement != nullptr) waiting_.push_back({statement, std::move(p), text, std::move(take)});
    std::vector<Session::Step> steps;
    steps.reserve(waiting_.size());
    for (Waiting& w : waiting_) steps.push_back({w.Statement, &w.P, std::move(w.Take), w.Text});
    Result<void> r = steps.empty() ? Result<void>() : session_.pipeline("", steps);
    waiting_.clear();
    return r;
  }
  Result<void> transaction(const char* begin, const std::function<Result<void>()>& body,
                           bool writing) {
    if (PQstatus(conn_->Handle) != CONNECTION_OK) return failure(session_.lost());
    waiting_.clear();
    cleared_.reset();
    enqueue(begin, {}, true);
    if (writing) {
      Params key;
      key.int8(conn_->WriteLockKey);
      enqueue("write_lock", std::move(key));
    }
    Result<void> r = body();
    if (r) {
      enqueue("COMMIT", {}, true);
      r = rows(nullptr, {}, {});
      if (r) return {};
    }
    // What still waits was never sent.
    waiting_.clear();
    if (PQstatus(conn_->Handle) == CONNECTION_OK &&
        PQtransactionStatus(conn_->Handle) != PQTRANS_IDLE) {
      (void)session_.exec("ROLLBACK");
    }
    return r;
  }

  // The blocks of a series that overlap [first, last]: their first open times to los, their
  // candles in the range (all of them unless only) to out, ascending.
  Result<void> overlapping(int64_t series, int64_t first, int64_t last, std::vector<int64_t>& los,
                           std::vector<Candle>& out, bool only) {
    Params p;
    p.int8(series).int8(first).int8(last);
    bool whole = true;
    Result<void> r = rows("blocks_overlapping", std::move(p), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g) && whole; ++i) {
        los.push_back(int8At(g, i, 0));
        const std::optional<PackedBlock> b = blockAt(g, i, 1);
        whole = b.has_value();
        if (!b) break;
        const size_t from = !only || first == INT64_MIN ? 0 : b->upperBound(first - 1);
        b->append(from, only ? std::max(from, b->upperBound(last)) : b->size(), out);
      }
    });
    if (!r) return r;
    if (!whole) return failure("a block of candles is damaged");
    return {};
  }

  // Rewrites the blocks that overlap the change's range as the change has them. A range cleared
  // before in this transaction overlaps none, and needs no round trip to learn it.
  Result<void> replaceFinal(int64_t series, const FinalChange& c) {
    std::vector<int64_t> los;
    std::vector<Candle> kept;
    const bool none = cleared_ && cleared_->Series == series && cleared_->First <= c.First &&
                      c.Last <= cleared_->Last;
    if (!none) {
      if (Result<void> r = overlapping(series, c.First, c.Last, los, kept, false); !r) return r;
    }
    if (los.empty() && c.Add.empty()) return {};
    if (!los.empty()) {
      Params p;
      p.int8(series).bytes(int8Array(los.size(), [&](size_t i) { return los[i]; }));
      enqueue("blocks_delete", std::move(p));
    }
    const std::vector<Block> after = changed(std::move(kept), c);
    if (after.empty()) return {};
    return later("blocks_put", blockParams(series, after));
  }

  std::unique_ptr<PostgresConnection> conn_;
  Session session_;
  std::vector<Waiting> waiting_;
  std::optional<Cleared> cleared_;
};

}  // namespace

Result<std::unique_ptr<StoreBackend>> openPostgresStore(const std::string& uri, bool create,
                                                        const UpgradeWait& wait) {
  Result<std::unique_ptr<PostgresConnection>> conn = connectStore(uri, create, wait);
  if (!conn) return conn.error();
  return std::unique_ptr<StoreBackend>(std::make_unique<PostgresBackend>(std::move(conn).value()));
}

}  // namespace vantrel
