// tests/support/postgres.cpp: finding or starting the throwaway PostgreSQL cluster.
#include "tests/support/postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>

#include "tests/support/pg_own_cluster.h"

namespace vantrel {

namespace {

TestPostgres find() {
  TestPostgres pg;
  std::filesystem::path state = VANTREL_PG_STATE;
  if (!std::filesystem::exists(state / "uri") && !std::filesystem::exists(state / "skip")) {
    static const OwnPostgresCluster own("vantrel-pg-state-");
    if (!own.started()) {
      pg.Skip = "tests/support/pg_cluster could not start a PostgreSQL server";
      return pg;
    }
    state = own.state();
  }
  if (std::filesystem::exists(state / "skip")) {
    pg.Skip = firstLineOf(state / "skip");
    return pg;
  }
  pg.URI = firstLineOf(state / "uri");
  pg.Password = firstLineOf(state / "password");
  const size_t colon = pg.URI.rfind(':'), slash = pg.URI.rfind('/');
  pg.Port = pg.URI.substr(colon + 1, slash - colon - 1);
  return pg;
}

}  // namespace

bool requireServers() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "0" &&
         std::string_view(ci) != "false";
}

const TestPostgres& testPostgres() {
  // Initialised on first use; threads calling at the same time wait for the one find.
  static const TestPostgres pg = find();
  return pg;
}

std::string freshStoreURI() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates processes, the counter separates calls within one, and the random
  // part makes a clash unlikely when a process id comes round again on the same cluster.
  const std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
                             "_" + std::to_string(rd() % 1000000);
  TestConnection admin(testPostgres().URI);
  // The server quotes the name itself; the function lives only for this session.
  admin.rows(
      "CREATE FUNCTION pg_temp.make_schema(name text) RETURNS void LANGUAGE plpgsql AS "
      "$$ BEGIN EXECUTE format('CREATE SCHEMA %I', name); END $$");
  // CREATE SCHEMA takes no bound parameters, hence the function. Both statements must use this one
  // connection, because pg_temp belongs to its session.
  admin.rows("SELECT pg_temp.make_schema($1)", {schema});
  // %3D is an encoded '='. The schema name has only letters, digits and underscores, so it needs
  // no encoding.
  return testPostgres().URI + "?options=-csearch_path%3D" + schema;
}

TestConnection::TestConnection(const std::string& uri) {
  conn_ = PQconnectdb(uri.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "connect: " << PQerrorMessage(conn_);
  // Replaces libpq's default, which prints notices to standard error.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

TestConnection::~TestConnection() { PQfinish(conn_); }

std::vector<std::vector<std::string>> TestConnection::rows(
    const char* sql, std::initializer_list<std::string> params) {
  std::vector<const char*> values;
  // These pointers borrow from params, which outlives the query call.
  for (const std::string& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0);
  std::vector<std::vector<std::string>> out;
  const ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  }
  // A failed query or a statement without a result set has no tuples, so the result is empty. The
  // cells are copied into strings before PQclear frees them.
  for (int i = 0; i < PQntuples(r); ++i) {
    out.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j) {
      out.back().push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
    }
  }
  PQclear(r);
  return out;
}

std::string TestConnection::scalar(const char* sql, std::initializer_list<std::string> params) {
  auto r = rows(sql, params);
  // A failed query also lands here, with no rows, and so records a second failure.
  if (r.size() != 1 || r[0].size() != 1) {
    ADD_FAILURE() << sql << ": not one value";
    return "";
  }
  return r[0][0];
}

}  // namespace vantrel
