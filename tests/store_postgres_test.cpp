// tests/store_postgres_test.cpp: the PostgreSQL back end against a real throwaway server:
// masking, failed start-up, exact round trips, coverage, the listing, the schema, concurrent
// writers and a connection lost mid-run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "store/postgres.h"
#include "tests/support/postgres.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t minute = 60'000;

// A candle whose values follow from its open time, so that every writer writes the same one.
Candle candleAt(int64_t t) {
  const double x = static_cast<double>(t / minute);
  return {t, x + 0.5, x + 1.25, x - 0.75, x + 0.125, x * 3};
}

std::vector<Candle> candlesFrom(int64_t first, int n) {
  std::vector<Candle> out;
  for (int i = 0; i < n; ++i) out.push_back(candleAt(first + i * minute));
  return out;
}

StorePage pageOf(std::string inst, std::string bar, std::span<const Candle> candles,
                 bool forming = false, std::optional<CoveredRange> covers = {},
                 bool begins = false) {
  return {std::move(inst), std::move(bar), candles, forming, covers, begins};
}

std::unique_ptr<PostgresStore> openStore(const std::string& uri) {
  Result<std::unique_ptr<PostgresStore>> s = PostgresStore::open(uri);
  EXPECT_TRUE(s) << s.error().Message;
  return s ? std::move(s).value() : nullptr;
}

bool sameBits(const Candle& a, const Candle& b) {
  return a.OpenTime == b.OpenTime &&
         std::bit_cast<uint64_t>(a.Open) == std::bit_cast<uint64_t>(b.Open) &&
         std::bit_cast<uint64_t>(a.High) == std::bit_cast<uint64_t>(b.High) &&
         std::bit_cast<uint64_t>(a.Low) == std::bit_cast<uint64_t>(b.Low) &&
         std::bit_cast<uint64_t>(a.Close) == std::bit_cast<uint64_t>(b.Close) &&
         std::bit_cast<uint64_t>(a.Volume) == std::bit_cast<uint64_t>(b.Volume);
}

void expectCandles(const std::vector<Candle>& got, const std::vector<Candle>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(sameBits(got[i], want[i])) << "candle " << i << " at " << want[i].OpenTime;
  }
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
      // An unencoded '@' after a query: libpq would take it all for a user name.
      {"postgresql://host?password=x@y/z", "postgresql://host?password=***@y/z"},
      {"postgresql://h?password=x:y@h2", "postgresql://h?password=***:***@h2"},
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

// A loopback port nothing listens on.
std::string closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

TEST(PostgresStoreOpen, FailuresNameTheStoreWithoutThePassword) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string port = testPostgres().Port, good = testPostgres().Password;
  const std::string closed = closedPort();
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
    Result<std::unique_ptr<PostgresStore>> s = PostgresStore::open(c.URI);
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
  std::unique_ptr<PostgresStore> s = openStore(uri);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->maskedURI(), "postgresql://vantrel@127.0.0.1:" + testPostgres().Port +
                                "/postgres?password=***&sslmode=***&application_name=***");
  TestConnection admin(testPostgres().URI);
  EXPECT_EQ(admin.scalar("SELECT application_name FROM pg_stat_activity WHERE pid = $1",
                         {std::to_string(s->backendPID())}),
            "shard-7");
}

