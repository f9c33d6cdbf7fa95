// main/options.cpp: a hand-written option parser, so that the syntax and the number forms
// accepted are exactly ours and the same on every platform.
#include "main/options.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/core.h"
#include "core/flags.h"
#include "main/setup.h"
#include "main/window.h"
#include "records/records.h"

namespace vantrel {
namespace {

using Field = std::variant<int64_t Options::*, double Options::*, std::string Options::*,
                           bool Options::*, std::vector<double> Options::*>;

// One row of the table that drives both parsing and the usage listing. Target is a pointer to a
// member of Options, and the kind of member it points to selects the parser in setOption and the
// type word in usageText, so neither needs a case for a single option.
struct OptionDef {
  // Without the leading dash; the usage listing and the error texts put it in front.
  std::string_view Name;
  // A text target consults Check; a double or a list consults CheckNumber. Integers and switches
  // look at neither, so a check given to one of those would have no effect.
  Field Target;
  std::string_view Usage;
  // Checks and normalises a text value; null when any text goes.
  Result<std::string> (*Check)(std::string_view) = nullptr;
  // Checks a number, or each item of a list; null when any number goes.
  Result<void> (*CheckNumber)(double) = nullptr;
};

// Declared ahead of its body because the table below takes its address.
Result<std::string> checkBaseURL(std::string_view url);

// NaN is refused too, since it fails both comparisons.
Result<void> checkShare(double v) {
  if (v > 0 && v <= 1) return {};
  return errorf("want a share above 0 and at most 1");
}

// A row cannot carry a threshold that is not finite.
Result<void> checkFinite(double v) {
  // parseFloat accepts the words Inf and NaN, so this check is what keeps them out of an option
  // that needs a real number.
  if (std::isfinite(v)) return {};
  return errorf("want a finite number");
}

// In registration order; the usage listing sorts them by name.
const std::vector<OptionDef>& optionDefs() {
  // Built on the first call and kept until the program ends, so usageText can hold pointers to its
  // elements. A row that ends early leaves its checks null, and a row with only a number check
  // must write nullptr in the place of Check.
  static const std::vector<OptionDef> defs = {
      {"shard", &Options::Shard, "shard index"},
      {"shards", &Options::Shards, "total shards"},
      {"out", &Options::Out, "output jsonl"},
      {"trades-out", &Options::TradesOut, "optional trade-level jsonl output"},
      {"max-symbols", &Options::MaxSymbols, "max symbols per worker, 0 all shard"},
      {"candle-mode", &Options::CandleMode, "OKX candle source: recent or history"},
      {"history-days", &Options::HistoryDays, "lookback days for history mode"},
      {"page-limit", &Options::PageLimit, "per-request candle limit, OKX max 300"},
      {"max-pages", &Options::MaxPages, "history mode max pages, 0 auto"},
      {"min-candles", &Options::MinCandles, "minimum candles required for a symbol/interval"},
      {"intervals", &Options::Intervals, "comma-separated interval filter, e.g. 3m,5m"},
      {"strategies", &Options::Strategies, "comma-separated strategy filter"},
      {"fee-bps", &Options::FeeBps,
       "single-side trading fee in basis points, applied on entry and exit; a comma-separated "
       "list sweeps"},
      {"slippage-bps", &Options::SlippageBps,
       "single-side slippage in basis points, applied on entry and exit; a comma-separated list "
       "sweeps"},
      {"base-url", &Options::BaseURL, "exchange REST API origin", checkBaseURL},
      {"progress", &Options::Progress, "report progress on standard error"},
      {"store", &Options::Store,
       "candle store to read and extend: an SQLite file, made when missing, or a PostgreSQL URI"},
      {"offline", &Options::Offline, "send no request: listing and candles from -store alone"},
      {"download", &Options::Download,
       "only fill -store with the candles these settings ask for; replay nothing, write no rows"},
      {"rate-share", &Options::RateShare,
       "share of the exchange's per-address rate limits that this machine's workers use", nullptr,
       checkShare},
      {"rate-file", &Options::RateFile,
       "file through which workers share the rate limits (default: one of this user's)"},
      {"jobs", &Options::Jobs, "series replayed at once in offline runs, 0 one per core"},
      {"from", &Options::From,
       "first open time of the candles, RFC 3339 (2025-05-01T00:00:00Z) or a date (UTC)",
       canonicalTime},
      {"to", &Options::To,
       "open time at which the candles end (excluded), RFC 3339 or a date (UTC)", canonicalTime},
      {"thresholds", &Options::Thresholds,
       "comma-separated confidence thresholds, in the order of the rows", nullptr, checkFinite},
      {"funding", &Options::Funding,
       "book each trade's funding from its instrument's funding-rate history"},
  };
  return defs;
}

// Touches A to Z alone and ignores the locale, so the result is the same on every platform and
// bytes above 0x7f pass unchanged.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes must be compared first: this form of std::equal reads as many characters from b as a
// has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

// The cast matters where char is signed: a byte of 0x80 or more would be negative there and count
// as a control character.
bool isControlOrSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Control bytes as \xHH, so that a stray byte cannot garble the terminal.
std::string quote(std::string_view s) { return '"' + escapeBytes(s, {.Quotes = true}) + '"'; }

// 99 is above every base parseInteger uses, so its single test, value below base, refuses both
// characters that are no digits and digits too large for the base, such as 8 in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Optional sign, then decimal, 0x, 0o, 0b or leading-0 octal digits; no underscores.
Result<int64_t> parseInteger(std::string_view s) {
  // The sign comes off before the base prefix is looked for, so "-0x10" is -16. A second sign is
  // then no digit and is refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Two characters are needed for a prefix, so "0" alone stays decimal. "0x10" is 16, "010" is 8,
  // and "08" is refused because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    switch (lowerASCII(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
    }
  }
  // The empty case covers "", a sign alone and a prefix with nothing after it, such as "0x";
  // all_of would accept an empty range.
  if (s.empty() ||
      !std::all_of(s.begin(), s.end(), [base](char c) { return digitValue(c) < base; })) {
    return errorf("parse error");
  }
  // The magnitude of the most negative value is one more than the largest positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  const auto ubase = static_cast<uint64_t>(base);
  uint64_t magnitude = 0;
  for (const char c : s) {
    const auto digit = static_cast<uint64_t>(digitValue(c));
    // Tested before multiplying, so magnitude never passes limit or wraps. With the positive limit
    // 9223372036854775807 in base 10, a magnitude of 922337203685477580 may still take the digit
    // 7, as (limit - 7) / 10 is that same number, but not 8, for which the quotient is one less.
    if (magnitude > (limit - digit) / ubase) return errorf("value out of range");
    magnitude = magnitude * ubase + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // A negative magnitude of 2^63 has no positive int64_t to negate, so the minimum is returned
  // directly.
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

// Optional sign, then digits with an optional point and exponent, or the words Inf, Infinity
// and (unsigned) NaN in any letter case. A value too small for a double becomes zero; one too
// large is refused rather than turned into infinity.
Result<double> parseFloat(std::string_view s) {
  // The sign is taken off here because from_chars accepts a minus but no plus; it is put back on
  // the result at the end.
  bool negative = false;
  bool hasSign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    hasSign = true;
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // A signed "nan" falls through to the grammar check and fails there for want of digits.
  if (!hasSign && equalsIgnoreCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar ourselves (from_chars would stop early or take "nan(...)"), noting the
  // decimal order of magnitude to tell an overflow from an underflow.
  size_t i = 0;
  // intDigits minus firstNonZero is the decimal order of the mantissa. "00123.4" gives 5 - 2 = 3,
  // as in 0.1234 x 10^3; "0.005" gives 1 - 3 = -2, as in 0.5 x 10^-2. firstNonZero stays -1 when
  // every digit is 0.
  int64_t intDigits = 0;
  int64_t firstNonZero = -1;  // index among all mantissa digits
  int64_t mantissaDigits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i, ++intDigits, ++mantissaDigits) {
    if (s[i] != '0' && firstNonZero < 0) firstNonZero = mantissaDigits;
  }
  // The index runs on across the point while intDigits stands still, which lets the order go
  // negative.
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i, ++mantissaDigits) {
      if (s[i] != '0' && firstNonZero < 0) firstNonZero = mantissaDigits;
    }
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "", "." and "e5" end
  // here.
  if (mantissaDigits == 0) return errorf("parse error");
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negativeExponent = s[i] == '-';
      ++i;
    }
    const size_t exponentStart = i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Far beyond any double's range already; stop growing so nothing overflows.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    // An exponent mark needs digits after it. from_chars alone would read "1e" as 1 and stop
    // before the e.
    if (i == exponentStart) return errorf("parse error");
    if (negativeExponent) exponent = -exponent;
  }
  if (i != s.size()) return errorf("parse error");

  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports too large and too small with the same code, so the order decides. "1e400"
  // has order 1 + 400 = 401 and is refused; "1e-400" has 1 - 400 = -399 and becomes zero. The sign
  // of the order is enough, because doubles run out only near 10^308 and 10^-324.
  if (ec == std::errc::result_out_of_range && firstNonZero >= 0) {
    const int64_t order = saturatingAdd(saturatingSub(intDigits, firstNonZero), exponent);
    if (order > 0) return errorf("value out of range");
    value = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return errorf("parse error");
  }
  // Applied to zero as well, so "-0" gives a negative zero, which the bitwise comparison of list
  // items keeps apart from 0.
  return negative ? -value : value;
}

