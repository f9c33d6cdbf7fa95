// Candle rows from arbitrary texts: parsing never crashes, a refused row is all zeros, and an
// accepted row's open time and prices read back from their own decimal form.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange/wire.h"

namespace {

bool isZero(const vantrel::Candle& c) {
  return c.OpenTime == 0 && c.Open == 0 && c.High == 0 && c.Low == 0 && c.Close == 0 &&
         c.Volume == 0;
}

std::string shortest(double x) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

}  // namespace

// The input is split at line feeds into the texts of one row.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  std::vector<std::string> row(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      row.emplace_back();
    } else {
      row.back() += static_cast<char>(data[i]);
    }
  }
  const ParsedCandle p = parseCandle(row);
  if (!p.Ok) {
    if (!isZero(p.C)) std::abort();
    return 0;
  }
  std::vector<std::string> back = {std::to_string(p.C.OpenTime)};
  for (const double x : {p.C.Open, p.C.High, p.C.Low, p.C.Close, p.C.Volume}) {
    back.push_back(std::isnan(x) ? "NaN" : shortest(x));
  }
  const ParsedCandle q = parseCandle(back);
  if (!q.Ok || q.C.OpenTime != p.C.OpenTime) std::abort();
  const double a[] = {p.C.Open, p.C.High, p.C.Low, p.C.Close, p.C.Volume};
  const double b[] = {q.C.Open, q.C.High, q.C.Low, q.C.Close, q.C.Volume};
  for (int i = 0; i < 5; ++i) {
    if (std::isnan(a[i]) != std::isnan(b[i])) std::abort();
    if (!std::isnan(a[i]) && (a[i] != b[i] || std::signbit(a[i]) != std::signbit(b[i]))) {
      std::abort();
    }
  }
  if (rowsToCandles({row, back}).size() != 2) std::abort();
  return 0;
}
