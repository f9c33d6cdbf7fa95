// exchange/candle_rows.cpp: the exchange's text rows read strictly into candles.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include "exchange/wire.h"

namespace vantrel {

namespace {

bool equalsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

}  // namespace

// Base 10 with an optional sign and nothing else. std::from_chars takes a '-' but no '+'.
bool parseInt64Text(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Sign, digits with an optional point, optional exponent; or Inf/Infinity with an optional sign,
// or an unsigned NaN, in any letter case. The grammar is checked here because std::from_chars
// also takes forms such as "nan(1)" and "-nan". A magnitude beyond the finite range, or one so
// small that it rounds to zero, is refused.
bool parseFloat64Text(std::string_view s, double& out) {
  const bool hasSign = !s.empty() && (s.front() == '+' || s.front() == '-');
  const bool negative = hasSign && s.front() == '-';
  const std::string_view rest = s.substr(hasSign ? 1 : 0);
  if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return true;
  }
  if (!hasSign && equalsIgnoringCase(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t i = skipDigits(rest, 0);
  size_t digits = i;
  if (i < rest.size() && rest[i] == '.') {
    const size_t fractionStart = i + 1;
    i = skipDigits(rest, fractionStart);
    digits += i - fractionStart;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const size_t exponentStart = i;
    i = skipDigits(rest, exponentStart);
    if (i == exponentStart) return false;
  }
  if (i != rest.size()) return false;
  const char* first = negative ? s.data() : rest.data();
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(first, end, out, std::chars_format::general);
  return ec == std::errc() && ptr == end;
}

ParsedCandle parseCandleTexts(std::span<const std::string_view, 6> texts) {
  Candle c;
  if (!parseInt64Text(texts[0], c.OpenTime)) return {};
  double* const fields[] = {&c.Open, &c.High, &c.Low, &c.Close, &c.Volume};
  for (size_t i = 0; i < 5; ++i) {
    if (!parseFloat64Text(texts[i + 1], *fields[i])) return {};
  }
  return {c, true};
}

void sortByOpenTime(std::vector<Candle>& cs) {
  const auto byTime = [](const Candle& x, const Candle& y) { return x.OpenTime < y.OpenTime; };
  if (std::is_sorted(cs.begin(), cs.end(), byTime)) return;
  // The exchange sends newest first: strictly descending times are simply reversed, which
  // needs neither comparisons nor the buffer of a stable sort.
  const auto notNewer = [](const Candle& x, const Candle& y) { return x.OpenTime <= y.OpenTime; };
  if (std::adjacent_find(cs.begin(), cs.end(), notNewer) == cs.end()) {
    std::reverse(cs.begin(), cs.end());
    return;
  }
  // Stable, so that equal open times keep their arrival order and runs are reproducible.
  std::stable_sort(cs.begin(), cs.end(), byTime);
}

}  // namespace vantrel
