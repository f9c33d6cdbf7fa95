// tests/store_postgres_test.cpp: what only the PostgreSQL engine has, against a real throwaway
// server: masking, failed start-up, the schema, and a connection lost mid-write. The behaviour
// both engines share is in store_backends_test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "store/backend.h"
#include "store/postgres.h"
#include "store/store.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t minute = 60'000;

std::unique_ptr<CandleStore> openStore(const std::string& uri) {
  Result<std::unique_ptr<CandleStore>> s = CandleStore::open(uri, false);
  EXPECT_TRUE(s) << s.error().Message;
  return s ? std::move(s).value() : nullptr;
}

// The newest page of a series: n final candles before after.
CandlePage pageBefore(int64_t after, int64_t n) {
  CandlePage p;
  for (int64_t t = after - n * minute; t < after; t += minute) {
    const double x = static_cast<double>(t / minute);
    p.Candles.push_back({t, x + 0.5, x + 1.25, x - 0.75, x + 0.125, x * 3});
  }
  p.Rows = p.Candles.size();
  return p;
}

TEST(PostgresURI, RecognisedByScheme) {
  struct Case {
    std::string_view In;
    bool Want;
  };
  const Case cases[] = {{"postgresql://host/db", true},
                        {"postgres://h", true},
                        {"postgresql:host", false},
                        {"POSTGRESQL://h", false},
                        {"store.db", false},
                        {"./postgres://x", false},
                        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(isPostgresURI(c.In), c.Want) << c.In;
}

// Every query value is masked: a misspelt parameter may hold a password.
TEST(PostgresURI, MaskingHidesEveryPassword) {
  struct Case {
    std::string_view In, Want;
  };
  const Case cases[] = {
      {"postgresql://host/db", "postgresql://host/db"},
      {"postgresql://u@host", "postgresql://u@host"},
      {"postgresql://u:secret@host:5432/db", "postgresql://u:***@host:5432/db"},
      {"postgres://u:secret@h1:5432,h2:5433/db?sslmode=require",
       "postgres://u:***@h1:5432,h2:5433/db?sslmode=***"},
      {"postgresql://u:@host", "postgresql://u:@host"},
      {"postgresql://:secret@host", "postgresql://:***@host"},
      // libpq takes "p" up to the first '@'; all of "p@ss" is hidden.
      {"postgresql://u:p@ss@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u:p%40ss%2Fw@host", "postgresql://u:***@host"},
      {"postgresql://u:pa?ss@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u:pa:ss@[::1]:5432/db", "postgresql://u:***@[::1]:5432/db"},
      {"postgresql://host/db?user=u&password=secret&sslmode=verify-full",
       "postgresql://host/db?user=***&password=***&sslmode=***"},
      {"postgresql://host?password=secret", "postgresql://host?password=***"},
      {"postgresql://host/db?pass%77ord=secret", "postgresql://host/db?pass%77ord=***"},
      {"postgresql://host/db?sslpassword=keypass&sslcert=c.pem",
       "postgresql://host/db?sslpassword=***&sslcert=***"},
      {"postgresql://u:a@host/db?password=b&password=c",
       "postgresql://u:***@host/db?password=***&password=***"},
      {"postgresql://host/db?password=", "postgresql://host/db?password="},
      // An unencoded '@' in a query's value: the value is masked whole.
      {"postgresql://host?password=x@y/z", "postgresql://host?password=***"},
      {"postgresql://h?password=x:y@h2", "postgresql://h?password=***"},
      // A password holding '/', '@' or '?' is hidden whole, whatever libpq makes of it.
      {"postgresql://u:ab/cd@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u:a@b/c@host/db?x=1", "postgresql://u:***@host/db?x=***"},
      {"postgresql://host/db?passwordx=1&xpassword=2",
       "postgresql://host/db?passwordx=***&xpassword=***"},
      // libpq's keyword form: every value, quoted or not; what does not parse is not shown.
      {"host=db password=secret", "host=*** password=***"},
      {"  password = 'se\\' cret'  dbname=x", "password=*** dbname=***"},
      {"host=db password", "host=*** password"},
      {"host=db pass word", "host=*** pass ***"},
      // SQLite's file: URIs and plain names: their query values.
      {"file:/data/c.db?immutable=1&vfs=unix", "file:/data/c.db?immutable=***&vfs=***"},
      {"/data/u:p@c.db", "/data/u:p@c.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedPostgresURI(c.In), c.Want) << c.In;
}

TEST(PostgresStoreOpen, FailuresNameTheStoreWithoutThePassword) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string port = testPostgres().Port, good = testPostgres().Password;
  const RefusingPort refusing;
  const std::string closed = std::to_string(refusing.port());
  struct Case {
    std::string URI, Want, Secret;
  };
  const Case cases[] = {
      {"postgresql://vantrel:Wrong-Pass-1@127.0.0.1:" + port + "/postgres",
       "store postgresql://vantrel:***@127.0.0.1:" + port +
           "/postgres: cannot connect: connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL: password authentication failed for user \"vantrel\"",
       "Wrong-Pass-1"},
      {"postgresql://vantrel@127.0.0.1:" + port + "/postgres?password=Wrong-Pass-2",
       "store postgresql://vantrel@127.0.0.1:" + port +
           "/postgres?password=***: cannot connect: connection to server at \"127.0.0.1\", port " +
           port + " failed: FATAL: password authentication failed for user \"vantrel\"",
       "Wrong-Pass-2"},
      {"postgresql://vantrel:" + good + "@127.0.0.1:" + closed + "/postgres",
       "store postgresql://vantrel:***@127.0.0.1:" + closed +
           "/postgres: cannot connect: connection to server at \"127.0.0.1\", port " + closed +
           " failed: Connection refused Is the server running on that host and accepting TCP/IP "
           "connections?",
       good},
      // libpq's own text would repeat the bad token, which holds the password.
      {"postgresql://vantrel:se%zzcret@127.0.0.1:" + port + "/postgres",
       "store postgresql://vantrel:***@127.0.0.1:" + port +
           "/postgres: not a valid PostgreSQL URI: (the server's message is withheld: it repeats "
           "the password)",
       "se%zzcret"},
      {"postgresql://vantrel:" + good + "@127.0.0.1:" + port + "/postgres?nosuchparameter=1",
       "store postgresql://vantrel:***@127.0.0.1:" + port +
           "/postgres?nosuchparameter=***: not a valid PostgreSQL URI: invalid URI query "
           "parameter: "
           "\"nosuchparameter\"",
       good},
      {"postgresql://vantrel:" + good + "@127.0.0.1:" + port + "/nosuchdb",
       "store postgresql://vantrel:***@127.0.0.1:" + port +
           "/nosuchdb: cannot connect: connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL: database \"nosuchdb\" does not exist",
       good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(c.URI, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message, c.Want);
    EXPECT_EQ(s.error().Message.find(c.Secret), std::string::npos);
    EXPECT_EQ(s.error().Message.find('\n'), std::string::npos);
  }
}

TEST(PostgresStoreOpen, ConnectsWithThePasswordInTheQueryAndPassesParametersThrough) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string uri = "postgresql://vantrel@127.0.0.1:" + testPostgres().Port +
                          "/postgres?password=" + testPostgres().Password +
                          "&sslmode=disable&application_name=shard-7";
  std::unique_ptr<CandleStore> s = openStore(uri);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path(), "postgresql://vantrel@127.0.0.1:" + testPostgres().Port +
                           "/postgres?password=***&sslmode=***&application_name=***");
  TestConnection admin(testPostgres().URI);
  EXPECT_EQ(admin.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                         {"shard-7"}),
            "1");
}

