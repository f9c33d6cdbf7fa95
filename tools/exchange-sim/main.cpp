// tools/exchange-sim/main.cpp: flags, the port announcement and a clean stop on SIGTERM/SIGINT.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/flags.h"
#include "core/version.h"
#include "tools/exchange-sim/server.h"

namespace vantrel::sim {
namespace {

// Turns the command line into an Options, then runs the simulated exchange until a stop signal or
// the end of serving. run drives the steps in a fixed order: parseFlags fills the options through
// the simFlags table, the stop signals are blocked, the Server is built and bound, its port is
// printed, and serveUntilStopped takes over. There a second thread runs the server while the main
// thread sleeps waiting for signals, and the two share two flags under a mutex. The exit status is
// 2 for a bad flag, 1 when binding or serving fails, and 0 after help, version or a stop signal.
constexpr std::string_view usage = R"(usage: vantrel-exchange-sim [flags]

A stand-in for the exchange's public REST API on 127.0.0.1: the swap listing, recent and
history candles and the funding-rate history, with synthetic markets that are the same for the
same seed. Prints
"listening on 127.0.0.1:<port>" once it accepts connections; stops on SIGTERM or SIGINT and
then prints its counters (also at GET /__sim/stats) as JSON on standard error.

Flags take their value as --name=value or --name value:
  --port N           port on 127.0.0.1; 0 picks a free one (default 0)
  --instruments N    instruments in the listing (default 8)
  --seed S           seed of the markets and of the fault draws (default 1)
  --history-days D   days of candles served; older requests get empty data (default 30)
  --funding-days D   days of funding history served; older requests get empty data
                     (default 90)
  --now-ms T         the current time, ms since the epoch; the newest candle ends at the last
                     bar boundary at or before it (default 1747094400000, 2025-05-13T00:00:00Z)
  --latency-ms MS    delay added to every reply (default 0)
  --fault-rate F     share of candle and funding requests answered with a fault, 0 to 1
                     (default 0)
  --faults LIST      comma-separated kinds to draw from (default 429,503html,code):
                       429      status 429, {"msg":"Too Many Requests","code":"50011"}
                       503html  status 503 with an HTML page
                       code     status 200, code "50001"
                       stall    headers, then no body for --stall-ms
                       reset    the connection closes halfway through the body
                       garbage  status 200, code "0", rows or settlements of non-numbers
  --stall-ms MS      how long a stalled body waits (default 25000)
  --listing-fail N   answer the first N listing requests with a 503 page (default 0)
  --cache-kib N      KiB of answers kept for reuse, compressed as sent; 0 keeps none
                     (default 65536)
  --forming 0|1      also serve the bar that contains --now-ms, still forming ("confirm" "0"),
                     made of the minutes opened up to then (default 0)
  --path-start-ms T  where the one-minute paths start, ms since the epoch, on a minute; the
                     same start gives the same candles at any --now-ms (default: two hours
                     before the served history)
  --rate-limits on   enforce the exchange's limits per client address: 20 listing, 40 recent
                     and 20 history requests in any 2 s, and 10 funding requests per
                     instrument; beyond them status 429, code "50011" (default off)
  --help             this text
  --version          the version and the commit
)";

// In the functions below an empty optional of this type means success. Message carries no program
// name, since run adds it.
struct FlagError {
  std::string Message;
};

// The whole text must be the number: "12x" stops the parse at x, short of end, and is refused, as
// are empty text and a value too large for T.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Both bounds are inclusive. On an error dst keeps its old value.
std::optional<FlagError> setInt(std::string_view name, std::string_view text, int64_t lo,
                                int64_t hi, int64_t& dst) {
  const std::optional<int64_t> v = parseNumber<int64_t>(text);
  if (!v || *v < lo || *v > hi) {
    return FlagError{
        fmt::format("--{}: want an integer from {} to {}, got \"{}\"", name, lo, hi, text)};
  }
  dst = *v;
  return std::nullopt;
}

// The list replaces the defaults, hence the clear. A position in faultNames is cast straight to
// Fault, so the two must keep the same order. Repeats are kept and weight the draw: "429,429,code"
// gives 429 two times in three. Empty text leaves no kinds, and pickFault then injects nothing.
std::optional<FlagError> setFaults(std::string_view text, std::vector<Fault>& dst) {
  dst.clear();
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    bool known = false;
    for (size_t i = 0; i < faultNames.size(); ++i) {
      if (faultNames[i] == item) {
        dst.push_back(static_cast<Fault>(i));
        known = true;
      }
    }
    if (!known) return FlagError{fmt::format("--faults: unknown fault kind \"{}\"", item)};
    // A trailing comma is accepted: "429," leaves empty text, which ends the loop. In "429,,code"
    // the empty item between the commas is looked up like any other name.
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  }
  return std::nullopt;
}

// 9007199254740992, the point up to which a double holds every integer exactly. It also leaves the
// int64_t sums in parseFlags far from overflow.
constexpr int64_t big = int64_t{1} << 53;

