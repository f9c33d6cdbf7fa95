// core/core.cpp: error formatting, rounding and saturating integer arithmetic.
#include "core/core.h"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <limits>

namespace vantrel {

// Formats in two passes: the first only measures the text, the second writes it into a string of
// just that size, so a message has no length limit.
Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list sizing;
  // A va_list is used up by the call that reads it, so the measuring pass gets a copy and args
  // stays fresh for the writing pass.
  va_copy(sizing, args);
  const int n = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string text;
  // A format error (negative n) or an empty result leaves the message empty.
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return Error{std::move(text)};
}

namespace {

// Nearest whole number, halves away from zero. The remainder of a truncation is exact in binary
// floating point, so no addition of 0.5 can round the wrong way (0.49999999999999994).
double roundHalfAway(double y) {
  const double whole = std::trunc(y);
  const double rest = y - whole;
  // -2.5 splits into -2 and -0.5 and gives -3. NaN fails the test and returns as NaN; so does the
  // NaN rest of an infinity, which returns unchanged.
  if (std::fabs(rest) >= 0.5) return whole + std::copysign(1.0, y);
  return whole;
}

// The half is judged on the scaled product: 1.125 at scale 100 is 112.5, then 113, then 1.13.
double roundTo(double x, double scale) { return roundHalfAway(x * scale) / scale; }

}  // namespace

double round2(double x) { return roundTo(x, 100.0); }
double round4(double x) { return roundTo(x, 10000.0); }
double round6(double x) { return roundTo(x, 1000000.0); }
double roundPrice(double x) { return roundTo(x, 100000000.0); }

double clamp(double x, double a, double b) {
  if (x < a) return a;
  if (x > b) return b;
  return x;
}

double nanMax(double a, double b) {
  // Comparisons with NaN are false, so without this test (1, NaN) would give 1.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return a < b ? b : a;
}

double nanMin(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both terms have the same sign, so b's sign alone tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // A difference overflows only when the signs differ: a negative b means the result was too
  // large, as in 0 minus the smallest int64.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // An overflowing product has no zero factor, so differing signs mean it was too negative.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Days are counted in eras of 400 years (146,097 days), which repeat exactly; within an era,
// years start on 1 March so that the leap day ends the year.
CivilDate civilFromDays(int64_t days) {
  const int64_t z = days + 719468;  // from 0000-03-01
  // Division truncates towards zero, so negative z is shifted first to round down: z = -1 gives
  // era -1, and doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. Day 1460, the first leap day of
  // an era, gives 1459 / 365 = 3; uncorrected it would open year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five from there span 153 days. Day 31 gives 157 / 153 =
  // 1, April, and the next line makes it day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t daysFromCivil(CivilDate date) {
  // January and February belong to the year that began the March before. 1970-01-01 thus counts as
  // year 1969, day 306, and comes out as 0.
  const int64_t y = date.Year - (date.Month <= 2 ? 1 : 0);
  const int64_t m = date.Month;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.Day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string escapeBytes(std::string_view s, ByteEscapes how) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative, pass for control bytes and index
    // hex out of range.
    const auto b = static_cast<unsigned char>(ch);
    if (how.Quotes && (ch == '"' || ch == '\\')) {
      out += '\\';
      out += ch;
    } else if (how.ShortForms && (ch == '\n' || ch == '\r' || ch == '\t')) {
      out += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : "\\t";
    } else if ((b < 0x20 && !(how.KeepLineFeeds && ch == '\n')) || b == 0x7f ||
               (how.NonASCII && b >= 0x80)) {
      const char e[] = {'\\', 'x', hex[b >> 4], hex[b & 0xf]};
      out.append(e, sizeof e);
    } else {
      out += ch;
    }
  }
  return out;
}

size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  // i must lie inside s, since this byte is read before any length test; the later reads each
  // follow a check of left.
  const unsigned char b0 = at(0);
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && isContinuation(at(1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    // E0 needs A0..BF (else overlong); ED needs 80..9F (else a surrogate).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    // F0 needs 90..BF (else overlong); F4 needs 80..8F (else above U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

std::string joined(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vantrel
