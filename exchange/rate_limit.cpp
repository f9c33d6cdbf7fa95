// exchange/rate_limit.cpp: the exchange's allowance per address, kept by every worker of a
// machine together through the times of recent requests in one small file under flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "exchange/wire.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

// At most Requests requests in any Window.
struct RateRule {
  int64_t Requests = 0;
  std::chrono::milliseconds Window{0};
};

constexpr size_t classes = 3;
// The exchange's published allowance per address, by Endpoint.
constexpr std::array<RateRule, classes> published = {{{20, 2s}, {40, 2s}, {20, 2s}}};
constexpr size_t maxSlots = 40;
constexpr size_t allSlots = 20 + 40 + 20;
constexpr char magic[16] = "vantrel-rate 1\n";

// The file's whole content, in this machine's byte order: a file is only ever shared by the
// processes of one kernel.
struct State {
  char Magic[16];
  // The times of the latest requests on the shared clock (ns), one run of slots per class
  // as long as its published allowance; 0 is a free slot.
  int64_t Slots[allSlots];
};

// Where each class's slots begin.
constexpr std::array<size_t, classes> firstSlot = {0, 20, 60};
static_assert(firstSlot[2] + 20 == allSlots);

State freshState() {
  State s{};
  std::memcpy(s.Magic, magic, sizeof magic);
  return s;
}

size_t indexOf(Endpoint e) { return static_cast<size_t>(e); }

int64_t allowance(Endpoint e, double share) {
  const double n = std::floor(static_cast<double>(published[indexOf(e)].Requests) * share);
  return std::max<int64_t>(1, static_cast<int64_t>(n));
}

// Where a request may go now, or when the earliest one can: slot is the one to take.
struct Fit {
  bool Now = false;
  size_t Slot = 0;
  int64_t At = 0;
};

// A time beyond now + window cannot come from this boot's clock (a file left from before a
// reboot, or damaged): it is dropped rather than waited for.
Fit fit(std::span<int64_t> slots, int64_t limit, int64_t window, int64_t now) {
  const int64_t horizon = saturatingAdd(now, window);
  const int64_t since = saturatingSub(now, window);
  std::array<int64_t, maxSlots> live{};
  size_t n = 0;
  size_t oldest = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] < 0 || slots[i] > horizon) slots[i] = 0;
    if (slots[i] > since) live[n++] = slots[i];
    if (slots[i] < slots[oldest]) oldest = i;
  }
  if (static_cast<int64_t>(n) < limit) return {true, oldest, 0};
  // The request fits once the limit-th latest leaves the window.
  const auto k = static_cast<std::ptrdiff_t>(limit - 1);
  std::nth_element(live.begin(), live.begin() + k, live.begin() + static_cast<std::ptrdiff_t>(n),
                   std::greater<>());
  return {false, 0, saturatingAdd(live[static_cast<size_t>(k)], window)};
}

std::string systemText(int err) { return std::strerror(err); }

}  // namespace

Endpoint endpointOf(std::string_view url) {
  const std::string_view path = url.substr(0, url.find('?'));
  if (path.ends_with(historyCandlesPath)) return Endpoint::HistoryCandles;
  if (path.ends_with(recentCandlesPath)) return Endpoint::RecentCandles;
  return Endpoint::Listing;
}

struct RateLimiter::Impl {
  std::array<int64_t, classes> Limits{};
  RateClock Clock;
  Warn OnFailure;
  std::string Path;
  int Fd = -1;  // -1: the state lives in this process alone
  State Mem = freshState();
  std::chrono::nanoseconds Waited{0};

  ~Impl() {
    if (Fd >= 0) ::close(Fd);
  }

  int64_t now() const { return Clock.now ? Clock.now().count() : 0; }

  // Locks the file and reads its state into Mem; an empty file gives a fresh state.
  Result<void> lockAndLoad() {
    if (retryOnEINTR([&] { return ::flock(Fd, LOCK_EX); }) != 0) return fail(systemText(errno));
    State s{};
    char extra = 0;
    std::array<iovec, 2> parts = {{{&s, sizeof s}, {&extra, 1}}};
    const ssize_t n =
        retryOnEINTR([&] { return ::preadv(Fd, parts.data(), static_cast<int>(parts.size()), 0); });
    if (n < 0) return unlockAfter(systemText(errno));
    if (n == 0) {
      Mem = freshState();
      return {};
    }
    if (static_cast<size_t>(n) != sizeof s || std::memcmp(s.Magic, magic, sizeof magic) != 0) {
      return unlockAfter("not a rate file of this program (remove it to start afresh)");
    }
    Mem = s;
    return {};
  }

  Result<void> storeAndUnlock() {
    const ssize_t n = retryOnEINTR([&] { return ::pwrite(Fd, &Mem, sizeof Mem, 0); });
    const int err = errno;
    // A state cut short would make the file unreadable for good: an empty file is a fresh
    // state to every reader.
    if (n >= 0 && static_cast<size_t>(n) != sizeof Mem) (void)::ftruncate(Fd, 0);
    ::flock(Fd, LOCK_UN);
    if (n < 0) return fail(systemText(err));
    if (static_cast<size_t>(n) != sizeof Mem) return fail("short write");
    return {};
  }

