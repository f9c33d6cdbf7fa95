// core/time_text.cpp: a strict reader of RFC 3339 times, so that a typo ends a program at
// start-up instead of quietly picking another month, and the one canonical writer.
#include "core/time_text.h"

#include <algorithm>
#include <cstdio>

namespace vantrel {

namespace {

constexpr int64_t secondMillis = 1000;
constexpr int64_t dayMs = 86'400'000;

// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t daysInMonth(int64_t y, int64_t m) {
  static constexpr int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// The seconds' fraction as milliseconds; digits past the third must be zeros unless lenient.
Result<int64_t> fractionMillis(std::string_view s, size_t& pos, bool lenient) {
  if (pos >= s.size() || s[pos] != '.') return int64_t{0};
  ++pos;
  const size_t start = pos;
  int64_t ms = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    const size_t k = pos - start;
    if (k < 3) ms = ms * 10 + (s[pos] - '0');
    if (k >= 3 && s[pos] != '0' && !lenient) return errorf("finer than a millisecond");
  }
  if (pos == start) return errorf("want digits after the point");
  for (size_t k = pos - start; k < 3; ++k) ms *= 10;
  return ms;
}

// The zone's offset east of UTC in seconds: "Z" or "+hh:mm" / "-hh:mm".
Result<int64_t> zoneSeconds(std::string_view s, size_t& pos) {
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
    return int64_t{0};
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
    return errorf("want Z or an offset such as +02:00");
  }
  const int64_t sign = s[pos++] == '-' ? -1 : 1;
  int64_t h = 0, m = 0;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, m) || h > 23 || m > 59) {
    return errorf("bad zone offset");
  }
  return sign * (h * 3600 + m * 60);
}

// Seconds into the day of "hh:mm:ss[.fff]" and its zone, as milliseconds east-adjusted to UTC.
// A leap second (:60) reads as the second after it: the exchange's times, like POSIX time, have
// no leap seconds.
Result<int64_t> clockMillis(std::string_view s, size_t& pos, bool lenient) {
  int64_t h = 0, m = 0, sec = 0;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, m) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, sec) || h > 23 || m > 59 || sec > 60) {
    return errorf("want a time of day hh:mm:ss");
  }
  Result<int64_t> frac = fractionMillis(s, pos, lenient);
  if (!frac) return frac;
  Result<int64_t> zone = zoneSeconds(s, pos);
  if (!zone) return zone;
  return ((h * 60 + m) * 60 + sec - zone.value()) * secondMillis + frac.value();
}

}  // namespace

Result<int64_t> parseTimeText(std::string_view text, TimeReading reading) {
  const bool lenient = reading == TimeReading::Lenient;
  size_t pos = 0;
  int64_t y = 0, mo = 0, d = 0;
  if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, d) || mo < 1 || mo > 12 || d < 1 ||
      d > daysInMonth(y, mo)) {
    return errorf("want an RFC 3339 time such as 2025-05-01T00:00:00Z or a date 2025-05-01");
  }
  int64_t ms = 0;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') {
      return errorf("want T between the date and the time");
    }
    ++pos;
    Result<int64_t> clock = clockMillis(text, pos, lenient);
    if (!clock) return clock;
    ms = clock.value();
  }
  if (pos != text.size()) return errorf("unexpected text after the time");
  const CivilDate date{y, static_cast<unsigned>(mo), static_cast<unsigned>(d)};
  const int64_t millis = daysFromCivil(date) * dayMs + ms;
  if (millis < 0 && !lenient) return errorf("before 1970");
  // A leap second or a zone can carry the last day past the years a time text can show.
  if (millis >= daysFromCivil(CivilDate{10000, 1, 1}) * dayMs) {
    return errorf("after the year 9999");
  }
  return millis;
}

std::string timeText(int64_t millis) {
  // Floor division, so that times before 1970 land on the right day.
  int64_t days = millis / dayMs, inDay = millis % dayMs;
  if (inDay < 0) {
    inDay += dayMs;
    --days;
  }
  const CivilDate d = civilFromDays(days);
  const int64_t s = inDay / secondMillis;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(d.Year), d.Month, d.Day,
                        static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                        static_cast<long long>(s % 60));
  std::string out(buf, static_cast<size_t>(std::max(n, 0)));
  if (inDay % secondMillis != 0) {
    n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(inDay % secondMillis));
    out.append(buf, static_cast<size_t>(std::max(n, 0)));
  }
  return out + "Z";
}

}  // namespace vantrel
