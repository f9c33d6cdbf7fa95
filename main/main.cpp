// main/main.cpp: the process entry point.
#include <malloc.h>

#include <string>
#include <vector>

#include "main/run.h"

namespace {

// A series' candles take a few MiB, allocated and freed once a series. Left to its defaults,
// glibc gives such blocks back to the kernel and every reuse faults them in again, 4 KiB at a
// time; with -jobs above 1 those faults queue on the process's one address-space lock. Blocks
// below 32 MiB stay in the heap, and up to 64 MiB of free heap is kept per arena: resident
// memory stays what the largest series needed.
void keepSeriesMemory() {
  constexpr int mmapThreshold = 32 << 20;  // glibc's largest
  constexpr int trimThreshold = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, mmapThreshold);
  mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  keepSeriesMemory();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vantrel::run(args, vantrel::realPlatform());
}
