// The rate limiter: allowances and sliding windows on a fake clock, one allowance kept by
// several limiters through one file, files it must refuse or survive, a process killed while it
// holds the lock, the default file's folder, and the request classes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/wire.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that moves only when the limiter waits or the test says so; every wait is recorded.
struct FakeClock {
  nanoseconds Now = 10s;
  std::vector<nanoseconds> Waits;
  RateClock clock() {
    return {[this] { return Now; },
            [this](nanoseconds d) {
              Waits.push_back(d);
              Now += d;
            }};
  }
};

// n requests admitted and answered at once; the waits they met.
std::vector<nanoseconds> send(RateLimiter& l, FakeClock& c, Endpoint e, int n) {
  const size_t before = c.Waits.size();
  for (int i = 0; i < n; ++i) l.settle(l.admit(e));
  return {c.Waits.begin() + static_cast<std::ptrdiff_t>(before), c.Waits.end()};
}

RateLimiter sharedOrDie(const std::filesystem::path& p, FakeClock& c, double share = 1,
                        RateLimiter::Warn warn = nullptr) {
  Result<RateLimiter> l = RateLimiter::shared(p, false, share, c.clock(), std::move(warn));
  if (!l) throw std::runtime_error(l.error().Message);
  return std::move(l).value();
}

TEST(RateLimiter, AdmitsTheAllowanceThenWaitsForTheWindowToMoveOn) {
  struct Case {
    Endpoint E;
    double Share;
    int Allowed;
  };
  const Case cases[] = {{Endpoint::Listing, 1, 20},          {Endpoint::RecentCandles, 1, 40},
                        {Endpoint::HistoryCandles, 1, 20},   {Endpoint::HistoryCandles, 0.5, 10},
                        {Endpoint::RecentCandles, 0.3, 12},  {Endpoint::HistoryCandles, 0.01, 1},
                        {Endpoint::RecentCandles, 0.999, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.E)) + " at " + std::to_string(c.Share));
    FakeClock clock;
    RateLimiter l = RateLimiter::local(c.Share, clock.clock());
    EXPECT_TRUE(send(l, clock, c.E, c.Allowed).empty());
    // The next one waits until the first leaves the window, and so do the ones after it.
    EXPECT_EQ(send(l, clock, c.E, 1), std::vector<nanoseconds>{2s});
    EXPECT_TRUE(send(l, clock, c.E, c.Allowed - 1).empty());
    EXPECT_EQ(send(l, clock, c.E, 1), std::vector<nanoseconds>{2s});
    EXPECT_EQ(l.waited(), 4s);
  }
}

TEST(RateLimiter, ClassesKeepTheirOwnWindows) {
  FakeClock clock;
  RateLimiter l = RateLimiter::local(1, clock.clock());
  EXPECT_TRUE(send(l, clock, Endpoint::HistoryCandles, 20).empty());
  EXPECT_TRUE(send(l, clock, Endpoint::Listing, 20).empty());
  EXPECT_TRUE(send(l, clock, Endpoint::RecentCandles, 40).empty());
  EXPECT_EQ(send(l, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});
}

