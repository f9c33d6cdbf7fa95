// store/postgres_wire.cpp: the server's binary format.
#include "store/postgres_wire.h"

#include <bit>

namespace vantrel::pg {

// Converts between C++ values and PostgreSQL's binary format. The put functions append big-endian
// bytes to a buffer, from which blockParams builds a statement's arrays; the At functions each
// decode one result field, whose column must come back in binary format.
void putBE32(std::string& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
}
void putBE64(std::string& b, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
}
uint64_t getBE64(const char* p) {
  uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
  // bits already gathered in v.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string int8Value(int64_t v) {
  std::string b;
  putBE64(b, static_cast<uint64_t>(v));
  return b;
}

// The field must be a non-null eight-byte integer, as its length is not checked.
int64_t int8At(const PGresult* r, int row, int col) {
  return static_cast<int64_t>(getBE64(PQgetvalue(r, row, col)));
}
double float8At(const PGresult* r, int row, int col) {
  return std::bit_cast<double>(getBE64(PQgetvalue(r, row, col)));
}
std::string textAt(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}
std::optional<PackedBlock> blockAt(const PGresult* r, int row, int col) {
  return PackedBlock::parse({reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)),
                             static_cast<size_t>(PQgetlength(r, row, col))});
}

// Element i of all four arrays describes bs[i], so they must keep the same order and length.
Params blockParams(int64_t series, std::span<const Block> bs) {
  Params p;
  p.int8(series);
  p.bytes(int8Array(bs.size(), [&](size_t i) { return bs[i].Lo; }));
  p.bytes(int8Array(bs.size(), [&](size_t i) { return bs[i].Hi; }));
  p.bytes(int8Array(bs.size(), [&](size_t i) { return bs[i].Count; }));
  p.bytes(binaryArray(byteaOid, bs.size(), [&](size_t i, std::string& b) {
    // Each element starts with its byte length: 300 bytes give 00 00 01 2c.
    putBE32(b, static_cast<uint32_t>(bs[i].Bytes.size()));
    b.append(bs[i].Bytes);
  }));
  return p;
}

}  // namespace vantrel::pg
