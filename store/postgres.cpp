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
#include <map>
#include <utility>

#include "store/names.h"

namespace vantrel {

namespace {

// Type identifiers of the server's built-in types, for binary parameters.
constexpr Oid boolOid = 16, int8Oid = 20, textOid = 25;
constexpr Oid boolArrayOid = 1000, textArrayOid = 1009, int8ArrayOid = 1016, float8ArrayOid = 1022,
              float8Oid = 701;

// Serialises schema creation among workers that start at the same moment.
constexpr int64_t schemaLockKey = 0x76616e7472656c;  // "vantrel"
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
std::string float8Array(size_t n, Get get) {
  return binaryArray(float8Oid, n, [&](size_t i, std::string& b) {
    putBE32(b, 8);
    putBE64(b, std::bit_cast<uint64_t>(get(i)));
  });
}

template <class Get>
std::string textArray(size_t n, Get get) {
  return binaryArray(textOid, n, [&](size_t i, std::string& b) {
    std::string_view s = get(i);
    putBE32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
  });
}

// The seven arrays of the candle statements: open times, the five prices and volume, and
// whether each candle is still forming; candle(i) and forming(i) give element i of n.
template <class Out, class CandleOf, class FormingOf>
void candleArrays(Out& p, size_t n, CandleOf candle, FormingOf forming) {
  p.bytes(binaryArray(int8Oid, n, [&](size_t i, std::string& b) {
    putBE32(b, 8);
    putBE64(b, static_cast<uint64_t>(candle(i).OpenTime));
  }));
  for (double Candle::*field :
       {&Candle::Open, &Candle::High, &Candle::Low, &Candle::Close, &Candle::Volume}) {
    p.bytes(float8Array(n, [&](size_t i) { return candle(i).*field; }));
  }
  p.bytes(binaryArray(boolOid, n, [&](size_t i, std::string& b) {
    putBE32(b, 1);
    b += static_cast<char>(forming(i) ? 1 : 0);
  }));
}

struct Statement {
  const char* Name;
  const char* SQL;
  std::vector<Oid> Types;
};

// Candles are keyed by series and open time; series by instrument and bar. forming sits in the
// padding before open_time: 80 bytes a row rather than 88.
constexpr const char* schemaSQL = R"(
CREATE TABLE IF NOT EXISTS store_meta (key text PRIMARY KEY, value text NOT NULL);
CREATE TABLE IF NOT EXISTS series (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  inst_id text NOT NULL,
  bar text NOT NULL,
  history_begins bigint,
  UNIQUE (inst_id, bar));
CREATE TABLE IF NOT EXISTS candles (
  series bigint NOT NULL,
  forming boolean NOT NULL,
  open_time bigint NOT NULL,
  open double precision NOT NULL,
  high double precision NOT NULL,
  low double precision NOT NULL,
  close double precision NOT NULL,
  volume double precision NOT NULL,
  PRIMARY KEY (series, open_time));
CREATE INDEX IF NOT EXISTS candles_forming ON candles (series, open_time) WHERE forming;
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
INSERT INTO store_meta (key, value) VALUES ('program', 'vantrel'), ('schema_version', '1')
  ON CONFLICT (key) DO NOTHING;
)";

const Statement statements[] = {
    {"series_add",
     "INSERT INTO series (inst_id, bar) VALUES ($1, $2) ON CONFLICT (inst_id, bar) DO NOTHING "
     "RETURNING id",
     {textOid, textOid}},
    {"series_find", "SELECT id FROM series WHERE inst_id = $1 AND bar = $2", {textOid, textOid}},
    // Writers of one series take turns: each page's transaction holds its series row.
    {"series_lock", "SELECT 1 FROM series WHERE id = $1 FOR UPDATE", {int8Oid}},
    // A forming candle never replaces a final one; anything else takes the newer answer.
    {"candles_put",
     "INSERT INTO candles (series, open_time, open, high, low, close, volume, forming) "
     "SELECT $1, t, o, h, l, c, v, f FROM unnest($2, $3, $4, $5, $6, $7, $8) AS u(t, o, h, l, c, "
     "v, f) ON CONFLICT (series, open_time) DO UPDATE SET open = EXCLUDED.open, high = "
     "EXCLUDED.high, low = EXCLUDED.low, close = EXCLUDED.close, volume = EXCLUDED.volume, "
     "forming = EXCLUDED.forming WHERE candles.forming OR NOT EXCLUDED.forming",
     {int8Oid, int8ArrayOid, float8ArrayOid, float8ArrayOid, float8ArrayOid, float8ArrayOid,
      float8ArrayOid, boolArrayOid}},
    // Ranges that overlap or touch the new one merge with it into one row.
    {"coverage_put",
     "WITH gone AS (DELETE FROM coverage WHERE series = $1 AND lo <= $3 AND hi >= "
     "$2 RETURNING lo, hi) INSERT INTO coverage (series, lo, hi) "
     "SELECT $1, LEAST($2, min(lo)), GREATEST($3, max(hi)) FROM gone",
     {int8Oid, int8Oid, int8Oid}},
    {"begins_put",
     "UPDATE series SET history_begins = LEAST(COALESCE(history_begins, $2), $2) WHERE id = $1",
     {int8Oid, int8Oid}},
    {"series_get",
     "SELECT history_begins FROM series WHERE inst_id = $1 AND bar = $2",
     {textOid, textOid}},
    {"candles_get",
     "SELECT open_time, open, high, low, close, volume, forming FROM candles WHERE series = "
     "(SELECT id FROM series WHERE inst_id = $1 AND bar = $2) AND open_time >= $3 AND open_time "
     "< $4 ORDER BY open_time",
     {textOid, textOid, int8Oid, int8Oid}},
    {"coverage_get",
     "SELECT lo, hi FROM coverage WHERE series = (SELECT id FROM series WHERE "
     "inst_id = $1 AND bar = $2) ORDER BY lo",
     {textOid, textOid}},
    // The engine interface's statements, beside the page writer's above.
    {"series_take",
     "SELECT id FROM series WHERE inst_id = $1 AND bar = $2 FOR UPDATE",
     {textOid, textOid}},
    {"write_lock", "SELECT pg_advisory_xact_lock($1)", {int8Oid}},
    {"begins_get", "SELECT history_begins FROM series WHERE id = $1", {int8Oid}},
    {"begins_set", "UPDATE series SET history_begins = $2 WHERE id = $1", {int8Oid, int8Oid}},
    {"candles_newest",
     "SELECT open_time, open, high, low, close, volume, forming FROM candles WHERE series = $1 "
     "AND open_time <= $2 ORDER BY open_time DESC LIMIT $3",
     {int8Oid, int8Oid, int8Oid}},
    {"candles_newest_final",
     "SELECT open_time, open, high, low, close, volume, forming FROM candles WHERE series = $1 "
     "AND open_time <= $2 AND NOT forming ORDER BY open_time DESC LIMIT $3",
     {int8Oid, int8Oid, int8Oid}},
    {"candles_delete",
     "DELETE FROM candles WHERE series = $1 AND open_time >= $2 AND open_time < $3",
     {int8Oid, int8Oid, int8Oid}},
    {"forming_delete",
     "DELETE FROM candles WHERE series = $1 AND open_time < $2 AND forming",
     {int8Oid, int8Oid}},
    {"candles_replace",
     "INSERT INTO candles (series, open_time, open, high, low, close, volume, forming) SELECT $1, "
     "t, o, h, l, c, v, f FROM unnest($2, $3, $4, $5, $6, $7, $8) AS u(t, o, h, l, c, v, f) ON "
     "CONFLICT (series, open_time) DO UPDATE SET open = EXCLUDED.open, high = EXCLUDED.high, low = "
     "EXCLUDED.low, close = EXCLUDED.close, volume = EXCLUDED.volume, forming = EXCLUDED.forming",
     {int8Oid, int8ArrayOid, float8ArrayOid, float8ArrayOid, float8ArrayOid, float8ArrayOid,
      float8ArrayOid, boolArrayOid}},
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
  std::map<std::pair<std::string, std::string>, int64_t> SeriesIDs;  // series never go away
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
  Result<PGResult> run(const char* name, Params& p) {
    const int sent =
        PQsendQueryPrepared(conn_, name, p.count(), p.values(), p.lengths(), p.formats(), 1);
    return check(sent == 1 ? lastResult() : PGResult(), name);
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

PostgresStore::PostgresStore(std::unique_ptr<PostgresConnection> conn, std::string masked)
    : conn_(std::move(conn)), masked_(std::move(masked)) {}

PostgresStore::~PostgresStore() = default;

int PostgresStore::backendPID() const { return PQbackendPID(conn_->Handle); }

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

// Inside the schema transaction: refuses another program's tables or a newer schema, makes
// the schema when create is set, and returns the key of this store's writer lock.
Result<int64_t> checkSchema(Session& t, bool create) {
  Params lock;
  lock.int8(schemaLockKey);
  const Oid int8Type[] = {int8Oid}, textArrayType[] = {textArrayOid};
  Result<PGResult> locked = t.query("SELECT pg_advisory_xact_lock($1)", int8Type, lock);
  if (!locked) return locked.error();
  Params names;
  const std::string_view tables[] = {"store_meta", "series",  "candles",
                                     "coverage",   "listing", "listing_saved"};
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
    if (version != "1") {
      return errorf("schema version %s is not this program's %lld", version.c_str(),
                    static_cast<long long>(postgresSchemaVersion));
    }
  }
  // Made only where missing: its CREATE INDEX would lock the candles against writers.
  if (create && !hasMeta) {
    if (Result<PGResult> r2 = t.exec(schemaSQL); !r2) return r2.error();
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
Result<std::unique_ptr<PostgresConnection>> connectStore(std::string_view uri, bool create) {
  const MaskedName m = maskName(uri);
  Result<std::unique_ptr<PostgresConnection>> connected = connectOnly(uri, m);
  if (!connected) return connected.error();
  std::unique_ptr<PostgresConnection> conn = std::move(connected).value();
  Result<std::chrono::milliseconds> silence = setTimeouts(*conn);
  if (!silence) return silence.error();
  conn->Silence = silence.value();

  Session s(conn->Handle, conn->Secrets, conn->Masked, conn->Silence);
  Result<void> schema = s.transaction("", "BEGIN", [&](Session& t) -> Result<void> {
    Result<int64_t> key = checkSchema(t, create);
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

Result<std::unique_ptr<PostgresStore>> PostgresStore::open(std::string_view uri) {
  Result<std::unique_ptr<PostgresConnection>> conn = connectStore(uri, true);
  if (!conn) return conn.error();
  std::string masked = conn.value()->Masked;
  return std::unique_ptr<PostgresStore>(
      new PostgresStore(std::move(conn).value(), std::move(masked)));
}

Result<void> PostgresStore::writePage(const StorePage& page) {
  Session s(conn_->Handle, conn_->Secrets, masked_);
  const std::string what = "write " + page.InstID + " " + page.Bar;
  auto known = conn_->SeriesIDs.find({page.InstID, page.Bar});
  if (known == conn_->SeriesIDs.end()) {
    Params key;
    key.text(page.InstID).text(page.Bar);
    std::optional<int64_t> id;
    const auto take = [&](const PGresult* r) {
      if (PQntuples(r) == 1) id = int8At(r, 0, 0);
    };
    // When another writer adds it at the same moment, the insert returns nothing.
    Session::Step add[] = {{"series_add", &key, take}};
    if (Result<void> r = s.pipeline(what, add); !r) return r;
    if (!id) {
      Session::Step get[] = {{"series_find", &key, take}};
      if (Result<void> r = s.pipeline(what, get); !r) return r;
    }
    if (!id) return s.fail(what, "the series has no row");
    known = conn_->SeriesIDs.emplace(std::pair{page.InstID, page.Bar}, *id).first;
  }
  const int64_t series = known->second;

  // Of equal open times the first is kept, so one statement never meets a row twice.
  std::vector<size_t> keep;
  keep.reserve(page.Candles.size());
  for (size_t i = 0; i < page.Candles.size(); ++i) {
    if (keep.empty() || page.Candles[keep.back()].OpenTime != page.Candles[i].OpenTime) {
      keep.push_back(i);
    }
  }
  const auto& c = page.Candles;
  Params lock, candles, cover, begins;
  lock.int8(series);
  std::vector<Session::Step> steps = {{"series_lock", &lock}};
  if (!keep.empty()) {
    candles.int8(series);
    candleArrays(
        candles, keep.size(), [&](size_t i) -> const Candle& { return c[keep[i]]; },
        [&](size_t i) { return page.NewestForming && i + 1 == keep.size(); });
    steps.push_back({"candles_put", &candles});
  }
  if (page.Covers && page.Covers->From < page.Covers->To) {
    cover.int8(series).int8(page.Covers->From).int8(page.Covers->To);
    steps.push_back({"coverage_put", &cover});
  }
  if (page.HistoryBegins && !keep.empty()) {
    begins.int8(series).int8(c.front().OpenTime);
    steps.push_back({"begins_put", &begins});
  }
  return s.pipeline(what, steps);
}

Result<StoredSeries> PostgresStore::readSeries(std::string_view instID, std::string_view bar,
                                               int64_t from, int64_t to) {
  Session s(conn_->Handle, conn_->Secrets, masked_);
  StoredSeries out;
  const std::string what = "read " + std::string(instID) + " " + std::string(bar);
  Params key, range;
  key.text(instID).text(bar);
  range.text(instID).text(bar).int8(from).int8(to);
  // One snapshot: a reader never sees half a page, nor coverage without its candles.
  Session::Step steps[] = {
      {"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", nullptr, {}, true},
      {"series_get", &key,
       [&](const PGresult* r) {
         if (PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)) out.HistoryBegins = int8At(r, 0, 0);
       }},
      {"candles_get", &range,
       [&](const PGresult* r) {
         const int n = PQntuples(r);
         out.Candles.resize(static_cast<size_t>(n));
         for (int i = 0; i < n; ++i) {
           Candle& k = out.Candles[static_cast<size_t>(i)];
           k.OpenTime = int8At(r, i, 0);
           k.Open = float8At(r, i, 1);
           k.High = float8At(r, i, 2);
           k.Low = float8At(r, i, 3);
           k.Close = float8At(r, i, 4);
           k.Volume = float8At(r, i, 5);
           if (*PQgetvalue(r, i, 6) != 0) out.FormingOpenTime = k.OpenTime;
         }
       }},
      {"coverage_get", &key,
       [&](const PGresult* r) {
         for (int i = 0; i < PQntuples(r); ++i) {
           out.Coverage.push_back({int8At(r, i, 0), int8At(r, i, 1)});
         }
       }},
      {"COMMIT", nullptr, {}, true},
  };
  if (Result<void> r = s.pipeline(what, steps); !r) return r.error();
  return out;
}

Result<void> PostgresStore::saveListing(std::span<const ListedInstrument> listing) {
  Session s(conn_->Handle, conn_->Secrets, masked_);
  return s.transaction("save the listing", "BEGIN", [&](Session& t) -> Result<void> {
    // Taken before the delete, so that two workers saving at once replace rather than mix.
    for (const char* sql :
         {"LOCK TABLE listing IN SHARE ROW EXCLUSIVE MODE", "DELETE FROM listing"}) {
      if (Result<PGResult> r = t.exec(sql); !r) return r.error();
    }
    const size_t n = listing.size();
    Params p;
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return listing[i].InstID; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return listing[i].State; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return listing[i].SettleCcy; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return listing[i].CtType; }));
    if (Result<PGResult> r = t.run("listing_put", p); !r) return r.error();
    Result<PGResult> r = t.exec(
        "INSERT INTO listing_saved (one, instruments) SELECT 1, count(*) FROM listing ON CONFLICT "
        "(one) DO UPDATE SET instruments = EXCLUDED.instruments");
    if (!r) return r.error();
    return {};
  });
}

Result<std::optional<std::vector<ListedInstrument>>> PostgresStore::readListing() {
  Session s(conn_->Handle, conn_->Secrets, masked_);
  std::optional<std::vector<ListedInstrument>> out;
  Result<void> done = s.transaction(
      "read the listing", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
      [&](Session& t) -> Result<void> {
        Result<PGResult> saved = t.exec("SELECT instruments FROM listing_saved");
        if (!saved) return saved.error();
        if (PQntuples(saved.value().get()) == 0) return {};
        Result<PGResult> rows =
            t.exec("SELECT inst_id, state, settle_ccy, ct_type FROM listing ORDER BY pos");
        if (!rows) return rows.error();
        const PGresult* r = rows.value().get();
        out.emplace();
        for (int i = 0; i < PQntuples(r); ++i) {
          out->push_back({textAt(r, i, 0), textAt(r, i, 1), textAt(r, i, 2), textAt(r, i, 3)});
        }
        return {};
      });
  if (!done) return done.error();
  return out;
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

  // One writer at a time, as with SQLite: the coverage rules above read the ranges, then replace
  // them, and must not meet another writer between the two.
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

  Result<std::optional<int64_t>> historyBegins(int64_t series) override {
    Params p;
    p.int8(series);
    std::optional<int64_t> begins;
    Result<void> r = rows("begins_get", std::move(p), [&](const PGresult* g) {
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

  Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                             std::vector<StoredCandle>& out) override {
    Params p;
    p.int8(series).int8(last).int8(limit);
    return rows(finalOnly ? "candles_newest_final" : "candles_newest", std::move(p),
                [&](const PGresult* g) {
                  const int n = PQntuples(g);
                  out.reserve(out.size() + static_cast<size_t>(n));
                  for (int i = 0; i < n; ++i) {
                    StoredCandle& c = out.emplace_back();
                    c.C.OpenTime = int8At(g, i, 0);
                    c.C.Open = float8At(g, i, 1);
                    c.C.High = float8At(g, i, 2);
                    c.C.Low = float8At(g, i, 3);
                    c.C.Close = float8At(g, i, 4);
                    c.C.Volume = float8At(g, i, 5);
                    c.Forming = *PQgetvalue(g, i, 6) != 0;
                  }
                });
  }

  Result<void> deleteCandles(int64_t series, TimeRange r) override {
    Params p;
    p.int8(series).int8(r.Lo).int8(r.Hi);
    return later("candles_delete", std::move(p));
  }

  Result<void> deleteFormingBefore(int64_t series, int64_t t) override {
    Params p;
    p.int8(series).int8(t);
    return later("forming_delete", std::move(p));
  }

  Result<void> putCandles(int64_t series, std::span<const StoredCandle> cs) override {
    // Of equal open times the last wins, as one row after another would replace them.
    std::vector<size_t> keep(cs.size());
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = i;
    std::stable_sort(keep.begin(), keep.end(),
                     [&](size_t a, size_t b) { return cs[a].C.OpenTime < cs[b].C.OpenTime; });
    std::vector<size_t> last;
    last.reserve(keep.size());
    for (size_t i : keep) {
      if (!last.empty() && cs[last.back()].C.OpenTime == cs[i].C.OpenTime) {
        last.back() = i;
      } else {
        last.push_back(i);
      }
    }
    if (last.empty()) return {};
    Params p;
    p.int8(series);
    candleArrays(
        p, last.size(), [&](size_t i) -> const Candle& { return cs[last[i]].C; },
        [&](size_t i) { return cs[last[i]].Forming; });
    return later("candles_replace", std::move(p));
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

 private:
  struct Waiting {
    const char* Statement;
    Params P;
    bool Text;  // SQL text without parameters rather than a prepared statement's name
  };

  static std::function<void(const PGresult*)> idOf(std::optional<int64_t>& id) {
    return [&id](const PGresult* g) {
      if (PQntuples(g) == 1) id = int8At(g, 0, 0);
    };
  }
  Error failure(std::string_view detail) const {
    return errorf("store %s: %s", conn_->Masked.c_str(), oneLine(detail, conn_->Secrets).c_str());
  }
  void enqueue(const char* statement, Params p, bool text = false) {
    waiting_.push_back({statement, std::move(p), text});
  }
  Result<void> later(const char* statement, Params p, bool text = false) {
    enqueue(statement, std::move(p), text);
    return {};
  }
  // Sends what waits, then statement, whose rows go to take; none: only what waits.
  Result<void> rows(const char* statement, Params p, std::function<void(const PGresult*)> take,
                    bool text = false) {
    if (statement != nullptr) waiting_.push_back({statement, std::move(p), text});
    std::vector<Session::Step> steps;
    steps.reserve(waiting_.size());
    for (Waiting& w : waiting_) steps.push_back({w.Statement, &w.P, {}, w.Text});
    if (statement != nullptr) steps.back().Take = std::move(take);
    Result<void> r = steps.empty() ? Result<void>() : session_.pipeline("", steps);
    waiting_.clear();
    return r;
  }
  Result<void> transaction(const char* begin, const std::function<Result<void>()>& body,
                           bool writing) {
    if (PQstatus(conn_->Handle) != CONNECTION_OK) return failure(session_.lost());
    waiting_.clear();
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

  std::unique_ptr<PostgresConnection> conn_;
  Session session_;
  std::vector<Waiting> waiting_;
};

}  // namespace

Result<std::unique_ptr<StoreBackend>> openPostgresStore(const std::string& uri, bool create) {
  Result<std::unique_ptr<PostgresConnection>> conn = connectStore(uri, create);
  if (!conn) return conn.error();
  return std::unique_ptr<StoreBackend>(std::make_unique<PostgresBackend>(std::move(conn).value()));
}

}  // namespace vantrel