TEST(PostgresStore, RoundTripIsBitExactAndOrdered) {
  VANTREL_REQUIRE_POSTGRES();
  std::unique_ptr<PostgresStore> s = openStore(freshStoreURI());
  ASSERT_TRUE(s);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Candle> odd = {
      {-minute, -0.0, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, 0},
      {0, inf, -inf, std::nan(""), 1e-7, 123456789.123456789},
      {INT64_MAX / 2, 0.00000123, 1e21, -2.25, 100, 9},
  };
  ASSERT_TRUE(s->writePage(pageOf("ODD-USDT-SWAP", "1m", odd)));
  // Pages of one series arrive newest first in a history walk.
  const std::vector<Candle> newer = candlesFrom(100 * minute, 300),
                            older = candlesFrom(-200 * minute, 300);
  ASSERT_TRUE(s->writePage(pageOf("BTC-USDT-SWAP", "1H", newer)));
  ASSERT_TRUE(s->writePage(pageOf("BTC-USDT-SWAP", "1H", older)));
  ASSERT_TRUE(s->writePage(pageOf("BTC-USDT-SWAP", "1m", candlesFrom(0, 2))));

  Result<StoredSeries> got = s->readSeries("ODD-USDT-SWAP", "1m");
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got.value().Candles.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Candle &a = got.value().Candles[i], &b = odd[i];
    EXPECT_EQ(a.OpenTime, b.OpenTime);
    EXPECT_TRUE(sameBits(a, b) || (i == 1 && std::isnan(a.Low))) << i;
  }
  EXPECT_TRUE(std::signbit(got.value().Candles[0].Open));

  got = s->readSeries("BTC-USDT-SWAP", "1H");
  ASSERT_TRUE(got) << got.error().Message;
  std::map<int64_t, Candle> byTime;
  for (const Candle& c : older) byTime[c.OpenTime] = c;
  for (const Candle& c : newer) byTime[c.OpenTime] = c;
  std::vector<Candle> want;
  for (const auto& [t, c] : byTime) want.push_back(c);
  expectCandles(got.value().Candles, want);
  EXPECT_FALSE(got.value().FormingOpenTime);

  // Bounds are from inclusive, to exclusive; an unknown series is empty.
  got = s->readSeries("BTC-USDT-SWAP", "1H", 0, 3 * minute);
  ASSERT_TRUE(got);
  expectCandles(got.value().Candles, candlesFrom(0, 3));
  got = s->readSeries("BTC-USDT-SWAP", "5m");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got.value().Candles.empty());
  EXPECT_TRUE(got.value().Coverage.empty());
  EXPECT_FALSE(got.value().HistoryBegins);
}

TEST(PostgresStore, CoverageMergesRangesThatMeetOrOverlap) {
  VANTREL_REQUIRE_POSTGRES();
  std::unique_ptr<PostgresStore> s = openStore(freshStoreURI());
  ASSERT_TRUE(s);
  struct Case {
    CoveredRange Add;
    std::vector<CoveredRange> Want;
  };
  const Case cases[] = {
      {{100, 200}, {{100, 200}}},
      {{300, 400}, {{100, 200}, {300, 400}}},
      {{200, 250}, {{100, 250}, {300, 400}}},  // touching
      {{50, 120}, {{50, 250}, {300, 400}}},    // overlapping
      {{260, 290}, {{50, 250}, {260, 290}, {300, 400}}},
      {{0, 1000}, {{0, 1000}}},  // swallows all
      {{10, 20}, {{0, 1000}}},   // inside
      {{5, 5}, {{0, 1000}}},     // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Add.From << ".." << c.Add.To);
    ASSERT_TRUE(s->writePage(pageOf("ETH-USDT-SWAP", "5m", {}, false, c.Add)));
    Result<StoredSeries> got = s->readSeries("ETH-USDT-SWAP", "5m");
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got.value().Coverage, c.Want);
  }
  // History begins at the oldest proven start; a later, newer proof does not move it.
  const std::vector<Candle> page = candlesFrom(10 * minute, 3);
  ASSERT_TRUE(s->writePage(pageOf("ETH-USDT-SWAP", "5m", page, false, {}, true)));
  ASSERT_TRUE(
      s->writePage(pageOf("ETH-USDT-SWAP", "5m", candlesFrom(20 * minute, 1), false, {}, true)));
  Result<StoredSeries> got = s->readSeries("ETH-USDT-SWAP", "5m");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().HistoryBegins, 10 * minute);
}

