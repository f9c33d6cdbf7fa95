// main/setup.h: the pure steps of start-up: filters, candle mode and this worker's symbols.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "candles/candles.h"
#include "core/core.h"

namespace vantrel {

const std::vector<std::string>& defaultIntervals();
const std::vector<std::string>& defaultStrategies();

// White space trimmed from both ends, as the command line's texts are read.
std::string_view trimSpace(std::string_view s);

// The user's items in the order of their first appearance, or defaults for an empty filter.
// kind names the list in messages ("interval", "strategy"); an unknown item's error carries it
// as its Item.
Result<std::vector<std::string>> filterOrderedList(const std::vector<std::string>& defaults,
                                                   std::string_view raw, std::string_view kind);

// Trimmed and lower-cased, "recent" when nothing is left; not checked against the modes.
std::string normalizeCandleMode(std::string_view raw);

// Live USDT-settled "-USDT-SWAP" instruments at this worker's positions in the whole listing,
// sorted byte-wise and capped at maxSymbols when that is positive.
std::vector<std::string> selectSymbols(const std::vector<Instrument>& listing, int64_t shard,
                                       int64_t shards, int64_t maxSymbols);

// Where a file opened at path lies: an absolute path with every link followed, a dangling one
// included (open(2) with O_CREAT makes the target of a dangling link), and "." and ".." taken
// out. A path that cannot be resolved further (a missing folder) continues as written.
std::string resolvedPath(std::string_view path);

// A file a run may write, by what names it in messages ("-out") and its path as given.
struct NamedFile {
  std::string Name;
  std::string Path;
};

// Fails when an output is one file with another output or with any of others: the same
// resolved path, or links of one regular file. Devices such as /dev/null take many writers.
// The text names both and the second one's path.
Result<void> checkDistinctFiles(std::span<const NamedFile> outputs,
                                std::span<const NamedFile> others);

// Fails when the file at out.Path holds SQLite's data (a store, any database, its log or its
// journal) or is a side file (-wal, -shm, -journal) of such a database, which a run must never
// empty or replace. Missing files and devices pass.
Result<void> checkNotADatabase(const NamedFile& out);

// Fails when out.Path, as named or where it lies, is the manifest beside another result file
// (FILE.run.json with FILE there): a run that writes it would lose its lines at the other run's
// final rename, or spoil the other run's record.
Result<void> checkNotAManifest(const NamedFile& out);

}  // namespace vantrel
