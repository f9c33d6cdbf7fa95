// Candle rows from arbitrary texts: parsing never crashes, a refused row is all zeros, an
// accepted row's open time and prices read back from their own decimal form, and a candle
// answer made of the row keeps exactly the candles its texts parse to.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/wire.h"
#include "fuzz/target.h"

namespace {

using vantrel::Candle;
using vantrel::ParsedCandle;

bool isZero(const Candle& c) {
  return c.OpenTime == 0 && c.Open == 0 && c.High == 0 && c.Low == 0 && c.Close == 0 &&
         c.Volume == 0;
}

// Bit for bit, so that -0 and NaN payloads count.
bool same(const Candle& a, const Candle& b) {
  const auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  return a.OpenTime == b.OpenTime && bits(a.Open) == bits(b.Open) && bits(a.High) == bits(b.High) &&
         bits(a.Low) == bits(b.Low) && bits(a.Close) == bits(b.Close) &&
         bits(a.Volume) == bits(b.Volume);
}

std::string shortest(double x) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

// Texts of six or more columns parsed as the decoder parses a row; fewer are refused.
ParsedCandle parse(const std::vector<std::string>& row) {
  if (row.size() < 6) return {};
  const std::string_view texts[6] = {row[0], row[1], row[2], row[3], row[4], row[5]};
  return vantrel::parseCandleTexts(texts);
}

// A JSON string of s: control bytes, quotes and backslashes escaped, other bytes as they are
// (the decoder reads a byte that begins no UTF-8 character as U+FFFD, which no number holds).
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || ch == '"' || ch == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string answerOf(const std::vector<std::vector<std::string>>& rows) {
  std::string body = R"({"code":"0","data":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    body += i > 0 ? ",[" : "[";
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j > 0) body += ',';
      appendQuoted(body, rows[i][j]);
    }
    body += ']';
  }
  return body + "]}";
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
  const ParsedCandle p = parse(row);
  std::vector<std::vector<std::string>> rows = {row};
  if (!p.Ok) {
    if (!isZero(p.C)) std::abort();
  } else {
    std::vector<std::string> back = {std::to_string(p.C.OpenTime)};
    for (const double x : {p.C.Open, p.C.High, p.C.Low, p.C.Close, p.C.Volume}) {
      back.push_back(std::isnan(x) ? "NaN" : shortest(x));
    }
    const ParsedCandle q = parse(back);
    if (!q.Ok || q.C.OpenTime != p.C.OpenTime) std::abort();
    const double a[] = {p.C.Open, p.C.High, p.C.Low, p.C.Close, p.C.Volume};
    const double b[] = {q.C.Open, q.C.High, q.C.Low, q.C.Close, q.C.Volume};
    for (int i = 0; i < 5; ++i) {
      if (std::isnan(a[i]) != std::isnan(b[i])) std::abort();
      if (!std::isnan(a[i]) && (a[i] != b[i] || std::signbit(a[i]) != std::signbit(b[i]))) {
        std::abort();
      }
    }
    rows.push_back(back);
  }
  // Both rows have one open time, so they keep their order.
  CandlePageResp resp;
  if (!decodeCandlePageResp(answerOf(rows), resp)) std::abort();
  const CandlePage& page = resp.Data;
  if (page.Rows != rows.size() || page.Candles.size() != (p.Ok ? 2u : 0u)) std::abort();
  if (p.Ok && (!same(page.Candles[0], p.C) || page.Candles[1].OpenTime != p.C.OpenTime)) {
    std::abort();
  }
  return 0;
}