TEST(PostgresStoreOpen, SchemaIsMadeOnceAndForeignTablesAreRefused) {
  VANTREL_REQUIRE_POSTGRES();
  // Workers that start at the same moment all find one schema.
  const std::string uri = freshStoreURI();
  std::vector<std::thread> workers;
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i) {
    workers.emplace_back([&, i] {
      Result<std::unique_ptr<CandleStore>> s = CandleStore::open(uri, false);
      if (!s) errors[i] = s.error().Message;
    });
  }
  for (std::thread& w : workers) w.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  TestConnection db(uri);
  EXPECT_EQ(db.scalar("SELECT value FROM store_meta WHERE key = 'schema_version'"), "3");

  struct Case {
    std::string Name;
    std::vector<const char*> Setup;
    std::string Want;
  };
  const Case cases[] = {
      {"another program's candles",
       {"CREATE TABLE candles (id int)"},
       "not a candle store: its table candles belongs to another program"},
      {"another program's store_meta",
       {"CREATE TABLE store_meta (key text, value text)",
        "INSERT INTO store_meta VALUES ('program', 'other')"},
       "not a candle store: its table store_meta belongs to another program"},
      {"a newer schema",
       {"CREATE TABLE store_meta (key text, value text)",
        "INSERT INTO store_meta VALUES ('program', 'vantrel'), ('schema_version', '4')"},
       "schema version 4 is not this program's 3"},
      {"another program's funding",
       {"CREATE TABLE funding (id int)"},
       "not a candle store: its table funding belongs to another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string other = freshStoreURI();
    TestConnection setup(other);
    for (const char* sql : c.Setup) setup.rows(sql);
    Result<std::unique_ptr<CandleStore>> s = CandleStore::open(other, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message, "store " + maskedPostgresURI(other) + ": " + c.Want);
    EXPECT_EQ(setup.scalar("SELECT to_regclass('series') IS NULL"), "t")
        << "a refused store is left as it was";
  }
}

