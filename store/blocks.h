// store/blocks.h: final candles packed into blocks, as both engines keep them: one value of bytes
// per series and run of consecutive open times, its columns as little-endian arrays, so that a
// series is read with a few calls and copies, bit for bit.
//
// Layout: a 24-byte header, then the columns. Header: byte 0 the format (1), byte 1 flags (bit 0:
// open times evenly spaced), bytes 2-3 zero, bytes 4-7 the count n (uint32), bytes 8-15 the
// first open time, bytes 16-23 the spacing of evenly spaced open times (else 0). Columns: the n
// open times (int64; absent when evenly spaced), then n each of open, high, low, close and volume
// (IEEE 754 binary64).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core.h"

namespace vantrel {

struct StoredCandle {
  Candle C;
  bool Forming = false;  // the exchange said it may still change
};

// What an engine or the planner says of a block that does not decode, after the store's name.
inline constexpr const char* damagedBlock = "a block of candles is damaged";

// Candles per block at most: a block is read whole, and a page of the exchange (300 at most)
// should not need more than two.
inline constexpr size_t maxBlockCandles = 1024;

// cs: ascending, open times distinct, at most maxBlockCandles.
std::string packBlock(std::span<const Candle> cs);

// A block read in place; the bytes must outlive it.
class PackedBlock {
 public:
  // Nothing when bytes are not a whole block of a known format.
  static std::optional<PackedBlock> parse(std::span<const unsigned char> bytes);

  size_t size() const { return n_; }
  int64_t openTime(size_t i) const;
  Candle at(size_t i) const;
  // The first index whose open time is greater than t.
  size_t upperBound(int64_t t) const;
  // Appends candles [from, to) ascending.
  void append(size_t from, size_t to, std::vector<Candle>& out) const;

 private:
  const unsigned char* p_ = nullptr;
  size_t n_ = 0;
  int64_t first_ = 0, step_ = 0;
  const unsigned char* times_ = nullptr;  // null when evenly spaced
  const unsigned char* columns_ = nullptr;
};

struct Block {
  int64_t Lo = 0, Hi = 0;  // its first and last open time
  int64_t Count = 0;
  std::string Bytes;
};

// cs (ascending, distinct) cut into blocks of at most maxBlockCandles, each packed.
std::vector<Block> packBlocks(std::span<const Candle> cs);

// Collects the newest candles opened at or before last into out, newest first after what it held
// already, at most limit: the final ones block by block, newest block first, then the forming
// ones merged in.
class NewestCandles {
 public:
  NewestCandles(std::vector<StoredCandle>& out, int64_t last, size_t limit)
      : out_(out), start_(out.size()), last_(last), limit_(limit) {}
  bool full() const { return out_.size() - start_ >= limit_; }
  void reserve(size_t n) { out_.reserve(start_ + std::min(n, limit_)); }
  void take(const PackedBlock& b);
  // forming: newest first.
  void finish(std::span<const Candle> forming);

 private:
  std::vector<StoredCandle>& out_;
  size_t start_;
  int64_t last_;
  size_t limit_;
};

// Merges the forming candles (ascending) into the final ones of out from start on (ascending) as
// a page holds them: of a final and a forming candle with one open time, the forming one first.
void mergeForming(std::vector<Candle>& out, size_t start, std::span<const Candle> forming);

// A change to the final candles of a series within [First, Last].
struct FinalChange {
  int64_t First = 0, Last = 0;
  bool Clear = false;             // every candle in the range goes
  std::span<const int64_t> Drop;  // the candles of these open times go (ascending)
  std::span<const Candle> Add;    // ascending, distinct, in the range; replace equal times
};

// The blocks that replace those overlapping the change's range, whose candles (ascending) kept
// holds. A cleared range is left to no block: none reaches across it.
std::vector<Block> changed(std::vector<Candle> kept, const FinalChange& c);

}  // namespace vantrel
