// tools/store/store_tool.h: vantrel-store, a look into a candle store and its upkeep: list,
// export, check, prune, copy and vacuum, on SQLite files and PostgreSQL servers alike.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace vantrel {

struct StoreToolIO {
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
};

// The whole program; returns the exit status: 0 done, 1 a check that found problems or a
// command that failed on the way, 2 bad usage or a store that cannot be opened.
int runStoreTool(std::span<const std::string> args, const StoreToolIO& io);

std::string storeToolUsage();

}  // namespace vantrel