// The exchange counts funding requests per address and instrument: each instrument has an
// allowance of its own, and none of them takes from the per-address classes.
TEST(RateLimiter, PerInstrumentWindowsKeepApart) {
  FakeClock clock;
  RateLimiter l = RateLimiter::local(1, clock.clock());
  const auto funding = [&](std::string_view inst, int n) {
    const size_t before = clock.Waits.size();
    for (int i = 0; i < n; ++i) l.settle(l.admit(Endpoint::FundingHistory, inst));
    return std::vector<nanoseconds>(clock.Waits.begin() + static_cast<std::ptrdiff_t>(before),
                                    clock.Waits.end());
  };
  EXPECT_TRUE(funding("BTC-USDT-SWAP", 10).empty());
  EXPECT_TRUE(funding("ETH-USDT-SWAP", 10).empty());
  EXPECT_TRUE(send(l, clock, Endpoint::HistoryCandles, 20).empty());
  EXPECT_TRUE(send(l, clock, Endpoint::RecentCandles, 40).empty());
  EXPECT_EQ(funding("BTC-USDT-SWAP", 1), std::vector<nanoseconds>{2s});
  // The window moved on for both meanwhile.
  EXPECT_TRUE(funding("ETH-USDT-SWAP", 10).empty());
  EXPECT_EQ(send(l, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{});

  // A share takes from each instrument's allowance alike.
  FakeClock c2;
  RateLimiter half = RateLimiter::local(0.5, c2.clock());
  for (const char* inst : {"A", "B", "C"}) {
    for (int i = 0; i < 5; ++i) half.settle(half.admit(Endpoint::FundingHistory, inst));
  }
  EXPECT_TRUE(c2.Waits.empty());
  half.settle(half.admit(Endpoint::FundingHistory, "B"));
  EXPECT_EQ(c2.Waits, std::vector<nanoseconds>{2s});
}

// More instruments within one window than the file keeps windows for: the next one waits for
// the least recent to leave its window, and is never let through beyond an allowance.
TEST(RateLimiter, InstrumentsBeyondTheKeptWindowsWait) {
  FakeClock clock;
  RateLimiter l = RateLimiter::local(1, clock.clock());
  for (int i = 0; i < 64; ++i) {
    l.settle(l.admit(Endpoint::FundingHistory, "I" + std::to_string(i)));
    clock.Now += 10ms;
  }
  EXPECT_TRUE(clock.Waits.empty());
  l.settle(l.admit(Endpoint::FundingHistory, "another"));
  // The first instrument's only request left the window 2 s after it was sent.
  EXPECT_EQ(clock.Waits, std::vector<nanoseconds>{2s - 640ms});
  // Its window went to the newcomer; the others still hold theirs.
  for (int i = 0; i < 9; ++i) l.settle(l.admit(Endpoint::FundingHistory, "another"));
  EXPECT_EQ(clock.Waits.size(), 1u);
}

// Until an instrument's window is in use the file holds the per-address windows alone, as
// earlier versions wrote and read it; then the windows in use follow.
TEST(RateLimiter, TheFileGrowsOnlyByTheInstrumentWindowsInUse) {
  TempDir dir;
  FakeClock clock;
  std::string earlier = "vantrel-rate 1\n";
  earlier += '\0';
  std::vector<int64_t> slots(80, 0);
  for (size_t i = 60; i < 80; ++i) slots[i] = clock.Now.count();  // 20 history requests now
  earlier.append(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(int64_t));
  writeFile(dir / "rate", earlier);
  RateLimiter l = sharedOrDie(dir / "rate", clock);
  EXPECT_EQ(send(l, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});
  EXPECT_EQ(send(l, clock, Endpoint::RecentCandles, 1), std::vector<nanoseconds>{});
  EXPECT_EQ(readFile(dir / "rate").size(), earlier.size());
  EXPECT_EQ(readFile(dir / "rate").substr(0, 15), "vantrel-rate 1\n");

  l.settle(l.admit(Endpoint::FundingHistory, "BTC-USDT-SWAP"));
  l.settle(l.admit(Endpoint::FundingHistory, "ETH-USDT-SWAP"));
  EXPECT_EQ(readFile(dir / "rate").substr(0, 15), "vantrel-rate 2\n");
  EXPECT_EQ(readFile(dir / "rate").size(), earlier.size() + 2 * 11 * sizeof(int64_t));
  // Another limiter on the file sees both windows.
  RateLimiter again = sharedOrDie(dir / "rate", clock);
  for (int i = 0; i < 9; ++i) again.settle(again.admit(Endpoint::FundingHistory, "ETH-USDT-SWAP"));
  EXPECT_EQ(clock.Waits.size(), 1u);
  again.settle(again.admit(Endpoint::FundingHistory, "ETH-USDT-SWAP"));
  EXPECT_EQ(clock.Waits.size(), 2u);
}

TEST(RateLimiter, ARequestCountsFromItsAnswer) {
  FakeClock clock;
  RateLimiter l = RateLimiter::local(1, clock.clock());
  // The first answer takes 300 ms: the exchange may have seen the request as late as that.
  const RateLimiter::Ticket slow = l.admit(Endpoint::HistoryCandles);
  clock.Now += 300ms;
  l.settle(slow);
  EXPECT_TRUE(send(l, clock, Endpoint::HistoryCandles, 19).empty());
  EXPECT_EQ(send(l, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});

  // A request still unanswered when its window has passed gives its slot up for good.
  FakeClock c2;
  RateLimiter l2 = RateLimiter::local(0.05, c2.clock());  // one request per window
  const RateLimiter::Ticket hung = l2.admit(Endpoint::HistoryCandles);
  c2.Now += 5s;
  const RateLimiter::Ticket next = l2.admit(Endpoint::HistoryCandles);
  l2.settle(hung);
  l2.settle(next);
  EXPECT_TRUE(c2.Waits.empty());
  EXPECT_EQ(send(l2, c2, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});
}

TEST(RateLimiter, LimitersSharingAFileKeepOneAllowance) {
  TempDir dir;
  FakeClock clock;
  RateLimiter a = sharedOrDie(dir / "rate", clock);
  RateLimiter b = sharedOrDie(dir / "rate", clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(send(a, clock, Endpoint::HistoryCandles, 1).empty());
    EXPECT_TRUE(send(b, clock, Endpoint::HistoryCandles, 1).empty());
  }
  EXPECT_EQ(send(a, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});
  EXPECT_EQ(b.waited(), 0s);

  // A later limiter on the same file sees the others' requests, and a smaller share counts
  // them all: 10 in the window already.
  RateLimiter half = sharedOrDie(dir / "rate", clock, 0.5);
  EXPECT_TRUE(send(b, clock, Endpoint::HistoryCandles, 9).empty());
  clock.Now += 1s;
  EXPECT_EQ(send(half, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{1s});
  EXPECT_EQ(::access((dir / "rate").c_str(), F_OK), 0);
  EXPECT_EQ(
      std::filesystem::status(dir / "rate").permissions() & std::filesystem::perms::others_all,
      std::filesystem::perms::none);
}

TEST(RateLimiter, TimesFromAnotherBootAreNotWaitedFor) {
  TempDir dir;
  FakeClock before;
  before.Now = 1'000'000s;
  RateLimiter old = sharedOrDie(dir / "rate", before);
  EXPECT_TRUE(send(old, before, Endpoint::HistoryCandles, 20).empty());
  // After a reboot the clock starts again near zero.
  FakeClock after;
  RateLimiter fresh = sharedOrDie(dir / "rate", after);
  EXPECT_TRUE(send(fresh, after, Endpoint::HistoryCandles, 20).empty());
  EXPECT_EQ(send(fresh, after, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});
}

TEST(RateLimiter, RefusesFilesItCannotUseAndLeavesThemAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  writeFile(dir / "notes.txt", "someone's notes\n");
  writeFile(dir / "short", "vantrel-rate 1\n");
  writeFile(dir / "open", std::string(656, 'x'));
  std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  struct Case {
    std::string Name;
    bool OwnOnly;
    std::string WantWhy;
  };
  const Case cases[] = {
      {"folder", false, "Is a directory"},
      {"notes.txt", false, "not a rate file of this program (remove it to start afresh)"},
      {"short", false, "not a rate file of this program (remove it to start afresh)"},
      {"missing/rate", false, "No such file or directory"},
      {"link", true, "Too many levels of symbolic links"},
      {"open", true, "owned by another user or writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeClock clock;
    const std::string before = readFile(dir / c.Name);
    Result<RateLimiter> l = RateLimiter::shared(dir / c.Name, c.OwnOnly, 1, clock.clock(), nullptr);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message, "rate file " + (dir / c.Name).string() + ": " + c.WantWhy);
    EXPECT_EQ(readFile(dir / c.Name), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(RateLimiter, AFileSpoiltMidRunWarnsOnceAndTheLimitHoldsInTheProcess) {
  TempDir dir;
  FakeClock clock;
  std::vector<std::string> warnings;
  RateLimiter l = sharedOrDie(dir / "rate", clock, 1,
                              [&warnings](const std::string& w) { warnings.push_back(w); });
  EXPECT_TRUE(send(l, clock, Endpoint::HistoryCandles, 10).empty());
  writeFile(dir / "rate", "overwritten");
  EXPECT_TRUE(send(l, clock, Endpoint::HistoryCandles, 10).empty());
  EXPECT_EQ(send(l, clock, Endpoint::HistoryCandles, 1), std::vector<nanoseconds>{2s});
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "rate file " + (dir / "rate").string() +
                          ": not a rate file of this program (remove it to start afresh); "
                          "limiting this process alone from now on"});
  EXPECT_EQ(readFile(dir / "rate"), "overwritten");
}

// A state written only in part (a file size limit here) must not leave a file that every later
// run refuses.
TEST(RateLimiter, AStateCutShortLeavesAnEmptyFileForTheNext) {
  TempDir dir;
  const std::string path = dir / "rate";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &small);
    FakeClock clock;
    Result<RateLimiter> l = RateLimiter::shared(path, false, 1, clock.clock(), nullptr);
    ::_exit(!l && l.error().Message == "rate file " + path + ": short write" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  FakeClock clock;
  EXPECT_TRUE(RateLimiter::shared(path, false, 1, clock.clock(), nullptr));
}

// The worst moment for a worker to die: it has just used the whole allowance and holds the
// lock. The others must go on once the kernel drops the lock, and have the allowance back when
// the dead worker's requests leave the window.
TEST(RateLimiter, AWorkerKilledWhileHoldingTheLockStopsOthersForOneWindowAtMost) {
  TempDir dir;
  const std::string path = dir / "rate";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both processes read the same fixed clock: the waits are then the limiter's own figures,
    // whatever the machine's load does to the real time between the steps.
    FakeClock clock;
    Result<RateLimiter> l = RateLimiter::shared(path, false, 1, clock.clock(), nullptr);
    if (!l) ::_exit(3);
    for (int i = 0; i < 20; ++i) (void)l.value().admit(Endpoint::HistoryCandles);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(4);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  std::atomic<bool> done = false;
  nanoseconds waited{0};
  std::string error;
  FakeClock clock;
  std::thread other([&] {
    Result<RateLimiter> l = RateLimiter::shared(path, false, 1, clock.clock(), nullptr);
    if (!l) {
      error = l.error().Message;
    } else {
      for (int i = 0; i < 20; ++i) l.value().settle(l.value().admit(Endpoint::HistoryCandles));
      waited = l.value().waited();
    }
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the lock was not held";
  ::kill(child, SIGKILL);
  other.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(error, "");
  // The dead worker's requests still counted, for exactly their window.
  EXPECT_EQ(waited, 2s);
}

// The origin names the file and nothing else: no folder, however it is spelt.
TEST(OriginRateFile, TheOriginEncodedIntoTheName) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://www.okx.com", "/run/u/vantrel-rate-https:%2F%2Fwww.okx.com"},
      {"http://127.0.0.1:8080", "/run/u/vantrel-rate-http:%2F%2F127.0.0.1:8080"},
      {"http://[::1]:80", "/run/u/vantrel-rate-http:%2F%2F%5B::1%5D:80"},
      {"http://a/../../etc", "/run/u/vantrel-rate-http:%2F%2Fa%2F..%2F..%2Fetc"},
      {"http://a%2Fb", "/run/u/vantrel-rate-http:%2F%2Fa%252Fb"},
      {"http://h/~u\xff", "/run/u/vantrel-rate-http:%2F%2Fh%2F%7Eu%FF"},
      {"", "/run/u/vantrel-rate-"},
  };
  for (const auto& [origin, want] : cases) {
    EXPECT_EQ(originRateFile("/run/u/vantrel-rate", origin), want) << origin;
  }
  // Too long for one file name: a hash, one per origin.
  const std::string a = "https://" + std::string(300, 'a'), b = a + "b";
  const std::string fa = originRateFile("/tmp/vantrel-0/rate", a);
  EXPECT_TRUE(fa.starts_with("/tmp/vantrel-0/rate-hash-")) << fa;
  EXPECT_LE(fa.size() - std::string("/tmp/vantrel-0/").size(), 255u);
  EXPECT_NE(fa, originRateFile("/tmp/vantrel-0/rate", b));
}

TEST(PrivateRateFile, OnlyAFolderOfTheUserAlone) {
  TempDir dir;
  namespace fs = std::filesystem;
  const unsigned uid = ::geteuid();
  const std::string mine = "vantrel-" + std::to_string(uid);
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  fs::create_directory(dir / "shared-run");
  fs::permissions(dir / "shared-run", fs::perms::all);
  for (const char* tmp : {"tmp", "open-tmp", "linked-tmp"}) fs::create_directory(dir / tmp);
  fs::create_directory(dir / "open-tmp" / mine);
  fs::permissions(dir / "open-tmp" / mine, fs::perms::owner_all | fs::perms::group_read);
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked-tmp" / mine);

  struct Case {
    std::string RuntimeDir, Tmp;
    std::string Want;  // a path, or the error's text
  };
  const Case cases[] = {
      {dir / "run", dir / "tmp", dir / "run" / "vantrel-rate"},
      // Not usable as a runtime folder: the private folder in tmp, made when missing.
      {"", dir / "tmp", dir / "tmp" / mine / "rate"},
      {"run", dir / "tmp", dir / "tmp" / mine / "rate"},
      {dir / "shared-run", dir / "tmp", dir / "tmp" / mine / "rate"},
      {dir / "no-such", dir / "tmp", dir / "tmp" / mine / "rate"},
      {"", dir / "open-tmp",
       "rate folder " + (dir / "open-tmp" / mine).string() + ": not a folder of this user alone"},
      {"", dir / "linked-tmp",
       "rate folder " + (dir / "linked-tmp" / mine).string() + ": not a folder of this user alone"},
      {"", dir / "missing",
       "rate folder " + (dir / "missing" / mine).string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.RuntimeDir + " " + c.Tmp);
    Result<std::string> got = privateRateFile(c.RuntimeDir, c.Tmp, uid);
    EXPECT_EQ(got ? got.value() : got.error().Message, c.Want);
  }
  EXPECT_EQ(fs::status(dir / "tmp" / mine).permissions(), fs::perms::owner_all);

  // A folder that another user made first, as only root can arrange here.
  if (uid == 0) {
    fs::create_directory(dir / "taken-tmp");
    fs::create_directory(dir / "taken-tmp" / mine);
    fs::permissions(dir / "taken-tmp" / mine, fs::perms::owner_all);
    ASSERT_EQ(::chown((dir / "taken-tmp" / mine).c_str(), 4242, 4242), 0);
    EXPECT_FALSE(privateRateFile("", (dir / "taken-tmp").string(), uid));
    ASSERT_EQ(::chown((dir / "run").c_str(), 4242, 4242), 0);
    EXPECT_EQ(privateRateFile((dir / "run").string(), (dir / "tmp").string(), uid).value(),
              dir / "tmp" / mine / "rate");
  }
}

TEST(EndpointOf, ClassifiesByPath) {
  struct Case {
    std::string URL;
    Endpoint Want;
  };
  const Case cases[] = {
      {"https://www.okx.com/api/v5/public/instruments?instType=SWAP", Endpoint::Listing},
      {"https://www.okx.com/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=300",
       Endpoint::RecentCandles},
      {"http://127.0.0.1:9/proxy/api/v5/market/history-candles?instId=X&after=1",
       Endpoint::HistoryCandles},
      // A query cannot pass for a path, and an unknown path gets the listing's allowance.
      {"https://www.okx.com/api/v5/public/instruments?x=/api/v5/market/candles", Endpoint::Listing},
      {"https://www.okx.com/other", Endpoint::Listing},
      {"https://www.okx.com/api/v5/public/funding-rate-history?instId=BTC-USDT-SWAP&limit=400",
       Endpoint::FundingHistory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(endpointOf(c.URL), c.Want);
  }
}

TEST(RateKeyOf, TheInstrumentOfAPerInstrumentRequestOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/api/v5/public/funding-rate-history?instId=BTC-USDT-SWAP&limit=400",
       "BTC-USDT-SWAP"},
      {"http://h/api/v5/public/funding-rate-history?limit=400&instId=A%26B&after=1", "A%26B"},
      {"http://h/api/v5/public/funding-rate-history?xinstId=A&limit=1", ""},
      {"http://h/api/v5/public/funding-rate-history", ""},
      {"http://h/api/v5/market/history-candles?instId=BTC-USDT-SWAP&bar=1m", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(rateKeyOf(url), want) << url;
}

}  // namespace
}  // namespace vantrel
