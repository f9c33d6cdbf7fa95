// exchange/rate_limit.cpp: the exchange's allowance per address (and per instrument where the
// exchange counts so), kept by every worker of a machine together through the times of recent
// requests in one small file under flock.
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
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "exchange/wire.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

constexpr size_t classes = endpointCatalogue.size();
// Instruments of a per-instrument class whose windows are kept at once; one more waits until
// the least recent has left its window. Two instruments whose names hash alike share one
// allowance, which only ever slows them.
constexpr size_t lanes = 64;

// The state's layout: per class, its run of slots (one per request of its published allowance)
// or, per instrument, lanes of a key (a hash of the instrument, 0 for a free lane) followed by
// such a run.
struct Layout {
  std::array<size_t, classes> First{};
  size_t Total = 0;
  size_t MaxRun = 0;
};

constexpr size_t runOf(const EndpointSpec& e) { return static_cast<size_t>(e.Rate.Requests); }
constexpr size_t laneWidth(const EndpointSpec& e) { return 1 + runOf(e); }

constexpr Layout layout = [] {
  Layout l;
  for (size_t c = 0; c < classes; ++c) {
    const EndpointSpec& e = endpointCatalogue[c];
    l.First[c] = l.Total;
    l.Total += e.Rate.PerInstrument ? lanes * laneWidth(e) : runOf(e);
    l.MaxRun = std::max(l.MaxRun, runOf(e));
  }
  return l;
}();

// The file holds the per-address runs and then the lanes in use, lowest first (a lane once
// claimed keeps a key): with none in use it is the state of the earlier layout, byte for byte,
// which this program and its earlier versions alike read.
constexpr char magic[16] = "vantrel-rate 2\n";
constexpr char magicNoLanes[16] = "vantrel-rate 1\n";
constexpr size_t perAddressSlots = 20 + 40 + 20;
constexpr const EndpointSpec& laned = endpointSpec(Endpoint::FundingHistory);
static_assert(layout.First[static_cast<size_t>(Endpoint::FundingHistory)] == perAddressSlots &&
                  layout.Total == perAddressSlots + lanes * laneWidth(laned),
              "the lanes of the one per-instrument class end the state");

// The file's whole content, in this machine's byte order: a file is only ever shared by the
// processes of one kernel.
struct State {
  char Magic[16];
  // The times of the latest requests on the shared clock (ns); 0 is a free slot.
  int64_t Slots[layout.Total];
};
constexpr size_t noLanesSize = sizeof(State::Magic) + perAddressSlots * sizeof(int64_t);
constexpr size_t laneBytes = laneWidth(laned) * sizeof(int64_t);
static_assert(sizeof(State) == noLanesSize + lanes * laneBytes);

// The bytes of s that the file holds, and its magic.
size_t storedSize(State& s) {
  size_t used = 0;
  for (size_t k = 0; k < lanes; ++k) {
    if (s.Slots[perAddressSlots + k * laneWidth(laned)] != 0) used = k + 1;
  }
  std::memcpy(s.Magic, used == 0 ? magicNoLanes : magic, sizeof magic);
  return noLanesSize + used * laneBytes;
}

State freshState() {
  State s{};
  std::memcpy(s.Magic, magic, sizeof magic);
  return s;
}

size_t indexOf(Endpoint e) { return static_cast<size_t>(e); }

int64_t allowance(Endpoint e, double share) {
  const double n = std::floor(static_cast<double>(endpointSpec(e).Rate.Requests) * share);
  return std::max<int64_t>(1, static_cast<int64_t>(n));
}

// A lane's key: never 0, which marks a free lane.
int64_t laneKey(std::string_view instrument) {
  const auto key = static_cast<int64_t>(fnv1a(instrument) >> 1);
  return key == 0 ? 1 : key;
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
  std::array<int64_t, layout.MaxRun> live{};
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

// The run of slots of a per-instrument class that instrument's key owns, claimed when none
// does from a lane whose requests have all left the window; nothing when every lane is still in
// use, with the time the first of them frees.
struct Lane {
  std::optional<std::span<int64_t>> Run;
  int64_t FreeAt = 0;
};

Lane laneOf(int64_t* first, const EndpointSpec& e, int64_t key, int64_t window, int64_t now) {
  const size_t width = laneWidth(e);
  const int64_t since = saturatingSub(now, window);
  const int64_t horizon = saturatingAdd(now, window);
  std::optional<size_t> idle;
  int64_t freeAt = std::numeric_limits<int64_t>::max();
  for (size_t k = 0; k < lanes; ++k) {
    int64_t* lane = first + k * width;
    const std::span<int64_t> run(lane + 1, width - 1);
    if (lane[0] == key) return {run, 0};
    int64_t last = 0;
    for (const int64_t v : run) {
      if (v >= 0 && v <= horizon) last = std::max(last, v);
    }
    if (lane[0] == 0 || last <= since) {
      if (!idle) idle = k;
    } else {
      freeAt = std::min(freeAt, saturatingAdd(last, window));
    }
  }
  if (!idle) return {std::nullopt, freeAt};
  int64_t* lane = first + *idle * width;
  lane[0] = key;
  std::fill(lane + 1, lane + width, 0);
  return {std::span<int64_t>(lane + 1, width - 1), 0};
}

std::string systemText(int err) { return std::strerror(err); }

}  // namespace

