// main/run.h: one whole run, with everything it takes from the world passed in.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "candles/candles.h"
#include "core/core.h"

namespace vantrel {

// All a run takes from the world; tests pass a fixed clock, a recording sleep and string streams.
struct Platform {
  std::function<std::string()> runAt;     // local wall clock, RFC 3339, read once
  std::function<std::string()> hostName;  // "" when it cannot be read
  std::function<void(std::chrono::milliseconds)> sleepFor;
  std::function<std::chrono::steady_clock::time_point()> now;  // for progress only
  // Milliseconds since the epoch, when a funding history is asked for (nothing newer has
  // settled); the system clock when not given.
  std::function<int64_t()> unixMillis;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  bool StderrIsTerminal = false;  // progress redraws one line in place on a terminal
  // The terminal's width in columns, which a redrawn line keeps within; 0: not known (80).
  int StderrColumns = 0;
  // Time-out of every candle request; tests shorten it.
  std::chrono::milliseconds CandleTimeout = std::chrono::seconds(20);
  // The rate limiter's clock and wait, apart from the pauses above. The clock must read alike
  // in every process that shares a rate file (the kernel's monotonic clock); without it the run
  // sends without a limit.
  std::function<std::chrono::nanoseconds()> rateNow;
  std::function<void(std::chrono::nanoseconds)> rateWait;
  // The rate file used without -rate-file, or why there is none (the run then limits itself
  // alone and says so); when empty, each run limits itself alone without a word.
  std::function<Result<std::string>()> defaultRateFile;
  // The signal that asked the run to stop (SIGINT, SIGTERM), 0 while none did; read from any
  // thread. Without it nothing stops a run.
  std::function<int()> stopSignal;
  // The funding histories of a run with -funding, when the platform has a source of its own
  // (tests); not owned.
  FundingSource* Funding = nullptr;
};

// args are the arguments after the program name. Returns the exit status.
int run(std::span<const std::string> args, const Platform& platform);

Platform realPlatform();

// Keeps the memory of freed series in the process's heap (a process-wide allocator setting, made
// once at start-up): see main/platform.cpp.
void keepSeriesMemory();

}  // namespace vantrel
