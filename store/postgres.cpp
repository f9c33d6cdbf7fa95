// store/postgres.cpp: the PostgreSQL back end on libpq's C API. Every statement is prepared with
// bound parameters; candles travel as binary arrays, so doubles arrive bit for bit.
#include "store/postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

namespace vantrel {

namespace {

constexpr std::string_view uriPrefixes[] = {"postgresql://", "postgres://"};

// Type identifiers of the server's built-in types, for binary parameters.
constexpr Oid boolOid = 16, int8Oid = 20, textOid = 25;
constexpr Oid boolArrayOid = 1000, textArrayOid = 1009, int8ArrayOid = 1016, float8ArrayOid = 1022,
              float8Oid = 701;

// Serialises schema creation among workers that start at the same moment.
constexpr int64_t schemaLockKey = 0x76616e7472656c;  // "vantrel"
// Serialises the engine interface's write transactions, as SQLite's write lock does.
constexpr int64_t writeLockKey = schemaLockKey + 1;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded where well-formed; anything else kept as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Masked {
  std::string Text;
  std::vector<std::string> Secrets;  // as written and decoded
};

void addSecret(Masked& m, std::string_view raw) {
  if (raw.empty()) return;
  m.Secrets.emplace_back(raw);
  std::string decoded = percentDecoded(raw);
  if (decoded != raw && !decoded.empty()) m.Secrets.push_back(std::move(decoded));
}

// Appends text with the values of its password and sslpassword query parameters masked.
void appendMasked(std::string_view text, Masked& m) {
  const size_t q = text.find('?');
  m.Text.append(text.substr(0, q));
  if (q == std::string_view::npos) return;
  m.Text += '?';
  std::string_view query = text.substr(q + 1);
  for (bool first = true;; first = false) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) m.Text += '&';
    const size_t eq = param.find('=');
    const std::string key = percentDecoded(param.substr(0, eq));
    if (eq != std::string_view::npos && (key == "password" || key == "sslpassword")) {
      addSecret(m, param.substr(eq + 1));
      m.Text.append(param.substr(0, eq + 1));
      if (eq + 1 < param.size()) m.Text += "***";
    } else {
      m.Text.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

Masked mask(std::string_view uri) {
  Masked m;
  size_t prefix = 0;
  for (std::string_view p : uriPrefixes) {
    if (uri.starts_with(p)) prefix = p.size();
  }
  m.Text.assign(uri.substr(0, prefix));
  std::string_view rest = uri.substr(prefix);
  // libpq takes the user part up to the first '@' before any '/'; up to the last one covers a
  // password with an unencoded '@' as well. A query written before such an '@' is masked too.
  const std::string_view region = rest.substr(0, rest.find('/'));
  if (const size_t at = region.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = region.substr(0, at);
    const size_t colon = user.find(':');
    appendMasked(user.substr(0, colon), m);
    if (colon != std::string_view::npos) {
      addSecret(m, user.substr(colon + 1));
      m.Text += ':';
      if (colon + 1 < user.size()) m.Text += "***";
    }
    m.Text += '@';
    rest.remove_prefix(at + 1);
  }
  appendMasked(rest, m);
  return m;
}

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

bool isPostgresURI(std::string_view store) {
  return std::any_of(std::begin(uriPrefixes), std::end(uriPrefixes),
                     [&](std::string_view p) { return store.starts_with(p); });
}

std::string maskedPostgresURI(std::string_view uri) { return mask(uri).Text; }

struct PostgresConnection {
  PGconn* Handle = nullptr;
  std::vector<std::string> Secrets;
  std::string Masked;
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
class Session {
 public:
  Session(PGconn* conn, const std::vector<std::string>& secrets, const std::string& masked)
      : conn_(conn), secrets_(secrets), masked_(masked) {}

  Result<PGResult> exec(const char* sql) { return check(PGResult(PQexec(conn_, sql)), sql); }
  // An unnamed statement; types gives each parameter's type.
  Result<PGResult> query(const char* sql, std::span<const Oid> types, Params& p) {
    return check(PGResult(PQexecParams(conn_, sql, p.count(), types.data(), p.values(), p.lengths(),
                                       p.formats(), 1)),
                 sql);
  }
  Error fail(std::string_view what, std::string_view detail) {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      PQclear(PQexec(conn_, "ROLLBACK"));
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
    if (PQstatus(conn_) != CONNECTION_OK) return fail(what, "connection lost");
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
    for (size_t i = 0; i < sent; ++i) {
      PGResult r(PQgetResult(conn_));
      if (!r) {  // the connection is gone
        if (error.empty()) error = PQerrorMessage(conn_);
        break;
      }
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        if (error.empty() && steps[i].Take) steps[i].Take(r.get());
      } else if (st != PGRES_PIPELINE_ABORTED && error.empty()) {
        error = messageOf(r.get(), steps[i].Statement);
      }
      PGResult(PQgetResult(conn_));  // the end of this step's results
    }
    for (int i = 0; synced && i < 4; ++i) {
      PGResult r(PQgetResult(conn_));
      if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    if (PQexitPipelineMode(conn_) != 1 && error.empty()) error = PQerrorMessage(conn_);
    if (!error.empty()) return fail(what, error);
    return {};
  }

  // Runs body inside BEGIN (with begin's text) and COMMIT; what names the work in an error.
  template <class Body>
  Result<void> transaction(std::string_view what, const char* begin, Body body) {
    if (PQstatus(conn_) != CONNECTION_OK) return fail(what, "connection lost");
    if (Result<PGResult> r = exec(begin); !r) return fail(what, r.error().Message);
    if (Result<void> r = body(*this); !r) return fail(what, r.error().Message);
    if (Result<PGResult> r = exec("COMMIT"); !r) return fail(what, r.error().Message);
    return {};
  }

 private:
  Result<PGResult> check(PGResult r, const char* what) {
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    return Error{messageOf(r.get(), what)};
  }
  std::string messageOf(const PGresult* r, const char* what) {
    const char* msg = r ? PQresultErrorMessage(r) : "";
    if (msg == nullptr || *msg == '\0') msg = PQerrorMessage(conn_);
    if (msg == nullptr || *msg == '\0') return std::string(what) + " failed";
    return msg;
  }
  PGconn* conn_;
  const std::vector<std::string>& secrets_;
  const std::string& masked_;
};

// Connects, checks the schema and makes it when create is set, prepares every statement.
Result<std::unique_ptr<PostgresConnection>> connectStore(std::string_view uri, bool create) {
  Masked m = mask(uri);
  const std::string uriText(uri);
  if (!isPostgresURI(uri)) return errorf("store %s: not a PostgreSQL URI", m.Text.c_str());
  char* parseError = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(uriText.c_str(), &parseError)) {
    PQconninfoFree(opts);
  } else {
    std::string detail = parseError ? parseError : "out of memory";
    PQfreemem(parseError);
    return errorf("store %s: not a valid PostgreSQL URI: %s", m.Text.c_str(),
                  oneLine(detail, m.Secrets).c_str());
  }
  // Entries before dbname are defaults the URI overrides. Without them an unreachable host
  // would hold the run for minutes at start-up, and a server that vanishes mid-run for ever.
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "fallback_application_name",
                        "dbname",
                        nullptr};
  const char* values[] = {"10", "30", "10", "3", "60000", "vantrel", uriText.c_str(), nullptr};
  auto conn = std::make_unique<PostgresConnection>();
  conn->Masked = m.Text;
  conn->Handle = PQconnectdbParams(keys, values, 1);
  conn->Secrets = m.Secrets;
  if (conn->Handle == nullptr)
    return errorf("store %s: cannot connect: out of memory", m.Text.c_str());
  if (PQstatus(conn->Handle) != CONNECTION_OK) {
    return errorf("store %s: cannot connect: %s", m.Text.c_str(),
                  oneLine(PQerrorMessage(conn->Handle), m.Secrets).c_str());
  }
  // The server's notices ("relation already exists, skipping") stay off standard error.
  PQsetNoticeProcessor(
      conn->Handle, [](void*, const char*) {}, nullptr);

  Session s(conn->Handle, conn->Secrets, m.Text);
  Result<void> schema = s.transaction("", "BEGIN", [&](Session& t) -> Result<void> {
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
    if (create) {
      if (Result<PGResult> r2 = t.exec(schemaSQL); !r2) return r2.error();
    }
    return {};
  });
  if (!schema) return schema.error();
  // Series are read by a key range in key order. On a table the server has not analysed yet, a
  // bitmap scan and a sort on disk would look cheaper than the index scan that needs no sort.
  if (Result<PGResult> r = s.exec("SET enable_bitmapscan = off"); !r) {
    return s.fail("", r.error().Message);
  }
  for (const Statement& st : statements) {
    PGResult r(PQprepare(conn->Handle, st.Name, st.SQL, static_cast<int>(st.Types.size()),
                         st.Types.data()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      return errorf("store %s: prepare %s: %s", m.Text.c_str(), st.Name,
                    oneLine(PQresultErrorMessage(r.get()), m.Secrets).c_str());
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
      : conn_(std::move(conn)), session_(conn_->Handle, conn_->Secrets, conn_->Masked) {}

  // One writer at a time, as with SQLite: the store's coverage rule reads the ranges, then
  // replaces them, and must not meet another writer between the two.
  Result<void> write(const std::function<Result<void>()>& body) override {
    return transaction("BEGIN", body, true);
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
    if (PQstatus(conn_->Handle) != CONNECTION_OK) return failure("connection lost");
    waiting_.clear();
    enqueue(begin, {}, true);
    if (writing) {
      Params key;
      key.int8(writeLockKey);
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
      PQclear(PQexec(conn_->Handle, "ROLLBACK"));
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