// An http:// or https:// origin with a host, an optional port and an optional path prefix;
// the scheme is lower-cased and trailing slashes are dropped.
Result<std::string> checkBaseURL(std::string_view url) {
  // Run over the whole text before it is split, so no later step has to look for such bytes in the
  // host or the path.
  if (std::any_of(url.begin(), url.end(), isControlOrSpace)) {
    return errorf("white space or control character in URL");
  }
  std::string scheme;
  for (const std::string_view candidate : {"http://", "https://"}) {
    // The candidate is stored, not the text given, and that is what lower-cases the scheme. Both
    // have the same length, so scheme.size() below still marks where the rest of the URL starts.
    if (url.size() >= candidate.size() &&
        equalsIgnoreCase(url.substr(0, candidate.size()), candidate)) {
      scheme = candidate;
    }
  }
  if (scheme.empty()) return errorf("want an http:// or https:// URL");
  std::string_view rest = url.substr(scheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return errorf("query or fragment not allowed");
  }
  const size_t slash = rest.find('/');
  // Without a slash find returns npos, and substr then takes the whole rest as the authority.
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  // Error texts carry the request address into the result rows: no credentials in it.
  if (authority.find('@') != std::string_view::npos) {
    return errorf("user name or password not allowed in URL");
  }
  const std::string_view hostPort = authority;
  std::string_view host = hostPort;
  std::optional<std::string_view> port;
  // An IPv6 address has colons of its own, so the brackets show where it ends: "[::1]:8080" gives
  // host "::1" and port "8080". Without brackets the first colon starts the port, so "::1" has an
  // empty host and is refused.
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return errorf("unclosed [ in host");
    host = hostPort.substr(1, close - 1);
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return errorf("unexpected text after ]");
      port = after.substr(1);
    }
  } else if (const size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.empty()) return errorf("missing host");
  // Catches brackets that the split left behind, such as the second one in "[[::1]".
  if (host.find_first_of("[]") != std::string_view::npos) return errorf("bad host");
  // A colon with nothing after it sets port to an empty text, which is refused; a host with no
  // colon leaves it unset and passes.
  if (port) {
    int64_t number = 0;
    // At most five digits keeps the sum below at 99999 or less before the range is tested.
    if (port->empty() || port->size() > 5 || !std::all_of(port->begin(), port->end(), isDigit)) {
      return errorf("bad port");
    }
    for (const char c : *port) number = number * 10 + (c - '0');
    if (number < 1 || number > 65535) return errorf("bad port");
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return scheme + std::string(authority) + std::string(path);
}

