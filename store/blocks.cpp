// store/blocks.cpp: packing and reading blocks of final candles.
#include "store/blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel {

namespace {

// Written as the first byte of a block; parse refuses any other value. A changed layout under the
// same number would be misread.
constexpr unsigned char blockFormat = 1;
constexpr unsigned char evenlySpaced = 1;
// Format 1 byte, flags 1, zeros 2, count 4, first open time 8, step 8: 24 in all. The offsets in
// parse depend on this order.
constexpr size_t headerBytes = 24;

// Swapping bytes undoes itself, so the same function serves reading and writing.
uint64_t toLittle(uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
  return v;
}

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  // Copied rather than read through a cast pointer, since p need not be aligned for a 64-bit
  // value.
  std::memcpy(&v, p, sizeof v);
  return toLittle(v);
}

void put64(std::string& out, uint64_t v) {
  v = toLittle(v);
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// The spacing when every open time follows the last by the same step.
std::optional<int64_t> spacing(std::span<const Candle> cs) {
  // One candle or none needs no list of times: the first open time in the header is enough, so
  // step 0 selects the shorter layout.
  if (cs.size() < 2) return 0;
  int64_t step = 0;
  // A difference or sum that overflows counts as uneven, and packBlock then stores each time in
  // full.
  if (__builtin_sub_overflow(cs[1].OpenTime, cs[0].OpenTime, &step)) return std::nullopt;
  for (size_t i = 2; i < cs.size(); ++i) {
    int64_t next = 0;
    if (__builtin_add_overflow(cs[i - 1].OpenTime, step, &next) || next != cs[i].OpenTime) {
      return std::nullopt;
    }
  }
  return step;
}

}  // namespace

// Header, then the open times if they are uneven, then one column for each field: all opens, all
// highs, and so on.
std::string packBlock(std::span<const Candle> cs) {
  const std::optional<int64_t> step = spacing(cs);
  std::string out;
  // Five doubles take 40 bytes a candle, and a stored open time makes it 48. So 100 evenly spaced
  // candles take 24 + 4000 bytes.
  out.reserve(headerBytes + cs.size() * (step ? 40 : 48));
  out += static_cast<char>(blockFormat);
  out += static_cast<char>(step ? evenlySpaced : 0);
  out.append(2, '\0');
  const auto n = static_cast<uint32_t>(cs.size());
  // Lowest byte first on every platform: 550, or 0x226, is written as 26 02 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xff);
  put64(out, static_cast<uint64_t>(cs.empty() ? 0 : cs.front().OpenTime));
  put64(out, static_cast<uint64_t>(step.value_or(0)));
  if (!step) {
    for (const Candle& c : cs) put64(out, static_cast<uint64_t>(c.OpenTime));
  }
  // The order of the columns is part of the format: PackedBlock::at finds each field by its place
  // here.
  for (double Candle::*field :
       {&Candle::Open, &Candle::High, &Candle::Low, &Candle::Close, &Candle::Volume}) {
    for (const Candle& c : cs) put64(out, std::bit_cast<uint64_t>(c.*field));
  }
  return out;
}

// The result points into bytes and copies nothing, so the bytes must outlive it. Only the form is
// checked here; the order of the open times is not.
std::optional<PackedBlock> PackedBlock::parse(std::span<const unsigned char> bytes) {
  if (bytes.size() < headerBytes || bytes[0] != blockFormat || (bytes[1] & ~evenlySpaced) != 0 ||
      bytes[2] != 0 || bytes[3] != 0) {
    return std::nullopt;
  }
  PackedBlock b;
  b.p_ = bytes.data();
  b.n_ = static_cast<size_t>(bytes[4]) | static_cast<size_t>(bytes[5]) << 8 |
         static_cast<size_t>(bytes[6]) << 16 | static_cast<size_t>(bytes[7]) << 24;
  b.first_ = static_cast<int64_t>(load64(b.p_ + 8));
  b.step_ = static_cast<int64_t>(load64(b.p_ + 16));
  const bool even = (bytes[1] & evenlySpaced) != 0;
  // The length must match the count exactly. This is what keeps openTime and at inside the buffer
  // for every i below n_, as neither checks its index.
  if (bytes.size() != headerBytes + b.n_ * (even ? 40 : 48)) return std::nullopt;
  b.times_ = even ? nullptr : b.p_ + headerBytes;
  b.columns_ = b.p_ + headerBytes + (even ? 0 : b.n_ * 8);
  return b;
}

int64_t PackedBlock::openTime(size_t i) const {
  if (times_ != nullptr) return static_cast<int64_t>(load64(times_ + i * 8));
  // Wraps as the times did when they were checked: the result is the stored time.
  return static_cast<int64_t>(static_cast<uint64_t>(first_) +
                              static_cast<uint64_t>(i) * static_cast<uint64_t>(step_));
}

Candle PackedBlock::at(size_t i) const {
  // Points at candle i's open; each further field lies one column on. In a block of 550, candle 3
  // has its open at byte 24 of the columns and its high at 4400 + 24.
  const unsigned char* c = columns_ + i * 8;
  const size_t col = n_ * 8;
  return {openTime(i),
          std::bit_cast<double>(load64(c)),
          std::bit_cast<double>(load64(c + col)),
          std::bit_cast<double>(load64(c + 2 * col)),
          std::bit_cast<double>(load64(c + 3 * col)),
          std::bit_cast<double>(load64(c + 4 * col))};
}

