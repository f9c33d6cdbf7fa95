// tests/support/postgres.h: a real PostgreSQL server for the store's tests: the throwaway cluster
// ctest starts once (tests/support/pg_cluster), or, run by hand, one started for this process.
#pragma once

#include <libpq-fe.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct TestPostgres {
  std::string URI;       // postgresql://vantrel:<password>@127.0.0.1:<port>/postgres
  std::string Password;  // the role's
  std::string Port;
  std::string Skip;  // why there is no server: the tests skip with it
};
const TestPostgres& testPostgres();

// Skipped without a server, except under CI: a gate that failed to install one must not pass.
bool requireServers();
#define VANTREL_REQUIRE_POSTGRES()                                                     \
  do {                                                                                 \
    if (!::vantrel::testPostgres().Skip.empty()) {                                     \
      if (::vantrel::requireServers()) {                                               \
        GTEST_FAIL() << ::vantrel::testPostgres().Skip << " (CI is set: no skipping)"; \
      }                                                                                \
      GTEST_SKIP() << ::vantrel::testPostgres().Skip;                                  \
    }                                                                                  \
  } while (0)

// The server's URI with a fresh schema of its own first on the search path, so that each test
// meets an empty store however many run at once.
std::string freshStoreURI();

// A plain connection for checks and interference; every failure fails the test.
class TestConnection {
 public:
  explicit TestConnection(const std::string& uri);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;
  // The rows of sql as text, parameters bound as text; NULL reads as "NULL".
  std::vector<std::vector<std::string>> rows(const char* sql,
                                             std::initializer_list<std::string> params = {});
  std::string scalar(const char* sql, std::initializer_list<std::string> params = {});

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace vantrel
