// store/postgres_wire.h: the server's binary format as the PostgreSQL engine sends and reads it:
// big-endian integers, one-dimensional arrays, a statement's parameters and a result's values.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/blocks.h"

namespace vantrel::pg {

// Type identifiers of the server's built-in types, for binary parameters.
constexpr Oid byteaOid = 17, int8Oid = 20, textOid = 25;
constexpr Oid byteaArrayOid = 1001, textArrayOid = 1009, int8ArrayOid = 1016;

void putBE32(std::string& b, uint32_t v);
void putBE64(std::string& b, uint64_t v);
uint64_t getBE64(const char* p);

std::string int8Value(int64_t v);

// A one-dimensional array in the server's binary format; put(i, buffer) appends element i.
template <class Put>
std::string binaryArray(Oid elem, size_t n, Put put) {
  std::string b;
  putBE32(b, n == 0 ? 0 : 1);
  putBE32(b, 0);  // no NULLs
  putBE32(b, elem);
  if (n == 0) return b;
  putBE32(b, static_cast<uint32_t>(n));
  putBE32(b, 1);
  for (size_t i = 0; i < n; ++i) put(i, b);
  return b;
}

template <class Get>
std::string textArray(size_t n, Get get) {
  return binaryArray(textOid, n, [&](size_t i, std::string& b) {
    std::string_view s = get(i);
    putBE32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
  });
}

template <class Get>
std::string int8Array(size_t n, Get get) {
  return binaryArray(int8Oid, n, [&](size_t i, std::string& b) {
    putBE32(b, 8);
    putBE64(b, static_cast<uint64_t>(get(i)));
  });
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResult = std::unique_ptr<PGresult, ResultDeleter>;

// One prepared statement's parameters, all in binary format.
class Params {
 public:
  Params& text(std::string_view s) { return add(std::string(s)); }
  Params& int8(int64_t v) { return add(int8Value(v)); }
  Params& bytes(std::string b) { return add(std::move(b)); }

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() {
    ptrs_.clear();
    for (const std::string& v : values_) ptrs_.push_back(v.data());
    return ptrs_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(std::string b) {
    lengths_.push_back(static_cast<int>(b.size()));
    formats_.push_back(1);
    values_.push_back(std::move(b));
    return *this;
  }
  std::vector<std::string> values_;
  std::vector<const char*> ptrs_;
  std::vector<int> lengths_, formats_;
};

int64_t int8At(const PGresult* r, int row, int col);
double float8At(const PGresult* r, int row, int col);
std::string textAt(const PGresult* r, int row, int col);
std::optional<PackedBlock> blockAt(const PGresult* r, int row, int col);

// The parameters of blocks_put: the series, then the blocks' first and last open times, counts
// and bytes as arrays.
Params blockParams(int64_t series, std::span<const Block> bs);

}  // namespace vantrel::pg