  Error fail(const std::string& why) const { return Error{"rate file " + Path + ": " + why}; }
  Error unlockAfter(const std::string& why) const {
    ::flock(Fd, LOCK_UN);
    return fail(why);
  }

  // From here on the state stays in this process, as last read.
  void degrade(const Error& e) {
    ::close(Fd);
    Fd = -1;
    if (OnFailure) OnFailure(e.Message + "; limiting this process alone from now on");
  }

  // f(state, now) under the lock, the clock read once the lock is held, so that no time in the
  // file is later than now.
  template <class F>
  auto update(F f) {
    if (Fd >= 0) {
      if (Result<void> got = lockAndLoad(); !got) degrade(got.error());
    }
    auto out = f(Mem, now());
    if (Fd >= 0) {
      if (Result<void> put = storeAndUnlock(); !put) degrade(put.error());
    }
    return out;
  }
};

RateLimiter::RateLimiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RateLimiter::RateLimiter(RateLimiter&&) noexcept = default;
RateLimiter& RateLimiter::operator=(RateLimiter&&) noexcept = default;
RateLimiter::~RateLimiter() = default;

RateLimiter RateLimiter::local(double share, RateClock clock) {
  auto impl = std::make_unique<Impl>();
  for (size_t i = 0; i < classes; ++i) impl->Limits[i] = allowance(static_cast<Endpoint>(i), share);
  impl->Clock = std::move(clock);
  return RateLimiter(std::move(impl));
}

Result<RateLimiter> RateLimiter::shared(const std::string& path, bool ownOnly, double share,
                                        RateClock clock, Warn warn) {
  RateLimiter limiter = local(share, std::move(clock));
  Impl& impl = *limiter.impl_;
  impl.Path = path;
  impl.OnFailure = std::move(warn);
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (ownOnly ? O_NOFOLLOW : 0);
  impl.Fd = ::open(path.c_str(), flags, ownOnly ? 0600 : 0660);
  if (impl.Fd < 0) return impl.fail(systemText(errno));
  struct stat st {};
  if (::fstat(impl.Fd, &st) != 0) return impl.fail(systemText(errno));
  if (!S_ISREG(st.st_mode)) return impl.fail("not a regular file");
  if (ownOnly && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    return impl.fail("owned by another user or writable by others");
  }
  // Read and written once now, so that a file that cannot serve is refused up front.
  if (Result<void> got = impl.lockAndLoad(); !got) return got.error();
  if (Result<void> put = impl.storeAndUnlock(); !put) return put.error();
  return limiter;
}

RateLimiter::Ticket RateLimiter::admit(Endpoint e) {
  Impl& impl = *impl_;
  const size_t c = indexOf(e);
  const int64_t window = std::chrono::nanoseconds(published[c].Window).count();
  for (;;) {
    const auto [got, waitUntil, now] = impl.update([&](State& s, int64_t t) {
      const std::span<int64_t> slots(s.Slots + firstSlot[c],
                                     static_cast<size_t>(published[c].Requests));
      const Fit f = fit(slots, impl.Limits[c], window, t);
      if (f.Now) slots[f.Slot] = t;
      return std::tuple{f.Now ? std::optional<Ticket>(Ticket{e, f.Slot, t}) : std::nullopt, f.At,
                        t};
    });
    if (got) return *got;
    const std::chrono::nanoseconds d(waitUntil - now);
    impl.Waited += d;
    if (impl.Clock.wait) impl.Clock.wait(d);
  }
}

void RateLimiter::settle(const Ticket& t) {
  impl_->update([&](State& s, int64_t now) {
    int64_t& slot = s.Slots[firstSlot[indexOf(t.E)] + t.Slot];
    // Taken over already when the request outlived its window.
    if (slot == t.At) slot = std::max(slot, now);
    return 0;
  });
}

std::chrono::nanoseconds RateLimiter::waited() const { return impl_->Waited; }

Result<std::string> privateRateFile(std::string_view runtimeDir, std::string_view tmpDir,
                                    unsigned uid) {
  const auto closedToOthers = [uid](const std::string& dir, mode_t others) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & others) == 0;
  };
  if (runtimeDir.starts_with('/')) {
    const std::string dir(runtimeDir);
    if (closedToOthers(dir, 022)) return dir + "/vantrel-rate";
  }
  const std::string dir = std::string(tmpDir) + "/vantrel-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errorf("rate folder %s: %s", dir.c_str(), std::strerror(errno));
  }
  if (!closedToOthers(dir, 077)) {
    return errorf("rate folder %s: not a folder of this user alone", dir.c_str());
  }
  return dir + "/rate";
}

std::string originRateFile(std::string_view base, std::string_view origin) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Unlike in a URL, ':' stays (the port) and '~' goes: a file name's own rule.
  std::string name = percentEncode(origin, ".:-_");
  const size_t slash = base.rfind('/');
  const size_t stem = base.size() - (slash == std::string_view::npos ? 0 : slash + 1);
  constexpr size_t nameMax = 255;
  if (stem + 1 + name.size() > nameMax) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char ch : origin) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
    name = "hash-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(h >> shift) & 15];
  }
  return std::string(base) + "-" + name;
}

}  // namespace vantrel
