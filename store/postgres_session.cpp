// store/postgres_session.cpp: connecting with our defaults and time-outs, and one transaction's
// statements, alone or pipelined, on libpq's asynchronous calls.
#include "store/postgres_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

namespace vantrel::pg {

// Folds each run of blanks into one space and drops those at either end: "\nERROR:  no  such\n"
// becomes "ERROR: no such". A blank is written only once a later character follows, so none
// trails.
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
  // Both forms are searched: a password with two spaces in a row survives only in the raw text,
  // and one broken across lines may appear only in the folded one. An empty secret would match any
  // text, so the list must hold none.
  for (const std::string& s : secrets) {
    if (text.find(s) != std::string_view::npos || out.find(s) != std::string::npos) {
      return "(the server's message is withheld: it repeats the password)";
    }
  }
  return out;
}

// Sends the text by the simple protocol, so one call may hold several statements, as the schema's
// do, and values come back as text.
Result<PGResult> Session::exec(const char* sql) {
  return check(PQsendQuery(conn_, sql) == 1 ? lastResult() : PGResult(), sql);
}

Result<PGResult> Session::query(const char* sql, std::span<const Oid> types, Params& p) {
  // The final 1 asks for binary results, so a reader must decode the values by type rather than
  // parse them as digits.
  const int sent = PQsendQueryParams(conn_, sql, p.count(), types.data(), p.values(), p.lengths(),
                                     p.formats(), 1);
  return check(sent == 1 ? lastResult() : PGResult(), sql);
}

Result<PGResult> Session::prepare(const char* name, const char* sql, std::span<const Oid> types) {
  const int sent = PQsendPrepare(conn_, name, sql, static_cast<int>(types.size()), types.data());
  return check(sent == 1 ? lastResult() : PGResult(), name);
}

// Rolls back only when the connection is up and a transaction is open. The rollback's own result
// is ignored so that the first error is the one reported. Messages gathered elsewhere in the
// session are raw; this is where they are folded and screened for secrets.
Error Session::fail(std::string_view what, std::string_view detail) {
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    (void)exec("ROLLBACK");
  }
  if (what.empty())
    return errorf("store %s: %s", masked_.c_str(), oneLine(detail, secrets_).c_str());
  return errorf("store %s: %.*s: %s", masked_.c_str(), static_cast<int>(what.size()), what.data(),
                oneLine(detail, secrets_).c_str());
}

// Queues every step, closes the batch with a sync, then reads the results in the order sent. A
// Take may already have run when a later step fails, so what it gathered counts only if the whole
// call succeeds.
Result<void> Session::pipeline(std::string_view what, std::span<Step> steps) {
  if (PQstatus(conn_) != CONNECTION_OK) return fail(what, lost());
  if (PQenterPipelineMode(conn_) != 1) return fail(what, PQerrorMessage(conn_));
  std::string error;
  size_t sent = 0;
  Params none;
  for (Step& st : steps) {
    Params& p = st.P ? *st.P : none;
    // Steps given as SQL text pass no parameter types, which leaves the server to infer them.
    const int ok = st.Text ? PQsendQueryParams(conn_, st.Statement, p.count(), nullptr, p.values(),
                                               p.lengths(), p.formats(), 1)
                           : PQsendQueryPrepared(conn_, st.Statement, p.count(), p.values(),
                                                 p.lengths(), p.formats(), 1);
    if (ok != 1) {
      error = PQerrorMessage(conn_);
      break;
    }
    ++sent;
  }
  // Sent even when a step could not be queued: the steps before it still need an end to their
  // batch, or their results could not be read and pipeline mode left.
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
      // After one step fails, the server answers the rest of the batch as aborted. Those results
      // are read but not reported, so the error stays that of the step that caused it: if step 2
      // of 4 fails, 3 and 4 add nothing.
      if (error.empty() && steps[i].Take) steps[i].Take(r.get());
    } else if (st != PGRES_PIPELINE_ABORTED && error.empty()) {
      error = messageOf(r.get(), steps[i].Statement);
    }
    // A null closes each step's results. Left unread, it would be taken for a lost connection on
    // the next turn of the loop.
    if (awaited()) PGResult(PQgetResult(conn_));  // the end of this step's results
  }
  // The sync has a result of its own, which must be read before pipeline mode can be left. The
  // count keeps the loop finite whatever arrives.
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

