// Stored blocks, from store files anyone can hand over: parse must refuse what is not a whole
// block without reading past the bytes, and every read of a block it takes must stay inside
// them. A block whose open times ascend is what the store writes: packed again, its candles
// must read back bit for bit.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/target.h"
#include "store/blocks.h"

namespace vantrel {
namespace {

bool sameBits(const Candle& a, const Candle& b) {
  const auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  return a.OpenTime == b.OpenTime && bits(a.Open) == bits(b.Open) && bits(a.High) == bits(b.High) &&
         bits(a.Low) == bits(b.Low) && bits(a.Close) == bits(b.Close) &&
         bits(a.Volume) == bits(b.Volume);
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  // An exact copy, so that a read past the block is a read past the allocation.
  const std::unique_ptr<unsigned char[]> bytes(new unsigned char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const std::optional<PackedBlock> b = PackedBlock::parse({bytes.get(), size});
  if (!b) return 0;
  const size_t n = b->size();
  std::vector<Candle> all;
  b->append(0, n, all);
  require(all.size() == n);
  bool ascending = true;
  for (size_t i = 0; i < n; ++i) {
    require(sameBits(b->at(i), all[i]) && b->openTime(i) == all[i].OpenTime);
    if (i > 0 && all[i].OpenTime <= all[i - 1].OpenTime) ascending = false;
  }
  if (n > 0) {
    // Any answer is an index in range; on ascending times it is the true bound.
    const int64_t mid = all[n / 2].OpenTime;
    const int64_t before = mid == INT64_MIN ? mid : mid - 1;
    for (const int64_t t : {all[0].OpenTime, all[n - 1].OpenTime, before}) {
      const size_t at = b->upperBound(t);
      require(at <= n);
      if (ascending)
        require((at == n || all[at].OpenTime > t) && (at == 0 || all[at - 1].OpenTime <= t));
    }
    std::vector<Candle> part;
    b->append(n / 3, n - n / 3, part);
    require(part.size() == n - 2 * (n / 3));
  }
  std::vector<StoredCandle> newest;
  NewestCandles collect(newest, n > 0 ? all[n / 2].OpenTime : 0, 1 + size % 700);
  collect.take(*b);
  collect.finish(std::span<const Candle>(all).first(std::min<size_t>(n, 1)));
  if (!ascending || n == 0 || n > maxBlockCandles) return 0;
  const std::string packed = packBlock(all);
  const std::optional<PackedBlock> again =
      PackedBlock::parse({reinterpret_cast<const unsigned char*>(packed.data()), packed.size()});
  require(again && again->size() == n);
  for (size_t i = 0; i < n; ++i) require(sameBits(again->at(i), all[i]));
  return 0;
}
