// The real platform: RFC 3339 local time, the host name, the rate limiter's clock and file, and
// surviving a closed stdout pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "main/platform.h"
#include "main/run.h"
#include "main/signals.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

TEST(FormatRFC3339, DateTimeAndZone) {
  constexpr std::time_t kSample = 1797362181;  // 2026-12-15T19:16:21Z
  struct Case {
    std::time_t T;
    long Offset;
    std::string Want;
  };
  const Case cases[] = {
      {kSample, 0, "2026-12-15T19:16:21Z"},
      {kSample, 5 * 3600 + 30 * 60, "2026-12-16T00:46:21+05:30"},  // crosses midnight
      {kSample, -8 * 3600, "2026-12-15T11:16:21-08:00"},
      {kSample, 14 * 3600, "2026-12-16T09:16:21+14:00"},
      {kSample, -(9 * 3600 + 30 * 60), "2026-12-15T09:46:21-09:30"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},  // before the epoch, days round down
      {0, -8 * 3600, "1969-12-31T16:00:00-08:00"},
      {-2208988800, 0, "1900-01-01T00:00:00Z"},
      {1709208000, 0, "2024-02-29T12:00:00Z"},
      {951868799, 0, "2000-02-29T23:59:59Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(formatRFC3339(c.T, c.Offset), c.Want);
  }
}

TEST(FormatRFC3339, ExtremeTimesSaturateInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::time_t>::max();
  constexpr auto kMin = std::numeric_limits<std::time_t>::min();
  EXPECT_EQ(formatRFC3339(kMax, 3600), "292277026596-12-04T15:30:07+01:00");
  EXPECT_EQ(formatRFC3339(kMin, -3600), "-292277022657-01-27T08:29:52-01:00");
  EXPECT_EQ(formatRFC3339(0, std::numeric_limits<long>::min()),
            "-292277022657-01-27T08:29:52-2562047788015215:30");
}

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void useZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, RunAtIsNowInTheLocalZone) {
  struct Case {
    const char* TZ;  // POSIX rules, so no zone database is needed
    long Offset;
    std::string Suffix;
  };
  const Case cases[] = {
      {"UTC0", 0, "Z"},
      {"IST-5:30", 5 * 3600 + 30 * 60, "+05:30"},
      {"PST8", -8 * 3600, "-08:00"},
  };
  const Platform p = realPlatform();
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.TZ);
    useZone(c.TZ);
    const std::string before = formatRFC3339(std::time(nullptr), c.Offset);
    const std::string got = p.runAt();
    const std::string after = formatRFC3339(std::time(nullptr), c.Offset);
    EXPECT_TRUE(std::regex_match(got, shape)) << got;
    EXPECT_EQ(got.substr(19), c.Suffix);
    // Same zone and four-digit years, so the texts order as the times do.
    EXPECT_LE(before, got);
    EXPECT_LE(got, after);
  }
}

TEST(RealPlatform, HostNameAndStreams) {
  const Platform p = realPlatform();
  std::ifstream kernel("/proc/sys/kernel/hostname");
  std::string want;
  if (std::getline(kernel, want)) {
    EXPECT_EQ(p.hostName(), want);
  }
  EXPECT_EQ(p.Stdout, &std::cout);
  EXPECT_EQ(p.Stderr, &std::cerr);
}

std::chrono::nanoseconds monotonic() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Every process of the machine must read the same clock and, by default, the same file.
TEST(RealPlatform, RateClockIsTheKernelsMonotonicOneAndTheRateFileTheUsers) {
  const Platform p = realPlatform();
  const auto before = monotonic();
  const auto got = p.rateNow();
  EXPECT_LE(before, got);
  EXPECT_LE(got, monotonic());

  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1), 0);
  Result<std::string> file = p.defaultRateFile();
  ASSERT_TRUE(file) << file.error().Message;
  EXPECT_EQ(file.value(), dir / "vantrel-rate");
  ASSERT_EQ(::unsetenv("XDG_RUNTIME_DIR"), 0);
  file = p.defaultRateFile();
  // The shared /tmp may hold a folder of that name that is not this user's: then it says why.
  if (file) {
    EXPECT_EQ(file.value(), "/tmp/vantrel-" + std::to_string(::geteuid()) + "/rate");
  }
}

// The real pauses end soon after a stop, so a retry's wait is not sat out; without one they
// last their whole time.
TEST(RealPlatform, APauseEndsSoonAfterAStop) {
  using namespace std::chrono_literals;
  std::atomic<int> stop{0};
  const auto stopped = [&stop] { return stop.load(); };
  auto start = std::chrono::steady_clock::now();
  sleepUnlessStopped(120ms, stopped);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);

  start = std::chrono::steady_clock::now();
  std::thread signal([&stop] {
    std::this_thread::sleep_for(100ms);
    stop = SIGTERM;
  });
  sleepUnlessStopped(std::chrono::minutes(10), stopped);
  signal.join();
  // Expected within about 150 ms; the bound only catches a pause that is sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RealPlatform, WritingToAClosedPipeFailsInsteadOfKilling) {
  (void)realPlatform();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vantrel
