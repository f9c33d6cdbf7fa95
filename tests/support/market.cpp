// tests/support/market.cpp: the whole-run tests' market.
#include "tests/support/market.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/catalogue.h"

namespace vantrel {

std::string queryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  std::string_view rest = q == std::string_view::npos ? target : target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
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

std::vector<std::string> Market::row(int64_t i, int64_t newest, int64_t step) const {
  const double x = static_cast<double>(i);
  const double close = 100 + 8 * std::sin(x / 9.0) + 3 * std::sin(x / 2.7) + 0.02 * x;
  const double open = 100 + 8 * std::sin((x - 1) / 9.0) + 3 * std::sin((x - 1) / 2.7);
  char buf[4][32];
  std::snprintf(buf[0], sizeof buf[0], "%.4f", open);
  std::snprintf(buf[1], sizeof buf[1], "%.4f", std::max(open, close) + 0.6);
  std::snprintf(buf[2], sizeof buf[2], "%.4f", std::min(open, close) - 0.6);
  std::snprintf(buf[3], sizeof buf[3], "%.4f", close);
  return {std::to_string(newest - (Bars - 1 - i) * step),
          buf[0],
          buf[1],
          buf[2],
          buf[3],
          "12.5",
          "1",
          "1",
          "1"};
}

std::vector<std::vector<std::string>> Market::rows(std::string_view target) const {
  const int64_t step = barMillis(queryValue(target, "bar"));
  const int64_t newest = 1765000000000 / step * step;
  int64_t limit = std::atoll(queryValue(target, "limit").c_str());
  if (limit < 1 || limit > 300) limit = 300;
  int64_t end = Bars;  // one past the newest index served
  const std::string after = queryValue(target, "after");
  if (!after.empty()) {
    const int64_t a = std::atoll(after.c_str());
    // Indices whose open time is strictly before after.
    end = std::clamp<int64_t>((a - (newest - (Bars - 1) * step) + step - 1) / step, 0, Bars);
  }
  std::vector<std::vector<std::string>> out;
  for (int64_t i = end - 1; i >= 0 && static_cast<int64_t>(out.size()) < limit; --i) {
    out.push_back(row(i, newest, step));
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