TEST(PostgresStore, FormingCandleGivesWayToFinalNeverTheOtherWay) {
  VANTREL_REQUIRE_POSTGRES();
  std::unique_ptr<PostgresStore> s = openStore(freshStoreURI());
  ASSERT_TRUE(s);
  const auto withClose = [](int64_t t, double close) {
    Candle c = candleAt(t);
    c.Close = close;
    return c;
  };
  struct Write {
    Candle Newest;
    bool Forming;
  };
  struct Case {
    std::string Name;
    std::vector<Write> Writes;
    double WantClose;
    bool WantForming;
  };
  const int64_t t = 5 * minute;
  const Case cases[] = {
      {"forming then final", {{withClose(t, 1), true}, {withClose(t, 2), false}}, 2, false},
      {"final then forming", {{withClose(t, 2), false}, {withClose(t, 1), true}}, 2, false},
      {"forming then later forming", {{withClose(t, 1), true}, {withClose(t, 3), true}}, 3, true},
      {"final then final", {{withClose(t, 2), false}, {withClose(t, 4), false}}, 4, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string inst = "F" + std::to_string(n++) + "-USDT-SWAP";
    for (const Write& w : c.Writes) {
      std::vector<Candle> page = candlesFrom(t - 2 * minute, 2);
      page.push_back(w.Newest);
      ASSERT_TRUE(s->writePage(pageOf(inst, "1m", page, w.Forming)));
    }
    Result<StoredSeries> got = s->readSeries(inst, "1m");
    ASSERT_TRUE(got);
    ASSERT_EQ(got.value().Candles.size(), 3u);
    EXPECT_EQ(got.value().Candles.back().Close, c.WantClose);
    EXPECT_EQ(got.value().FormingOpenTime,
              c.WantForming ? std::optional<int64_t>(t) : std::nullopt);
  }
  // Of a page's candles with equal open times the first is kept.
  const std::vector<Candle> dup = {withClose(0, 7), withClose(0, 8), withClose(minute, 9)};
  ASSERT_TRUE(s->writePage(pageOf("DUP-USDT-SWAP", "1m", dup)));
  Result<StoredSeries> got = s->readSeries("DUP-USDT-SWAP", "1m");
  ASSERT_TRUE(got);
  ASSERT_EQ(got.value().Candles.size(), 2u);
  EXPECT_EQ(got.value().Candles[0].Close, 7);
}

TEST(PostgresStore, ListingIsReplacedWholeAndKeepsTheExchangeOrder) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string uri = freshStoreURI();
  std::unique_ptr<PostgresStore> s = openStore(uri);
  ASSERT_TRUE(s);
  Result<std::optional<std::vector<ListedInstrument>>> got = s->readListing();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(got.value()) << "a store that never saw a listing has none";

  const std::vector<ListedInstrument> first = {{"ZZZ-USDT-SWAP", "live", "USDT", "linear"},
                                               {"AAA-USDT-SWAP", "suspend", "USDT", "linear"},
                                               {"BTC-USD-SWAP", "live", "BTC", "inverse"}};
  const std::vector<ListedInstrument> second = {{"MMM-USDT-SWAP", "live", "USDT", "linear"}};
  for (const auto& listing : {first, second, std::vector<ListedInstrument>{}}) {
    ASSERT_TRUE(s->saveListing(listing));
    got = openStore(uri)->readListing();
    ASSERT_TRUE(got) << got.error().Message;
    ASSERT_TRUE(got.value());
    EXPECT_EQ(*got.value(), listing);
  }
}

TEST(PostgresStoreOpen, SchemaIsMadeOnceAndForeignTablesAreRefused) {
  VANTREL_REQUIRE_POSTGRES();
  // Workers that start at the same moment all find one schema.
  const std::string uri = freshStoreURI();
  std::vector<std::thread> workers;
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i) {
    workers.emplace_back([&, i] {
      Result<std::unique_ptr<PostgresStore>> s = PostgresStore::open(uri);
      if (!s) errors[i] = s.error().Message;
    });
  }
  for (std::thread& w : workers) w.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  TestConnection db(uri);
  EXPECT_EQ(db.scalar("SELECT value FROM store_meta WHERE key = 'schema_version'"), "1");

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
        "INSERT INTO store_meta VALUES ('program', 'vantrel'), ('schema_version', '2')"},
       "schema version 2 is not this program's 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string other = freshStoreURI();
    TestConnection setup(other);
    for (const char* sql : c.Setup) setup.rows(sql);
    Result<std::unique_ptr<PostgresStore>> s = PostgresStore::open(other);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message, "store " + maskedPostgresURI(other) + ": " + c.Want);
    EXPECT_EQ(setup.scalar("SELECT to_regclass('series') IS NULL"), "t")
        << "a refused store is left as it was";
  }
}