// The first schema version as vantrel wrote it: one row a candle.
constexpr const char* versionOneSQL = R"(
CREATE TABLE store_meta (key text PRIMARY KEY, value text NOT NULL);
CREATE TABLE series (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, inst_id text NOT NULL,
  bar text NOT NULL, history_begins bigint, UNIQUE (inst_id, bar));
CREATE TABLE candles (series bigint NOT NULL, forming boolean NOT NULL, open_time bigint NOT NULL,
  open double precision NOT NULL, high double precision NOT NULL, low double precision NOT NULL,
  close double precision NOT NULL, volume double precision NOT NULL,
  PRIMARY KEY (series, open_time));
CREATE INDEX candles_forming ON candles (series, open_time) WHERE forming;
CREATE TABLE coverage (series bigint NOT NULL, lo bigint NOT NULL, hi bigint NOT NULL,
  PRIMARY KEY (series, lo));
CREATE TABLE listing_saved (one integer PRIMARY KEY CHECK (one = 1), instruments bigint NOT NULL);
CREATE TABLE listing (pos integer PRIMARY KEY, inst_id text NOT NULL, state text NOT NULL,
  settle_ccy text NOT NULL, ct_type text NOT NULL);
INSERT INTO store_meta VALUES ('program', 'vantrel'), ('schema_version', '1');
INSERT INTO series (inst_id, bar, history_begins) VALUES ('ODD-USDT-SWAP', '1m', -60000),
  ('BTC-USDT-SWAP', '1H', NULL);
INSERT INTO candles VALUES
  (1, false, -60000, '-0', 'Infinity', '-Infinity', '4.9406564584124654e-324', 'NaN'),
  (1, false, 0, 0.1, 1.7976931348623157e308, -2.2250738585072014e-308, 3, 12.5),
  (1, true, 60000, 1, '-0', 1e-300, 2, 0);
INSERT INTO candles SELECT 2, false, t * 3600000::bigint, t, t + 1, t - 1, t, 10
  FROM generate_series(0, 2999) AS t;
INSERT INTO coverage VALUES (1, -60000, 60000), (2, 0, 3000 * 3600000::bigint);
INSERT INTO listing VALUES (0, 'ODD-USDT-SWAP', 'live', 'USDT', 'linear');
INSERT INTO listing_saved VALUES (1, 1);
)";

void makeVersionOne(TestConnection& db) {
  const std::string v1 = versionOneSQL;
  for (size_t at = 0, end; (end = v1.find(";\n", at)) != std::string::npos; at = end + 2) {
    db.rows(v1.substr(at, end - at).c_str());
  }
}

