// main/platform.cpp: the real clock, host name, sleep and standard streams.
#include "main/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include "core/core.h"
#include "exchange/exchange.h"
#include "main/run.h"
#include "main/signals.h"

namespace vantrel {

std::string formatRFC3339(std::time_t t, long offsetSeconds) {
  const int64_t local = saturatingAdd(static_cast<int64_t>(t), static_cast<int64_t>(offsetSeconds));
  constexpr int64_t daySeconds = 86400;
  int64_t secondOfDay = local % daySeconds;
  int64_t days = local / daySeconds;
  if (secondOfDay < 0) {  // floor, so that instants before 1970 land on the right day
    secondOfDay += daySeconds;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const int64_t year = date.Year;
  const int64_t month = date.Month;
  const int64_t day = date.Day;

  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60));
  std::string out = buf;
  if (offsetSeconds == 0) return out + "Z";
  // Unsigned, so that the most negative long has a magnitude too.
  const unsigned long magnitude = offsetSeconds < 0
                                      ? 0UL - static_cast<unsigned long>(offsetSeconds)
                                      : static_cast<unsigned long>(offsetSeconds);
  const unsigned long minutes = magnitude / 60;
  std::snprintf(buf, sizeof buf, "%c%02lu:%02lu", offsetSeconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + buf;
}

// A series' candles take a few MiB, allocated and freed once a series. Left to its defaults,
// glibc gives such blocks back to the kernel and every reuse faults them in again, 4 KiB at a
// time; with -jobs above 1 those faults queue on the process's one address-space lock. Blocks
// below 32 MiB stay in the heap, and up to 64 MiB of free heap is kept per arena: resident
// memory stays what the largest series needed. A replay thread's arena is made of heaps of at
// most 64 MiB, and one that falls empty is unmapped whatever the trim threshold unless the
// padding kept at the top is as large: so it is, else each long series on a thread mapped and
// faulted in a fresh heap (600,000 faults a run over a year of 1m candles at -jobs 2, against
// 44,000).
void keepSeriesMemory() {
  constexpr int mmapThreshold = 32 << 20;  // glibc's largest
  constexpr int trimThreshold = 64 << 20;
  constexpr int topPad = 64 << 20;  // a thread heap's largest size
  mallopt(M_MMAP_THRESHOLD, mmapThreshold);
  mallopt(M_TRIM_THRESHOLD, trimThreshold);
  mallopt(M_TOP_PAD, topPad);
}

Platform realPlatform() {
  // A closed pipe on standard output must make writes fail, not end the process; so must a
  // write beyond the file size limit.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // The run's pace is its pauses: let an 80 ms sleep end on time rather than up to 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // A standard stream the caller closed would otherwise be taken by the first file opened, and
  // the summary would land in the result file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) ::close(null);  // not the lowest free fd: leave it closed
    }
  }

  Platform p;
  p.runAt = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return formatRFC3339(now, 0);
    return formatRFC3339(now, local.tm_gmtoff);
  };
  p.hostName = [] {
    char buf[256 + 1] = {};  // host names are at most 255 bytes; the last byte stays NUL
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  };
  // A pause ends early for a stop: a retry's wait is not sat out.
  p.sleepFor = [](std::chrono::milliseconds d) { sleepUnlessStopped(d, caughtStopSignal); };
  p.now = [] { return std::chrono::steady_clock::now(); };
  // One clock for every process of this kernel, containers included.
  p.rateNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  p.rateWait = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  p.defaultRateFile = [] {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    return privateRateFile(runtimeDir != nullptr ? runtimeDir : "", "/tmp", ::geteuid());
  };
  catchStopSignals();
  p.stopSignal = caughtStopSignal;
  p.Stdout = &std::cout;
  p.Stderr = &std::cerr;
  p.StderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
  if (winsize w{}; p.StderrIsTerminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0) {
    p.StderrColumns = w.ws_col;
  }
  return p;
}

}  // namespace vantrel
