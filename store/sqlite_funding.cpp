// store/sqlite_funding.cpp: funding in the SQLite store, with bound parameters only. Funding is
// read and written once per instrument and run, so its statements are prepared for each use.
#include "store/sqlite_funding.h"

#include <functional>
#include <memory>

namespace vantrel {

namespace {

using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// sqlite3_errmsg describes the latest call on db, so this has to run before any other call on that
// connection.
Error failure(sqlite3* db, const std::string& shown) {
  return errorf("store %s: %s", shown.c_str(), sqlite3_errmsg(db));
}

// The returned handle owns the statement and finalizes it on every way out of the caller. When
// preparing fails SQLite leaves raw null, so there is nothing to finalize.
Result<Stmt> prepared(sqlite3* db, const std::string& shown, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return failure(db, shown);
  return Stmt(raw, &sqlite3_finalize);
}

void bindInst(sqlite3_stmt* s, std::string_view inst) {
  // The length is passed because a string_view need not end in a zero byte, and SQLITE_TRANSIENT
  // makes SQLite take its own copy.
  sqlite3_bind_text(s, 1, inst.data(), static_cast<int>(inst.size()), SQLITE_TRANSIENT);
}

// Runs s to its end, row taking each row; then resets it for the next use.
Result<void> steps(sqlite3* db, const std::string& shown, sqlite3_stmt* s,
                   const std::function<void(sqlite3_stmt*)>& row = {}) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (row) row(s);
  }
  // Resetting comes before the check so that a failed statement is reset too; sqlite3_reset
  // reports the failed step's error again, so the message still fits. Bindings survive a reset,
  // which lets callers bind the instrument once and step many times.
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return failure(db, shown);
  return {};
}

}  // namespace

Result<FundingKept> sqliteFunding(sqlite3* db, const std::string& shown, std::string_view inst) {
  FundingKept out;
  // The two reads open no transaction here, so they see one state of the store only if the caller
  // holds one.
  for (const bool spans : {true, false}) {
    Result<Stmt> s = prepared(db, shown,
                              spans ? "SELECT span_from, span_to FROM funding_spans WHERE "
                                      "inst_id = ?1 ORDER BY span_from"
                                    : "SELECT funding_time, rate FROM funding WHERE inst_id = ?1 "
                                      "ORDER BY funding_time");
    if (!s) return s.error();
    bindInst(s.value().get(), inst);
    Result<void> r = steps(db, shown, s.value().get(), [&](sqlite3_stmt* row) {
      if (spans) {
        out.Spans.push_back({sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)});
      } else {
        out.Rates.push_back({sqlite3_column_int64(row, 0), sqlite3_column_double(row, 1)});
      }
    });
    if (!r) return r.error();
  }
  return out;
}

// Rates are replaced only within in, both ends included: for 100 to 200, rates at 100 and 200 go
// and one at 201 stays. Spans are replaced altogether, so the caller passes the instrument's full
// list. The deletes and inserts form one change only inside a transaction of the caller's.
Result<void> sqliteReplaceFunding(sqlite3* db, const std::string& shown, std::string_view inst,
                                  FundingSpan in, std::span<const FundingRate> rates,
                                  std::span<const FundingSpan> spans) {
  for (const char* sql : {"DELETE FROM funding WHERE inst_id = ?1 AND funding_time BETWEEN ?2 "
                          "AND ?3",
                          "DELETE FROM funding_spans WHERE inst_id = ?1"}) {
    Result<Stmt> s = prepared(db, shown, sql);
    if (!s) return s.error();
    bindInst(s.value().get(), inst);
    // Only the rates' DELETE has three parameters; the spans' has just the instrument.
    if (sqlite3_bind_parameter_count(s.value().get()) == 3) {
      sqlite3_bind_int64(s.value().get(), 2, in.From);
      sqlite3_bind_int64(s.value().get(), 3, in.To);
    }
    if (Result<void> r = steps(db, shown, s.value().get()); !r) return r;
  }
  // A rate whose time is already kept overwrites that row, and of two with the same time the later
  // one wins.
  Result<Stmt> put =
      prepared(db, shown,
               "INSERT OR REPLACE INTO funding (inst_id, funding_time, rate) VALUES (?1, ?2, ?3)");
  if (!put) return put.error();
  bindInst(put.value().get(), inst);
  for (const FundingRate& r : rates) {
    sqlite3_bind_int64(put.value().get(), 2, r.Time);
    sqlite3_bind_double(put.value().get(), 3, r.Rate);
    if (Result<void> d = steps(db, shown, put.value().get()); !d) return d;
  }
  // A plain INSERT: two spans with the same From break the primary key and end in an error.
  Result<Stmt> span = prepared(
      db, shown, "INSERT INTO funding_spans (inst_id, span_from, span_to) VALUES (?1, ?2, ?3)");
  if (!span) return span.error();
  bindInst(span.value().get(), inst);
  for (const FundingSpan& s : spans) {
    sqlite3_bind_int64(span.value().get(), 2, s.From);
    sqlite3_bind_int64(span.value().get(), 3, s.To);
    if (Result<void> d = steps(db, shown, span.value().get()); !d) return d;
  }
  return {};
}

// UNION drops duplicates, so an instrument found in both tables is listed once, and one with spans
// but no rates is still listed.
Result<std::vector<std::string>> sqliteFundingInstruments(sqlite3* db, const std::string& shown) {
  Result<Stmt> s = prepared(db, shown,
                            "SELECT inst_id FROM funding_spans UNION SELECT inst_id FROM funding "
                            "ORDER BY 1");
  if (!s) return s.error();
  std::vector<std::string> out;
  Result<void> r = steps(db, shown, s.value().get(), [&](sqlite3_stmt* row) {
    // The text is fetched before its byte count, so that the count is that of the text returned.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    out.emplace_back(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(row, 0)));
  });
  if (!r) return r.error();
  return out;
}

}  // namespace vantrel