// Just these spellings count; "yes" or "tRUE" is an error, not false.
Result<bool> parseBool(std::string_view s) {
  for (const std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == no) return false;
  }
  return errorf("parse error");
}

// The name is a string_view and need not end in a null byte, hence the length passed with it.
Error invalidValue(std::string_view value, std::string_view name, const Error& why) {
  return errorf("invalid value %s for flag -%.*s: %s", quote(value).c_str(),
                static_cast<int>(name.size()), name.data(), why.Message.c_str());
}

// Parses and checks the value first and writes the field last, so a refused value leaves options
// as they were. Giving an option twice keeps the later value; a list is replaced, not extended.
std::optional<Error> setOption(Options& options, const OptionDef& def, std::string_view value) {
  // std::visit picks the overload by the type of the member pointer, so a new kind of Field does
  // not compile until it has an overload here and in usageText.
  struct Setter {
    Options& Opts;
    const OptionDef& Def;
    std::string_view Value;
    std::optional<Error> operator()(int64_t Options::*field) const {
      Result<int64_t> got = parseInteger(Value);
      if (!got) return invalidValue(Value, Def.Name, got.error());
      Opts.*field = got.value();
      return std::nullopt;
    }
    std::optional<Error> operator()(double Options::*field) const {
      Result<double> got = parseFloat(Value);
      if (!got) return invalidValue(Value, Def.Name, got.error());
      if (Def.CheckNumber != nullptr) {
        if (Result<void> ok = Def.CheckNumber(got.value()); !ok) {
          return invalidValue(Value, Def.Name, ok.error());
        }
      }
      Opts.*field = got.value();
      return std::nullopt;
    }
    // Items between commas, each a float as above; repeats (bit for bit) are dropped.
    std::optional<Error> operator()(std::vector<double> Options::*field) const {
      std::vector<double> items;
      size_t start = 0;
      while (true) {
        // With no comma left, find gives npos and min turns it into the end of the text, so the
        // last item takes the same path as the others. An empty text, "1,,2" and "1," each yield
        // an empty item, which parseFloat refuses.
        const size_t comma = std::min(Value.find(',', start), Value.size());
        const std::string_view item = Value.substr(start, comma - start);
        Result<double> got = parseFloat(item);
        if (got && Def.CheckNumber != nullptr) {
          // A failed check replaces the parsed number with its error, so both kinds of failure
          // share the report below.
          if (Result<void> ok = Def.CheckNumber(got.value()); !ok) got = ok.error();
        }
        if (!got) {
          // A value of a single item is already quoted whole in the message; in a longer list such
          // as "5,x" the item at fault is named as well.
          const bool alone = comma == Value.size() && start == 0;
          return invalidValue(
              Value, Def.Name,
              alone ? got.error() : Error{"item " + quote(item) + ": " + got.error().Message});
        }
        // Comparing bits lets a NaN match itself and keeps 0 apart from -0, unlike ==. "5,5.0,10"
        // becomes 5 and 10, each at its first place.
        const auto same = [&got](double x) {
          return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(got.value());
        };
        if (std::none_of(items.begin(), items.end(), same)) items.push_back(got.value());
        if (comma == Value.size()) break;
        start = comma + 1;
      }
      Opts.*field = std::move(items);
      return std::nullopt;
    }
    std::optional<Error> operator()(bool Options::*field) const {
      Result<bool> got = parseBool(Value);
      if (!got) return invalidValue(Value, Def.Name, got.error());
      Opts.*field = got.value();
      return std::nullopt;
    }
    std::optional<Error> operator()(std::string Options::*field) const {
      if (Def.Check == nullptr) {
        Opts.*field = std::string(Value);
        return std::nullopt;
      }
      Result<std::string> got = Def.Check(Value);
      if (!got) return invalidValue(Value, Def.Name, got.error());
      // The normalised text is stored, not the one typed, so later readers of the field see a
      // single form.
      Opts.*field = std::move(got).value();
      return std::nullopt;
    }
  };
  return std::visit(Setter{options, def, value}, def.Target);
}