Endpoint endpointOf(std::string_view url) {
  const std::string_view path = url.substr(0, url.find('?'));
  for (const EndpointSpec& e : endpointCatalogue) {
    if (e.Id != Endpoint::Listing && path.ends_with(e.Path)) return e.Id;
  }
  return Endpoint::Listing;
}

std::string_view rateKeyOf(std::string_view url) {
  if (!endpointSpec(endpointOf(url)).Rate.PerInstrument) return {};
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    if (pair.starts_with("instId=")) return pair.substr(7);
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
  }
  return {};
}

struct RateLimiter::Impl {
  std::array<int64_t, classes> Limits{};
  RateClock Clock;
  Warn OnFailure;
  std::string Path;
  int Fd = -1;  // -1: the state lives in this process alone
  State Mem = freshState();
  // Bytes of Mem past which all is zero: what the file held when last read or written.
  size_t Extent = noLanesSize;
  State Scratch{};  // what is read, before it is known to be a state
  std::chrono::nanoseconds Waited{0};

  ~Impl() {
    if (Fd >= 0) ::close(Fd);
  }

  int64_t now() const { return Clock.now ? Clock.now().count() : 0; }

  // Locks the file and reads its state into Mem; an empty file gives a fresh state.
  Result<void> lockAndLoad() {
    if (retryOnEINTR([&] { return ::flock(Fd, LOCK_EX); }) != 0) return fail(systemText(errno));
    State& s = Scratch;
    char extra = 0;
    std::array<iovec, 2> parts = {{{&s, sizeof s}, {&extra, 1}}};
    const ssize_t n =
        retryOnEINTR([&] { return ::preadv(Fd, parts.data(), static_cast<int>(parts.size()), 0); });
    if (n < 0) return unlockAfter(systemText(errno));
    if (n == 0) {
      Mem = freshState();
      Extent = noLanesSize;
      return {};
    }
    const auto size = static_cast<size_t>(n);
    const bool noLanes =
        size == noLanesSize && std::memcmp(s.Magic, magicNoLanes, sizeof magicNoLanes) == 0;
    const bool withLanes = size > noLanesSize && size <= sizeof s &&
                           (size - noLanesSize) % laneBytes == 0 &&
                           std::memcmp(s.Magic, magic, sizeof magic) == 0;
    if (!noLanes && !withLanes) {
      return unlockAfter("not a rate file of this program (remove it to start afresh)");
    }
    // Only what the file holds is copied; the lanes it does not hold are free.
    std::memcpy(&Mem, &s, size);
    if (Extent > size) std::memset(reinterpret_cast<char*>(&Mem) + size, 0, Extent - size);
    Extent = size;
    return {};
  }

  Result<void> storeAndUnlock() {
    // Never fewer lanes than the file held: Mem was read from it and lanes are never let go.
    const size_t size = storedSize(Mem);
    // The lanes in use are a prefix (the lowest free one is claimed first): none lies beyond.
    Extent = size;
    const ssize_t n = retryOnEINTR([&] { return ::pwrite(Fd, &Mem, size, 0); });
    const int err = errno;
    // A state cut short would make the file unreadable for good: an empty file is a fresh
    // state to every reader.
    if (n >= 0 && static_cast<size_t>(n) != size) (void)::ftruncate(Fd, 0);
    ::flock(Fd, LOCK_UN);
    if (n < 0) return fail(systemText(err));
    if (static_cast<size_t>(n) != size) return fail("short write");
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

RateLimiter::Ticket RateLimiter::admit(Endpoint e, std::string_view instrument) {
  Impl& impl = *impl_;
  const size_t c = indexOf(e);
  const EndpointSpec& spec = endpointCatalogue[c];
  const int64_t window = std::chrono::nanoseconds(spec.Rate.Window).count();
  const int64_t key = spec.Rate.PerInstrument ? laneKey(instrument) : 0;
  for (;;) {
    const auto [got, waitUntil, now] = impl.update([&](State& s, int64_t t) {
      int64_t* first = s.Slots + layout.First[c];
      std::span<int64_t> slots(first, runOf(spec));
      if (spec.Rate.PerInstrument) {
        const Lane lane = laneOf(first, spec, key, window, t);
        if (!lane.Run) return std::tuple{std::optional<Ticket>(), lane.FreeAt, t};
        slots = *lane.Run;
      }
      const Fit f = fit(slots, impl.Limits[c], window, t);
      if (f.Now) slots[f.Slot] = t;
      const auto at = static_cast<size_t>(slots.data() - s.Slots) + f.Slot;
      return std::tuple{f.Now ? std::optional<Ticket>(Ticket{e, at, t}) : std::nullopt, f.At, t};
    });
    if (got) return *got;
    const std::chrono::nanoseconds d(waitUntil - now);
    impl.Waited += d;
    if (impl.Clock.wait) impl.Clock.wait(d);
  }
}

void RateLimiter::settle(const Ticket& t) {
  impl_->update([&](State& s, int64_t now) {
    int64_t& slot = s.Slots[t.Slot];
    // Taken over already when the request outlived its window, or its lane went to another
    // instrument.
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
    const uint64_t h = fnv1a(origin);
    name = "hash-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(h >> shift) & 15];
  }
  return std::string(base) + "-" + name;
}

}  // namespace vantrel
