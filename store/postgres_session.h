// store/postgres_session.h: one connection to the server and the work of one transaction on
// it: every wait bounded, every message on one line and free of the password.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "store/names.h"
#include "store/postgres.h"
#include "store/postgres_wire.h"

namespace vantrel::pg {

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
std::string oneLine(std::string_view text, const std::vector<std::string>& secrets);

struct PostgresConnection {
  PGconn* Handle = nullptr;
  std::vector<std::string> Secrets;
  std::string Masked;
  std::chrono::milliseconds Silence = defaultSilence;  // a silent server is given up after it
  int64_t WriteLockKey = writeLockKey;                 // this store's writer lock
  ~PostgresConnection() { PQfinish(Handle); }
};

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

  Result<PGResult> exec(const char* sql);
  // An unnamed statement; types gives each parameter's type.
  Result<PGResult> query(const char* sql, std::span<const Oid> types, Params& p);
  Result<PGResult> prepare(const char* name, const char* sql, std::span<const Oid> types);
  // Why every call fails: the connection was lost, or given up.
  std::string lost() const { return givenUp_.empty() ? "connection lost" : givenUp_; }
  Error fail(std::string_view what, std::string_view detail);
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
  Result<void> pipeline(std::string_view what, std::span<Step> steps);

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
  Result<PGResult> check(PGResult r, const char* what);
  // Like PQexec: the first error, or else the last result; none when the server fell silent.
  PGResult lastResult();
  // Waits until a whole result is in, at most silence_ between two reads from the server.
  bool awaited();
  // Ends the connection from this side; libpq then sees it closed.
  void shut();
  std::string silenceText() const;
  std::string messageOf(const PGresult* r, const char* what);
  PGconn* conn_;
  const std::vector<std::string>& secrets_;
  const std::string& masked_;
  std::chrono::milliseconds silence_;
  bool silent_ = false;    // the server sent nothing for silence_: the connection is shut
  bool timedOut_ = false;  // a statement or lock time-out: shut once its results are read
  std::string givenUp_;    // why the connection was shut
};

// Connects with our defaults for what the URI leaves unsaid. Without them an unreachable host
// would hold the run for minutes at start-up, and a server that vanishes mid-run for ever.
Result<std::unique_ptr<PostgresConnection>> connectOnly(std::string_view uri, const MaskedName& m);

// Gives the session our statement and lock time-outs where neither the URI (options=-c …), the
// role, the database nor the server's configuration set one, and returns how long the client
// waits for a silent server: the statement time-out in force plus connect_timeout.
Result<std::chrono::milliseconds> setTimeouts(PostgresConnection& conn);

}  // namespace vantrel::pg