// The result holds default Options, not the values read before the fault.
ParsedOptions invalid(std::string message) {
  ParsedOptions out;
  out.What = ParsedOptions::Outcome::Invalid;
  out.Message = std::move(message);
  return out;
}

}  // namespace

// Reads from left to right and returns at the first fault, so help or version wins over a mistake
// after it but not over one before it. Rules that join several options wait until the loop is
// done, because options may come in any order.
ParsedOptions parseOptions(std::span<const std::string> args) {
  ParsedOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::optional<FlagArg> flag = flagArg(arg);
    if (!flag) break;        // "-" alone is an argument, not an option
    if (arg == "--") break;  // it ends the options and is consumed
    const std::string_view name = flag->Name;
    if (name.empty() || name[0] == '-') return invalid("bad flag syntax: " + escapeBytes(arg, {}));
    // Help and version are answered before the table is searched and have no row in it, which is
    // why usageText adds -version by hand.
    if (name == "h" || name == "help") {
      out.What = ParsedOptions::Outcome::Help;
      return out;
    }
    if (name == "version") {
      out.What = ParsedOptions::Outcome::Version;
      return out;
    }
    const OptionDef* def = findFlag<OptionDef>(optionDefs(), name);
    if (def == nullptr) return invalid("flag provided but not defined: -" + escapeBytes(name, {}));
    // A switch takes no following argument: "-progress" alone turns it on.
    const bool isSwitch = std::holds_alternative<bool Options::*>(def->Target);
    // The implied "true" goes through parseBool like typed text, so setOption needs no special
    // case for a bare switch.
    const std::optional<std::string_view> value =
        isSwitch && !flag->Value ? "true" : flagValue(*flag, args, i);
    if (!value) return invalid("flag needs an argument: -" + escapeBytes(name, {}));
    if (std::optional<Error> err = setOption(out.Options, *def, *value)) {
      return invalid(std::move(err->Message));
    }
  }
  if (out.Options.Offline && out.Options.Store.empty()) return invalid("-offline needs -store");
  if (out.Options.Download && out.Options.Store.empty()) return invalid("-download needs -store");
  if (out.Options.Download && out.Options.Offline) {
    return invalid("-download fetches what -offline would not: give one of them");
  }
  // Both times have passed canonicalTime by now, or are empty because they were not given.
  const TimeWindow w = windowOf(out.Options.From, out.Options.To);
  // Equal times are refused too: the end is excluded, so such a window would hold no candle. With
  // one end open there is nothing to compare.
  if (w.From && w.To && *w.From >= *w.To) {
    return invalid("-from " + out.Options.From + " is not before -to " + out.Options.To);
  }
  return out;
}