TEST(PostgresStoreOpen, AVersionOneStoreIsUpgradedInPlace) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string uri = freshStoreURI();
  TestConnection db(uri);
  makeVersionOne(db);
  std::unique_ptr<CandleStore> s = openStore(uri);
  ASSERT_TRUE(s);
  EXPECT_EQ(db.scalar("SELECT value FROM store_meta WHERE key = 'schema_version'"), "3");
  EXPECT_EQ(db.scalar("SELECT to_regclass('candles') IS NULL"), "t");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM funding_spans"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM series WHERE origin IS NULL"), "2");

  Result<CandlePage> odd = s->storedPage("ODD-USDT-SWAP", "1m", std::nullopt, 10);
  ASSERT_TRUE(odd) << odd.error().Message;
  const double inf = std::numeric_limits<double>::infinity(),
               nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Candle> want = {
      {-minute, -0.0, inf, -inf, 5e-324, nan},
      {0, 0.1, 1.7976931348623157e308, -2.2250738585072014e-308, 3, 12.5},
      {minute, 1, -0.0, 1e-300, 2, 0}};
  ASSERT_EQ(odd.value().Candles.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Candle &g = odd.value().Candles[i], &w = want[i];
    for (auto [a, b] : {std::pair{g.Open, w.Open},
                        {g.High, w.High},
                        {g.Low, w.Low},
                        {g.Close, w.Close},
                        {g.Volume, w.Volume}}) {
      EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << i;
    }
  }
  EXPECT_EQ(odd.value().Forming, minute);
  // Coverage and the beginning of the history still prove pages; the listing is kept.
  EXPECT_TRUE(s->provenPage("ODD-USDT-SWAP", "1m", minute, 5));
  std::optional<CandlePage> hours =
      s->provenPage("BTC-USDT-SWAP", "1H", int64_t{3000} * 3'600'000, 3000);
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->Candles.size(), 3000u);
  EXPECT_EQ(hours->Candles[2999].Close, 2999);
  Result<std::optional<std::vector<Instrument>>> listing = s->listing();
  ASSERT_TRUE(listing && listing.value());
  EXPECT_EQ(listing.value()->size(), 1u);
}

// An open that finds another session upgrading a version-1 store (the schema lock held here,
// as the upgrade holds it) waits past lock_timeout for it, saying so once, and then finds the
// store upgraded; one told to stop while it waits gives up, leaving the store as it was.
TEST(PostgresStoreOpen, AnOpenDuringAnUpgradeWaitsForIt) {
  VANTREL_REQUIRE_POSTGRES();
  // A database of its own: advisory locks are per database, and the schema lock held here
  // must hold up no other test's store.
  const std::string name = "upgrade_wait_" + std::to_string(::getpid());
  TestConnection admin(testPostgres().URI);
  admin.rows(("CREATE DATABASE " + name).c_str());
  const std::string server = testPostgres().URI;
  const std::string base = server.substr(0, server.rfind('/') + 1) + name;
  // A lock_timeout shorter than the hold, which an open that waited on the lock would run into.
  const std::string uri = base + "?options=-clock_timeout%3D200";
  std::optional<TestConnection> db(std::in_place, base);
  makeVersionOne(*db);
  const std::string version = "SELECT value FROM store_meta WHERE key = 'schema_version'";
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "waited");
    TestConnection upgrade(base);
    upgrade.rows("BEGIN");
    upgrade.rows("SELECT pg_advisory_xact_lock($1::bigint)",
                 {std::to_string(postgresSchemaLockKey)});
    std::atomic<int> told{0};
    std::atomic<bool> ended{false};
    std::vector<std::string> notes;  // the opener's until it ends
    const UpgradeWait wait{[&](const std::string& line) {
                             notes.push_back(line);
                             ++told;
                           },
                           [&] { return stop && told > 0; }};
    std::optional<Result<std::unique_ptr<CandleStore>>> opened;
    std::thread opener([&] {
      opened = CandleStore::open(uri, false, wait);
      ended = true;
    });
    EXPECT_TRUE(eventually([&] { return told > 0 || ended; }, 120s));
    // Held until the stopped open gave up, or a second beyond lock_timeout.
    if (stop) {
      EXPECT_TRUE(eventually([&] { return ended.load(); }, 120s));
    } else {
      std::this_thread::sleep_for(400ms);
      EXPECT_FALSE(ended);
    }
    upgrade.rows("COMMIT");
    opener.join();
    EXPECT_EQ(notes, std::vector<std::string>{upgradeWaitNote(maskedPostgresURI(uri))});
    ASSERT_TRUE(opened);
    if (stop) {
      ASSERT_FALSE(*opened);
      EXPECT_EQ(opened->error().Message,
                "store " + maskedPostgresURI(uri) +
                    ": stopped while waiting for another worker's upgrade");
      EXPECT_EQ(db->scalar(version.c_str()), "1");
    } else {
      EXPECT_TRUE(*opened) << opened->error().Message;
      EXPECT_EQ(db->scalar(version.c_str()), "3");
    }
  }
  db.reset();
  admin.rows(("DROP DATABASE " + name + " WITH (FORCE)").c_str());
}