TEST(PostgresStore, ConcurrentWritersNeitherLoseNorDuplicateACandle) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string uri = freshStoreURI();
  // Four workers write overlapping pages of the same two series, each in its own order, and
  // one of them sees its newest candle still forming where another sees it final.
  constexpr int workers = 4, pages = 12, pageSize = 100, step = 60;
  std::vector<std::string> errors(workers);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      Result<std::unique_ptr<PostgresStore>> s = PostgresStore::open(uri);
      if (!s) {
        errors[static_cast<size_t>(w)] = s.error().Message;
        return;
      }
      for (int k = 0; k < pages; ++k) {
        const int p = (w % 2 == 0) ? k : pages - 1 - k;
        const int64_t from = static_cast<int64_t>(p * step + w * 7) * minute;
        const std::vector<Candle> page = candlesFrom(from, pageSize);
        for (const char* bar : {"1m", "3m"}) {
          const bool forming = w == 0 && p == pages - 1;
          Result<void> r = s.value()->writePage(
              pageOf("SOL-USDT-SWAP", bar, page, forming,
                     CoveredRange{from, from + (pageSize - (forming ? 1 : 0)) * minute}));
          if (!r) errors[static_cast<size_t>(w)] = r.error().Message;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  const int64_t first = 0, last = static_cast<int64_t>((pages - 1) * step + 3 * 7 + pageSize - 1);
  std::unique_ptr<PostgresStore> s = openStore(uri);
  ASSERT_TRUE(s);
  for (const char* bar : {"1m", "3m"}) {
    SCOPED_TRACE(bar);
    Result<StoredSeries> got = s->readSeries("SOL-USDT-SWAP", bar);
    ASSERT_TRUE(got) << got.error().Message;
    expectCandles(got.value().Candles, candlesFrom(first, static_cast<int>(last + 1)));
    EXPECT_FALSE(got.value().FormingOpenTime) << "final candles of other workers win";
    EXPECT_EQ(got.value().Coverage, (std::vector<CoveredRange>{{first, (last + 1) * minute}}));
  }
  TestConnection db(uri);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM series"), "2");
}

// Waits until the server process pid waits for a lock.
bool waitsForLock(TestConnection& admin, int pid) {
  for (int i = 0; i < 500; ++i) {
    if (admin.scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND "
                     "wait_event_type = 'Lock'",
                     {std::to_string(pid)}) == "1") {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PostgresStore, LostConnectionFailsInOneLineAndLeavesNoHalfPage) {
  VANTREL_REQUIRE_POSTGRES();
  const std::string uri = freshStoreURI();
  std::unique_ptr<PostgresStore> s = openStore(uri);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->writePage(
      pageOf("XRP-USDT-SWAP", "1m", candlesFrom(0, 300), false, CoveredRange{0, 300 * minute})));

  // Cut off while its page is half written: the candles are in, the coverage waits for a lock.
  TestConnection admin(testPostgres().URI), blocker(uri);
  blocker.rows("BEGIN");
  blocker.rows("LOCK TABLE coverage IN EXCLUSIVE MODE");
  Result<void> cut;
  std::thread writer([&] {
    cut = s->writePage(pageOf("XRP-USDT-SWAP", "1m", candlesFrom(300 * minute, 300), false,
                              CoveredRange{300 * minute, 600 * minute}));
  });
  const bool blocked = waitsForLock(admin, s->backendPID());
  EXPECT_TRUE(blocked);
  EXPECT_EQ(admin.scalar("SELECT pg_terminate_backend($1)", {std::to_string(s->backendPID())}),
            "t");
  writer.join();
  blocker.rows("ROLLBACK");
  ASSERT_FALSE(cut);
  const std::string prefix = "store " + maskedPostgresURI(uri) + ": write XRP-USDT-SWAP 1m: ";
  EXPECT_EQ(cut.error().Message.substr(0, prefix.size()), prefix) << cut.error().Message;
  EXPECT_NE(cut.error().Message.find("terminat"), std::string::npos) << cut.error().Message;
  EXPECT_EQ(cut.error().Message.find('\n'), std::string::npos);
  EXPECT_EQ(cut.error().Message.find(testPostgres().Password), std::string::npos);

  // Every later call fails the same way, quickly.
  Result<StoredSeries> after = s->readSeries("XRP-USDT-SWAP", "1m");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message,
            "store " + maskedPostgresURI(uri) + ": read XRP-USDT-SWAP 1m: connection lost");

  // Another connection finds the first page whole and nothing of the second.
  std::unique_ptr<PostgresStore> again = openStore(uri);
  ASSERT_TRUE(again);
  Result<StoredSeries> got = again->readSeries("XRP-USDT-SWAP", "1m");
  ASSERT_TRUE(got) << got.error().Message;
  expectCandles(got.value().Candles, candlesFrom(0, 300));
  EXPECT_EQ(got.value().Coverage, (std::vector<CoveredRange>{{0, 300 * minute}}));
}

}  // namespace
}  // namespace vantrel