// Sorts pointers and so leaves the table in its own order. Types and defaults are read by visiting
// a default-built Options, so the listing follows a changed default without an edit here.
std::string usageText() {
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& def : optionDefs()) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef* a, const OptionDef* b) { return a->Name < b->Name; });

  struct Describe {
    const Options& Defaults;
    std::string Type, Default;  // Default empty when it is zero or empty
    void operator()(int64_t Options::*field) {
      Type = "int";
      if (Defaults.*field != 0) Default = std::to_string(Defaults.*field);
    }
    void operator()(double Options::*field) {
      Type = "float";
      if (Defaults.*field != 0) {
        char buf[32];
        // to_chars writes the shortest text that reads back as the same double, at most 24
        // characters, and adds no null byte, so the text is taken by its end pointer.
        const auto res = std::to_chars(buf, buf + sizeof buf, Defaults.*field);
        Default.assign(buf, res.ptr);
      }
    }
    // Type stays empty, so the listing shows a switch with no argument after its name.
    void operator()(bool Options::*field) {
      if (Defaults.*field) Default = "true";
    }
    void operator()(std::vector<double> Options::*field) {
      Type = "list";
      const std::vector<double>& items = Defaults.*field;
      // A lone 0 is left out like a zero number; a longer list is shown whole, zeros included.
      if (items.size() == 1 && items[0] == 0) return;
      for (const double x : items) {
        char buf[32];
        const auto res = std::to_chars(buf, buf + sizeof buf, x);
        Default += (Default.empty() ? "" : ",") + std::string(buf, res.ptr);
      }
    }
    void operator()(std::string Options::*field) {
      Type = "string";
      if (!(Defaults.*field).empty()) Default = quote(Defaults.*field);
    }
  };

  const Options defaults;
  std::string out = "Usage of vantrel:\n";
  for (const OptionDef* def : sorted) {
    // A new one for each option: the list overload appends to Default, and others leave Type or
    // Default untouched, so old text would carry over.
    Describe d{defaults, {}, {}};
    std::visit(d, def->Target);
    out += "  -";
    out += def->Name;
    if (!d.Type.empty()) out += ' ' + d.Type;
    out += "\n    \t";
    out += def->Usage;
    if (!d.Default.empty()) out += " (default " + d.Default + ")";
    out += '\n';
  }
  // Not a setting of the run, but last in name order all the same.
  out += "  -version\n    \tprint the version and the commit, then exit\n";
  // This text repeats what costPairs does with the order of pairs and sweepFileName with the
  // names; a change in either needs one here.
  out +=
      "Sweeps: lists of -fee-bps and -slippage-bps replay every (fee, slippage) pair in one pass "
      "over\n"
      "each series, the first fee with every slippage, then the next fee. Each pair writes the "
      "files\n"
      "and the summary (one after another on standard output) of a run with that pair alone, "
      "its\n"
      "files named from -out and -trades-out: rows.jsonl becomes rows.fee5-slip2.jsonl, with "
      "the\n"
      "manifest rows.fee5-slip2.jsonl.run.json; m stands for a minus and p for a point (fee "
      "-0.5:\n"
      "feem0p5). A device such as /dev/null takes every pair under its own name. A single pair "
      "keeps\n"
      "the names as given. The refined strategy runs only at its own thresholds: 0.1 on 3m, 0.25 "
      "on 5m.\n";
  out += "Intervals (-intervals): " + joined(defaultIntervals(), ", ") + "\n";
  out += "Strategies (-strategies): " + joined(defaultStrategies(), ", ") + "\n";
  return out;
}