TEST(PostgresStore, LostConnectionFailsInOneLineAndLeavesNoHalfPage) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string base = freshStoreURI(), uri = base + "&application_name=cut-writer";
  std::unique_ptr<CandleStore> s = openStore(uri);
  ASSERT_TRUE(s);
  std::vector<std::string> failures;
  s->onWriteFailure([&](const Error& e) { failures.push_back(e.Message); });
  s->savePage("XRP-USDT-SWAP", "1m", pageBefore(300 * minute, 300), 300 * minute, 300, true);
  ASSERT_TRUE(s->takingWrites());

  // Cut off while its page is half written: the candles are in, the coverage waits for a lock.
  TestConnection admin(testPostgres().URI), blocker(base);
  blocker.rows("BEGIN");
  blocker.rows("LOCK TABLE coverage IN EXCLUSIVE MODE");
  std::thread writer(
      [&] { s->savePage("XRP-USDT-SWAP", "1m", pageBefore(600 * minute, 300), {}, 300, true); });
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    for (const auto& row : admin.rows("SELECT pid FROM pg_stat_activity WHERE application_name = "
                                      "$1 AND wait_event_type = 'Lock'",
                                      {"cut-writer"})) {
      pid = row[0];
    }
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(pid.empty()) << "the writer never waited for the lock";
  EXPECT_EQ(admin.scalar("SELECT pg_terminate_backend($1)", {pid}), "t");
  writer.join();
  blocker.rows("ROLLBACK");
  EXPECT_FALSE(s->takingWrites());
  ASSERT_EQ(failures.size(), 1u);
  const std::string& cut = failures[0];
  const std::string prefix = "store " + maskedPostgresURI(uri) + ": ";
  EXPECT_TRUE(cut.starts_with(prefix)) << cut;
  EXPECT_NE(cut.find("terminat"), std::string::npos) << cut;
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_EQ(cut.find(testPostgres().Password), std::string::npos);

  // Every later call fails the same way, quickly.
  Result<CandlePage> after = s->storedPage("XRP-USDT-SWAP", "1m", std::nullopt, 1000);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message, prefix + "connection lost");

  // Another connection finds the first page whole and nothing of the second.
  std::unique_ptr<CandleStore> again = openStore(base);
  ASSERT_TRUE(again);
  Result<CandlePage> got = again->storedPage("XRP-USDT-SWAP", "1m", std::nullopt, 1000);
  ASSERT_TRUE(got) << got.error().Message;
  const std::vector<Candle>& kept = got.value().Candles;
  ASSERT_EQ(kept.size(), 300u);
  EXPECT_EQ(kept.front().OpenTime, 0);
  EXPECT_EQ(kept.back().OpenTime, 299 * minute);
  EXPECT_TRUE(again->provenPage("XRP-USDT-SWAP", "1m", 300 * minute, 300));
  EXPECT_FALSE(again->provenPage("XRP-USDT-SWAP", "1m", 600 * minute, 300));
}

}  // namespace
}  // namespace vantrel
