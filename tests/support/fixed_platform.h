// tests/support/fixed_platform.h: a platform for in-process runs whose output compares byte for
// byte: a clock that stands still, a fixed run time and host, and pauses that cost nothing.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "main/run.h"

namespace vantrel {

inline Platform fixedPlatform(std::ostream& out, std::ostream& err,
                              std::string runAt = "2026-12-15T19:16:21Z") {
  Platform p;
  p.now = [] { return std::chrono::steady_clock::time_point(); };
  p.runAt = [runAt] { return runAt; };
  p.hostName = [] { return std::string("worker-7"); };
  p.sleepFor = [](std::chrono::milliseconds) {};
  p.Stdout = &out;
  p.Stderr = &err;
  return p;
}

}  // namespace vantrel