// An error that names no item is passed on unchanged; one that does gains the valid names and,
// where it fits, a suggestion.
Result<std::vector<std::string>> chooseItems(const std::vector<std::string>& valid,
                                             std::string_view raw, std::string_view kind) {
  Result<std::vector<std::string>> chosen = filterOrderedList(valid, raw, kind);
  if (chosen || chosen.error().Item.empty()) return chosen;
  const std::string_view item = chosen.error().Item;
  std::string why = chosen.error().Message + " (";
  // Only a difference in letter case is recognised, so "5M" can suggest 5m, but a misspelt name
  // gets just the list.
  const auto meant = std::find_if(valid.begin(), valid.end(), [item](const std::string& v) {
    return equalsIgnoreCase(v, item);
  });
  if (meant != valid.end()) why += "did you mean " + *meant + "? ";
  return Error{why + "valid: " + joined(valid, ", ") + ")"};
}

// Covers values that parse and are accepted but may not do what the user expects. It changes
// nothing in opt and hands the lines back for the caller to show.
std::vector<std::string> optionWarnings(const Options& opt) {
  std::vector<std::string> out;
  const std::string shard = std::to_string(opt.Shard), shards = std::to_string(opt.Shards);
  // Comes first so that -shard is not also reported against an empty range such as [0, 0).
  if (opt.Shards < 1) {
    out.push_back("vantrel: -shards " + shards + " is below 1: one shard, every symbol");
  } else if (opt.Shard < 0 || opt.Shard >= opt.Shards) {
    out.push_back(
        "vantrel: -shard " + shard + " is outside [0, " + shards + "): " +
        (opt.Shards >= 2 ? "this worker selects no symbol" : "one shard selects every symbol"));
  }
  // Normalised as in fetchConfigOf, so the warning judges the same mode the fetch is given.
  if (const std::string mode = normalizeCandleMode(opt.CandleMode);
      mode != "recent" && mode != "history") {
    out.push_back("vantrel: -candle-mode " + mode +
                  " is not a candle mode (recent or history): every series fails");
  }
  if (opt.HistoryDays < 0) {
    out.push_back("vantrel: -history-days " + std::to_string(opt.HistoryDays) +
                  " is negative: taken as 0, no look-back (one page unless -max-pages)");
  }
  return out;
}