// An integer flag from Lo to Hi goes into Int; any other flag's value is read by Set.
struct SimFlag {
  std::string_view Name;
  // setFlag looks at this first and ignores Set when it is present. An entry without it must have
  // a Set, which is called with no null check.
  int64_t Options::*Int = nullptr;
  int64_t Lo = 0, Hi = 0;
  std::optional<FlagError> (*Set)(std::string_view value, Options& o) = nullptr;
};

// Names are spelled without dashes. A flag given twice takes its last value, since each setter
// overwrites. Help and version are absent because parseFlags handles them itself.
const SimFlag simFlags[] = {
    {"port", nullptr, 0, 0,
     [](std::string_view value, Options& o) {
       int64_t n = 0;
       auto e = setInt("port", value, 0, 65535, n);
       // After an error n is still 0, and run exits on that error before the port is used.
       o.Port = static_cast<int>(n);
       return e;
     }},
    {"instruments", &Options::Instruments, 0, 10'000},
    {"history-days", &Options::HistoryDays, 0, 1000},
    {"funding-days", &Options::FundingDays, 0, 10'000},
    {"now-ms", &Options::NowMs, 0, big},
    {"latency-ms", &Options::LatencyMs, 0, 3'600'000},
    {"stall-ms", &Options::StallMs, 0, 3'600'000},
    {"listing-fail", &Options::ListingFail, 0, big},
    {"cache-kib", nullptr, 0, 0,
     [](std::string_view value, Options& o) {
       int64_t n = 0;
       auto e = setInt("cache-kib", value, 0, int64_t{1} << 30, n);
       // The largest value, 2^30 KiB, becomes 2^40 bytes, well within int64_t. Server casts the
       // result to size_t, so it must not be negative.
       o.CacheBytes = n * 1024;
       return e;
     }},
    {"seed", nullptr, 0, 0,
     [](std::string_view value, Options& o) -> std::optional<FlagError> {
       // Parsed as unsigned to accept the full 64-bit range; from_chars takes no minus sign here,
       // so "-1" is refused.
       const std::optional<uint64_t> v = parseNumber<uint64_t>(value);
       if (!v) return FlagError{fmt::format("--seed: want an unsigned integer, got \"{}\"", value)};
       o.Seed = *v;
       return std::nullopt;
     }},
    {"fault-rate", nullptr, 0, 0,
     [](std::string_view value, Options& o) -> std::optional<FlagError> {
       const std::optional<double> v = parseNumber<double>(value);
       // Written as a negated range test so that "nan", which from_chars can parse, is refused
       // too: its comparisons are both false.
       if (!v || !(*v >= 0 && *v <= 1)) {
         return FlagError{
             fmt::format("--fault-rate: want a number from 0 to 1, got \"{}\"", value)};
       }
       o.FaultRate = *v;
       return std::nullopt;
     }},
    {"faults", nullptr, 0, 0,
     [](std::string_view value, Options& o) { return setFaults(value, o.Faults); }},
    {"forming", nullptr, 0, 0,
     [](std::string_view value, Options& o) {
       int64_t n = 0;
       auto e = setInt("forming", value, 0, 1, n);
       o.Forming = n == 1;
       return e;
     }},
    {"path-start-ms", &Options::PathStartMs, 1, big},
    {"rate-limits", nullptr, 0, 0,
     [](std::string_view value, Options& o) -> std::optional<FlagError> {
       if (value != "on" && value != "off") {
         return FlagError{fmt::format("--rate-limits: want on or off, got \"{}\"", value)};
       }
       o.RateLimits = value == "on";
       return std::nullopt;
     }},
};

std::optional<FlagError> setFlag(std::string_view name, std::string_view value, Options& o) {
  const SimFlag* def = findFlag<SimFlag>(simFlags, name);
  if (def == nullptr) return FlagError{fmt::format("unknown flag --{}", name)};
  if (def->Int != nullptr) return setInt(name, value, def->Lo, def->Hi, o.*def->Int);
  return def->Set(value, o);
}

// Returns the options, or an error; sets help or version when --help or --version was asked
// for.
std::optional<FlagError> parseFlags(const std::vector<std::string_view>& args, Options& o,
                                    bool& help, bool& version) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Returns at once, so later arguments and the checks after the loop are skipped. An earlier
    // mistake still wins: "--port x --help" reports the port.
    if (a == "-h" || a == "-help" || a == "--help") {
      help = true;
      return std::nullopt;
    }
    if (a == "-version" || a == "--version") {
      version = true;
      return std::nullopt;
    }
    // Guards the value() call below: what passes has two dashes and at least one more character.
    if (a.substr(0, 2) != "--" || a.size() == 2) {
      return FlagError{fmt::format("unexpected argument \"{}\"", a)};
    }
    const FlagArg flag = flagArg(a).value();
    const std::optional<std::string_view> value = flagValue(flag, args, i);
    if (!value) return FlagError{fmt::format("--{}: missing value", flag.Name)};
    if (auto e = setFlag(flag.Name, *value, o)) return e;
  }
  // Every served candle must open after the epoch.
  if (o.HistoryDays * dayMillis + int64_t{2} * 3'600'000 > o.NowMs) {
    // Tested after the loop because flags may come in any order. With --history-days 0 the
    // smallest --now-ms accepted is 7200000.
    return FlagError{"--now-ms: too early for --history-days"};
  }
  // The path must reach back to the first minute of the coarsest bar served.
  constexpr int64_t coarsest = int64_t{2} * 3'600'000;
  // The division rounds NowMs down to a two-hour boundary. With --now-ms 10000000 and no history
  // days that is 7200000, so a start of 7200000 passes and 7260000 is refused.
  if (o.PathStartMs != 0 &&
      (o.PathStartMs % 60'000 != 0 ||
       o.PathStartMs > o.NowMs / coarsest * coarsest - o.HistoryDays * dayMillis)) {
    return FlagError{"--path-start-ms: not on a minute, or after the served history begins"};
  }
  return std::nullopt;
}