// A null result means that sending failed or that the server fell silent; it is treated as a fatal
// error. The connection is shut only after the message has been copied, since shutting it reads
// from the connection again.
Result<PGResult> Session::check(PGResult r, const char* what) {
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  if (!r && silent_) return Error{silenceText()};
  Error e{messageOf(r.get(), what)};
  if (timedOut_) shut();
  return e;
}

// Reads until libpq returns null, as it must before another command can be sent. A failed result
// replaces a good one and is then kept, so a later success cannot hide it.
PGResult Session::lastResult() {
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

// Returns true when PQgetResult can be called without blocking, which includes a broken
// connection. The time limit starts afresh after each read, so a long answer that keeps arriving
// is not cut off.
bool Session::awaited() {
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

// Closes the traffic but leaves the handle valid, because PostgresConnection owns it and frees it.
// The read afterwards lets libpq notice the end, so later status checks fail.
void Session::shut() {
  if (PQsocket(conn_) >= 0) ::shutdown(PQsocket(conn_), SHUT_RDWR);
  (void)PQconsumeInput(conn_);
}

std::string Session::silenceText() const {
  return "no answer from the server in " + std::to_string(silence_.count()) + " ms";
}

std::string Session::messageOf(const PGresult* r, const char* what) {
  // A statement or lock time-out says the server is stuck for us: the store is given up.
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  // 57014 also reports a statement cancelled by an administrator, so that gives the store up too.
  const bool stuck = state != nullptr &&
                     (std::string_view(state) == "57014" || std::string_view(state) == "55P03");
  const char* msg = r ? PQresultErrorMessage(r) : "";
  // Only marks the connection here: the caller shuts it once the remaining results have been read.
  if (stuck) {
    timedOut_ = true;
    givenUp_ = "given up after: " + oneLine(msg == nullptr ? "" : msg, secrets_);
  }
  if (msg == nullptr || *msg == '\0') msg = PQerrorMessage(conn_);
  if (msg == nullptr || *msg == '\0') return std::string(what) + " failed";
  return msg;
}

Result<std::unique_ptr<PostgresConnection>> connectOnly(std::string_view uri, const MaskedName& m) {
  const std::string uriText(uri);
  if (!isPostgresStore(uri)) return errorf("store %s: not a PostgreSQL URI", m.Text.c_str());
  char* parseError = nullptr;
  // Parsed once before connecting, so that a malformed string is reported as such without any
  // network wait.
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
  // Keys and values pair up by position and both end in null, so an entry must be added to or
  // removed from both at the same place.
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
  // Created before connecting so that its destructor frees the handle on every return below; libpq
  // hands one back even when the connection failed.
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

namespace {

// The connection's connect_timeout in milliseconds, as libpq took it.
std::chrono::milliseconds connectTimeoutOf(PGconn* conn) {
  int64_t seconds = defaultConnectSeconds;
  PQconninfoOption* opts = PQconninfo(conn);
  for (const PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
      const std::string_view v = o->val;
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // A missing, zero, negative or partly numeric value keeps the default, and the rest is
      // capped at a day: "30" gives 30 seconds, "10s" gives the default 10.
      if (ec == std::errc() && end == v.data() + v.size() && n > 0)
        seconds = std::min<int64_t>(n, 86'400);
    }
  }
  PQconninfoFree(opts);
  return std::chrono::seconds(seconds);
}

}  // namespace

// Runs on a temporary session with the default silence limit, as the real one is not known yet.
// The result is returned, not stored in conn.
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
  // Zero means the server has no statement time-out, yet the client still needs a bound, so the
  // default stands in. With both defaults the wait is 20000 + 10000 = 30000 ms; with 60000 and a
  // connect_timeout of 5 it is 65000 ms.
  const std::chrono::milliseconds statement =
      ms > 0 ? std::chrono::milliseconds(std::min<int64_t>(ms, INT32_MAX)) : defaultStatement;
  return statement + connectTimeoutOf(conn.Handle);
}

}  // namespace vantrel::pg