// Fees 5,10 with slippages 1,2 give (5,1), (5,2), (10,1), (10,2). Since setOption drops repeats
// within each list, no pair parsed from the command line comes twice.
std::vector<CostConfig> costPairs(const Options& opt) {
  std::vector<CostConfig> pairs;
  for (const double fee : opt.FeeBps) {
    for (const double slippage : opt.SlippageBps) pairs.push_back({fee, slippage});
  }
  return pairs;
}

namespace {

// A number as the records write it, in letters a file name keeps unambiguous.
std::string fileNameNumber(double x) {
  // NaN and infinity get words of their own and do not go through encodeNumber.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "minf" : "inf";
  const Result<std::string> text = encodeNumber(x);
  std::string out;
  for (const char c : text ? text.value() : std::string()) {
    if (c == '-') {
      out += 'm';
    } else if (c == '.') {
      // The point must go because sweepFileName and others look for the last dot of a name as the
      // start of its extension.
      out += 'p';
    } else if (c != '+') {
      // A plus is dropped: a text of 1e+21 becomes 1e21, while 1e-7 becomes 1em7, so the two signs
      // stay distinct.
      out += c;
    }
  }
  return out;
}

}  // namespace

// Puts the tag before the last extension of the file name, or at the end when there is none.
std::string sweepFileName(std::string_view path, const CostConfig& pair) {
  const std::string tag =
      ".fee" + fileNameNumber(pair.FeeBps) + "-slip" + fileNameNumber(pair.SlippageBps);
  const size_t slash = path.rfind('/');
  // A dot counts only after this position, so one in a folder name is ignored: "run.d/rows" has
  // base 6 and its dot at 3, and the tag goes at the end.
  const size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A name's leading dot (".rows") starts no extension.
  const size_t at = dot != std::string_view::npos && dot > base ? dot : path.size();
  return std::string(path.substr(0, at)) + tag + std::string(path.substr(at));
}

// Only the mode is changed on the way; the numbers are passed exactly as given, a negative
// -history-days included.
FetchConfig fetchConfigOf(const Options& opt) {
  FetchConfig cfg;
  cfg.Mode = normalizeCandleMode(opt.CandleMode);
  cfg.HistoryDays = opt.HistoryDays;
  cfg.PageLimit = opt.PageLimit;
  cfg.MaxPages = opt.MaxPages;
  cfg.MinCandles = opt.MinCandles;
  return cfg;
}

}  // namespace vantrel