// Signals are taken by one thread with sigwaitinfo, never by a handler: every thread the server
// starts inherits this mask. SIGUSR1 is the serving thread saying that it ended.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  // From here a stop signal stays pending until sigwaitinfo collects it. Unblocked, its default
  // action would end the process before the counters are printed.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Connection::write already passes MSG_NOSIGNAL; this covers other writes, such as printing to a
  // pipe whose reader has gone.
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

// Serves on a thread of its own until a stop signal or the end of serving, then prints the
// counters on standard error. Returns the exit status.
int serveUntilStopped(Server& server, const sigset_t& stopSignals) {
  // Guards finished and served, which the serving thread sets.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool served = false;
  const pthread_t mainThread = pthread_self();
  std::thread serving([&] {
    const bool ok = server.listen();
    {
      const std::lock_guard<std::mutex> lock(mu);
      served = ok;
      finished = true;
    }
    cv.notify_all();
    // Must follow the setting of finished. Sent earlier, the signal could wake the main thread
    // while finished is still false, and it would go back to sleep with nothing left to wake it.
    pthread_kill(mainThread, SIGUSR1);
  });

  // Sleeps until a stop signal or the end of serving: nothing wakes an idle simulator.
  bool signalled = false;
  for (;;) {
    const int sig = sigwaitinfo(&stopSignals, nullptr);
    if (sig == SIGTERM || sig == SIGINT) {
      signalled = true;
      break;
    }
    const std::lock_guard<std::mutex> lock(mu);
    // A SIGUSR1 from elsewhere, or a failed wait, finds finished false and the loop waits again.
    if (finished) break;
  }
  // Also wakes replies held in a latency or stall pause and idle connections, so that serving can
  // end within the wait below.
  server.stop();
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before sleeping, so a notify that came earlier is not lost.
    ended = cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return finished; });
  }
  // statsJson may itself wait, for up to 250 sleeps of 1 ms, while requests are in flight.
  const std::string stats = server.statsJson();
  std::fprintf(stderr, "%s\n", stats.c_str());
  if (!ended) {
    // Serving has not ended (a stop signal before it began, or a client still being written
    // to). Nothing is left to answer, so leave without waiting for it.
    std::fflush(nullptr);
    // Skips destructors: destroying a thread that is still joinable would call std::terminate, and
    // the serving thread still refers to this function's locals. Status 0 fits, since finished was
    // false and so a stop signal ended the loop.
    std::_Exit(0);
  }
  serving.join();
  // served is read without the lock because the join has already ended its writer. A stop signal
  // gives 0 even when listen returned false.
  return served || signalled ? 0 : 1;
}

int run(const std::vector<std::string_view>& args) {
  Options opt;
  bool help = false, version = false;
  if (auto e = parseFlags(args, opt, help, version)) {
    std::fprintf(stderr, "vantrel-exchange-sim: %s\n(see --help)\n", e->Message.c_str());
    return 2;
  }
  if (help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (version) {
    std::printf("%s\n", versionLine("vantrel-exchange-sim").c_str());
    return 0;
  }
  // Must come before the Server, whose constructor starts the prefetch thread when the cache is
  // on; a thread started earlier would leave the signals unblocked.
  const sigset_t stopSignals = blockStopSignals();
  Server server(opt);
  const int port = server.bind();
  if (port < 0) {
    std::fprintf(stderr, "vantrel-exchange-sim: cannot listen on 127.0.0.1:%d\n", opt.Port);
    return 1;
  }
  // Prints the port bind returned, since opt.Port is still 0 when a free one was picked.
  std::printf("listening on 127.0.0.1:%d\n", port);
  // Output to a pipe is buffered in blocks, so without the flush a parent process waiting for this
  // line would not see it.
  std::fflush(stdout);
  return serveUntilStopped(server, stopSignals);
}

}  // namespace
}  // namespace vantrel::sim

int main(int argc, char** argv) {
  // The views point into argv, which lasts as long as the program, so the arguments need no
  // copies.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return vantrel::sim::run(args);
}
