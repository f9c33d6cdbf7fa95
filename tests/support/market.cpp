// tests/support/market.cpp: the whole-run tests' market.
#include "tests/support/market.h"

#include <cstdio>
#include <cstdlib>

#include "core/catalogue.h"
#include "tools/market/market.h"

namespace vantrel {

// Computes candle pages from a formula, with no stored data, so the same target and Bars give the
// same bytes. answer sends a listing path straight back and passes any other target to rows, which
// reads bar, limit and after through queryValue, works out the range of bar indices and calls row
// for each; body then joins the cells into the JSON envelope.
std::string queryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  std::string_view rest = q == std::string_view::npos ? target : target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    // The size test comes first so that part[key.size()] stays in range. Demanding '=' there keeps
    // "bar" from matching "bars=1". The first match wins, and "bar=" reads the same as an absent
    // key.
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
      return std::string(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

int64_t barMillis(std::string_view bar) {
  const IntervalSpec& i = intervalByBarCode(bar);
  return &i == &otherInterval ? 60000 : i.Millis;
}

std::vector<std::vector<std::string>> Market::rows(std::string_view target) const {
  const int64_t step = barMillis(queryValue(target, "bar"));
  const int64_t newest = 1765000000000 / step * step;
  market::CandleQuery q;
  q.Limit = std::atoll(queryValue(target, "limit").c_str());
  if (q.Limit < 1 || q.Limit > 300) q.Limit = 300;
  const std::string after = queryValue(target, "after");
  if (!after.empty()) q.After = std::atoll(after.c_str());
  const int64_t first = newest - (Bars - 1) * step;
  const auto [lo, hi] = market::requestSpan(Bars, first, step, q);
  const std::vector<Candle> c = market::series({.Kind = market::Path::Swing,
                                                .Bars = static_cast<size_t>(Bars),
                                                .FirstOpen = first,
                                                .StepMillis = step});
  std::vector<std::vector<std::string>> out;
  for (int64_t i = hi - 1; i >= lo; --i) {
    const Candle& k = c[static_cast<size_t>(i)];
    char buf[4][32];
    std::snprintf(buf[0], sizeof buf[0], "%.4f", k.Open);
    std::snprintf(buf[1], sizeof buf[1], "%.4f", k.High);
    std::snprintf(buf[2], sizeof buf[2], "%.4f", k.Low);
    std::snprintf(buf[3], sizeof buf[3], "%.4f", k.Close);
    out.push_back(
        {std::to_string(k.OpenTime), buf[0], buf[1], buf[2], buf[3], "12.5", "1", "1", "1"});
  }
  return out;
}

std::string Market::body(const std::vector<std::vector<std::string>>& rows) {
  std::string b = R"({"code":"0","msg":"","data":[)";
  for (size_t r = 0; r < rows.size(); ++r) {
    b += r == 0 ? "[" : ",[";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      b += (c == 0 ? "\"" : ",\"") + rows[r][c] + "\"";
    }
    b += "]";
  }
  return b + "]}";
}

std::string Market::answer(std::string_view target, std::string_view listingBody) const {
  if (target.starts_with("/api/v5/public/instruments")) return std::string(listingBody);
  return body(rows(target));
}

}  // namespace vantrel
