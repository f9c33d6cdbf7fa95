// core/core.h: the types every subsystem shares: errors as values, candles, settings, the
// records the engine produces, and the rounding helpers whose halves go away from zero.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/catalogue.h"

namespace vantrel {

// What kind of failure an Error reports, for callers that act on it (the exchange client's
// retries); the text is for people. Most errors are of no kind a caller tells apart.
enum class ErrorKind {
  Other,
  Transport,     // connecting, sending or receiving failed
  TimeOut,       // a deadline or a client's time-out ran out
  HTTPStatus,    // an answer outside 200 to 299 where one is required
  NotJSON,       // a body that is not one well-formed JSON value
  WrongType,     // a JSON value of the wrong type where a record reads one
  ExchangeCode,  // an envelope whose code is not "0"
  NotStored,     // an offline run asked the store for candles it does not hold
};

// The system's own text, or a platform's text unchanged, its kind, and the piece of input it
// is about where a caller acts on that (an unknown item), so that nobody reads the text back.
struct Error {
  std::string Message;
  ErrorKind Kind = ErrorKind::Other;
  std::string Item = {};
};

// printf-style, so that the system's messages read as given ("candles too few: %d").
[[gnu::format(printf, 1, 2)]] Error errorf(const char* format, ...);

// A value or an Error. Member names follow std::expected, so C++23 makes it an alias.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}
  explicit operator bool() const { return state_.index() == 0; }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  explicit operator bool() const { return !failed_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

// One bar; a series is ordered by ascending OpenTime (milliseconds since the Unix epoch, UTC).
struct Candle {
  int64_t OpenTime = 0;
  double Open = 0, High = 0, Low = 0, Close = 0, Volume = 0;
};

// Candle retrieval settings exactly as the command line gave them; each user normalises them.
struct FetchConfig {
  std::string Mode;
  int64_t HistoryDays = 0;
  int64_t PageLimit = 0;
  int64_t MaxPages = 0;
  int64_t MinCandles = 0;
};

// Single-side costs in basis points, unrounded.
struct CostConfig {
  double FeeBps = 0;
  double SlippageBps = 0;
};

// The outcome of one simulated combination; ROI figures in ROI percent, already rounded.
struct Metrics {
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  double WinRate = 0;
  double GrossRealizedROI = 0;
  double CostROI = 0;
  double RealizedROI = 0;
  double MaxDrawdown = 0;
  double FundingROI = 0;  // only a run with funding books any
};

// What names one combination over one series: the run, the provider, the instrument, the
// interval label, the strategy and the threshold. A result row and each of its trade lines
// carry the same key.
struct SeriesKey {
  std::string RunAt;
  std::string Host;
  std::string Provider;
  std::string InstID;
  std::string Interval;
  std::string Strategy;
  double Threshold = 0;
};

// One closed trade, as the engine produces it; it is written under its combination's key.
struct Trade {
  vantrel::Side Side = Side::Long;
  int64_t EntryTime = 0;
  int64_t ExitTime = 0;
  int64_t EntryIndex = 0;
  int64_t ExitIndex = 0;
  int64_t HoldBars = 0;
  double EntryPrice = 0;
  double ExitPrice = 0;
  double EntryRSI = 0;
  double EntryHist = 0;
  double EntrySlope = 0;
  double Confidence = 0;
  double MFE = 0;
  double MAE = 0;
  double GrossRealizedROI = 0;
  double CostROI = 0;
  double RealizedROI = 0;
  int64_t TPHits = 0;
  vantrel::ExitReason ExitReason = ExitReason::StopLoss;
  double FundingROI = 0;  // only a run with funding books any
};

// Round to 0.01, 0.0001, 0.000001 and 0.00000001, halves away from zero. The sign of zero and
// NaN are kept.
double round2(double x);
double round4(double x);
double round6(double x);
double roundPrice(double x);

// a when x < a, b when x > b, otherwise x; a NaN x passes through unchanged.
double clamp(double x, double a, double b);

// The larger and the smaller of two numbers; unlike std::max and std::fmax, NaN when either is.
double nanMax(double a, double b);
double nanMin(double a, double b);

// a + b and a * b, held at the int64 limits instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingSub(int64_t a, int64_t b);
int64_t saturatingMul(int64_t a, int64_t b);

// f() again for as long as it fails with EINTR: a system call that a signal interrupted is
// simply made again. f returns a negative value on failure, with errno set.
template <class F>
auto retryOnEINTR(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t Year = 1970;
  unsigned Month = 1, Day = 1;  // 1 to 12, 1 to 31
};
// The date days after 1970-01-01 (before it when negative), and back. Exact for any day count
// of whole seconds in an int64 (|days| < 2^48), far beyond the years std::chrono::year holds.
CivilDate civilFromDays(int64_t days);
int64_t daysFromCivil(CivilDate date);

// Which bytes escapeBytes writes out as escapes. Control bytes and DEL are always escaped, as
// \xHH unless a short form applies.
struct ByteEscapes {
  bool Quotes = false;         // '"' and '\\' get a backslash
  bool ShortForms = false;     // line feed, carriage return and tab as \n, \r, \t
  bool NonASCII = false;       // bytes from 0x80 up as \xHH too
  bool KeepLineFeeds = false;  // line feeds pass unchanged
};
// s made safe to show on a terminal or inside quotes.
std::string escapeBytes(std::string_view s, ByteEscapes how);

// The length of the valid UTF-8 character that starts at s[i] (s[i] >= 0x80), or 0 when that
// byte begins none: stray continuations, cut sequences, overlong forms, surrogates and code
// points above U+10FFFF all give 0. Readers and writers alike put U+FFFD for each such byte.
size_t utf8SequenceLength(std::string_view s, size_t i);

// The 64-bit FNV-1a hash of s: stable across builds and machines, for names and seeds.
constexpr uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (const char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  return h;
}

// The items with separator between each two ({"a", "b"} and ", ": "a, b"); "" for none.
std::string joined(std::span<const std::string> items, std::string_view separator);

// Appends code point cp (at most U+10FFFF, not a surrogate) as UTF-8.
void appendUTF8(std::string& out, uint32_t cp);

}  // namespace vantrel