// Gives the index of the first candle opened after t, or n_ when there is none. For times 10, 20,
// 30, t = 20 gives 2 and t = 5 gives 0. The times must ascend.
size_t PackedBlock::upperBound(int64_t t) const {
  size_t lo = 0, hi = n_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (openTime(mid) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void PackedBlock::append(size_t from, size_t to, std::vector<Candle>& out) const {
  // Grows as push_back would: a series read block by block is copied a few times, not once a
  // block.
  if (out.capacity() < out.size() + (to - from)) {
    out.reserve(std::max(out.size() + (to - from), 2 * out.capacity()));
  }
  for (size_t i = from; i < to; ++i) out.push_back(at(i));
}

void NewestCandles::take(const PackedBlock& b) {
  // Walks backwards from the newest candle opened at or before last_. Blocks must therefore come
  // newest first for out_ to descend. The test precedes the decrement, so i = 0 ends the loop
  // before any read.
  for (size_t i = b.upperBound(last_); i-- > 0 && !full();) out_.push_back({b.at(i), false});
}

void NewestCandles::finish(std::span<const Candle> forming) {
  if (forming.empty()) return;
  // Rare: a forming candle or two among the final ones.
  std::vector<StoredCandle> merged;
  // What lies before start_ was in out_ already and stays untouched; only the part after it is
  // merged.
  merged.reserve(out_.size() - start_ + forming.size());
  auto f = forming.begin();
  for (auto c = out_.begin() + static_cast<std::ptrdiff_t>(start_); c != out_.end(); ++c) {
    // Both lists run newest first. At equal open times the final candle goes before the forming
    // one.
    for (; f != forming.end() && f->OpenTime > c->C.OpenTime; ++f) merged.push_back({*f, true});
    merged.push_back(*c);
  }
  for (; f != forming.end(); ++f) merged.push_back({*f, true});
  // Cut only after merging, since a newer forming candle pushes out the oldest final one: with
  // limit 3, finals 30, 20, 10 and forming 40 leave 40, 30, 20.
  if (merged.size() > limit_) merged.resize(limit_);
  out_.resize(start_);
  out_.insert(out_.end(), merged.begin(), merged.end());
}

void mergeForming(std::vector<Candle>& out, size_t start, std::span<const Candle> forming) {
  if (forming.empty()) return;
  // Rare: a forming candle or two among the final ones.
  std::vector<Candle> merged;
  merged.reserve(out.size() - start + forming.size());
  auto f = forming.begin();
  for (auto c = out.begin() + static_cast<std::ptrdiff_t>(start); c != out.end(); ++c) {
    // The ascending counterpart of NewestCandles::finish, without a limit. Here a forming candle
    // goes before a final one of the same open time.
    for (; f != forming.end() && f->OpenTime <= c->OpenTime; ++f) merged.push_back(*f);
    merged.push_back(*c);
  }
  merged.insert(merged.end(), f, forming.end());
  out.resize(start);
  out.insert(out.end(), merged.begin(), merged.end());
}

namespace {

// Merges add into kept (both ascending, distinct): of equal open times add wins.
std::vector<Candle> mergeCandles(std::span<const Candle> kept, std::span<const Candle> add) {
  std::vector<Candle> out;
  out.reserve(kept.size() + add.size());
  size_t i = 0, j = 0;
  while (i < kept.size() || j < add.size()) {
    // Testing j first keeps add[j] from being read past the end; the else branch can then rely on
    // an element of add being there.
    if (j == add.size() || (i < kept.size() && kept[i].OpenTime < add[j].OpenTime)) {
      out.push_back(kept[i++]);
    } else {
      // Skips the kept candle that add replaces: kept 10, 20 with add 20, 30 gives 10, 20 from
      // add, 30.
      if (i < kept.size() && kept[i].OpenTime == add[j].OpenTime) ++i;
      out.push_back(add[j++]);
    }
  }
  return out;
}

}  // namespace

// Removes first and adds afterwards, so a candle in Add survives even when its time is cleared or
// dropped. Drop must be ascending for the binary search, and Clear takes both First and Last.
std::vector<Block> changed(std::vector<Candle> kept, const FinalChange& c) {
  std::erase_if(kept, [&](const Candle& k) {
    if (c.Clear && k.OpenTime >= c.First && k.OpenTime <= c.Last) return true;
    return std::binary_search(c.Drop.begin(), c.Drop.end(), k.OpenTime);
  });
  if (!c.Add.empty()) kept = mergeCandles(kept, c.Add);
  const auto above = std::upper_bound(kept.begin(), kept.end(), c.First,
                                      [](int64_t t, const Candle& k) { return t < k.OpenTime; });
  // After a clear, no block holds candles from both sides of First. Clearing 20 to 30 out of 10,
  // 20, 30, 40 leaves blocks [10] and [40]. Without Clear the split is 0 and everything is packed
  // together.
  const auto split = c.Clear ? above - kept.begin() : 0;
  std::vector<Block> out = packBlocks(std::span(kept).first(static_cast<size_t>(split)));
  for (Block& b : packBlocks(std::span(kept).subspan(static_cast<size_t>(split)))) {
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Block> packBlocks(std::span<const Candle> cs) {
  if (cs.empty()) return {};
  // Blocks of even size: 1100 candles go in two of 550 rather than 1024 and 76.
  const size_t k = (cs.size() + maxBlockCandles - 1) / maxBlockCandles;
  std::vector<Block> out;
  for (size_t b = 0; b < k; ++b) {
    // Each block starts where the one before ended, and the last ends at cs.size(), so rounding
    // loses no candle: 2500 in three blocks are cut at 833 and 1666.
    const size_t from = cs.size() * b / k, to = cs.size() * (b + 1) / k;
    // The times and count beside the bytes must describe exactly the candles packed, as
    // AdminStore::check compares them.
    out.push_back({cs[from].OpenTime, cs[to - 1].OpenTime, static_cast<int64_t>(to - from),
                   packBlock(cs.subspan(from, to - from))});
  }
  return out;
}

}  // namespace vantrel
