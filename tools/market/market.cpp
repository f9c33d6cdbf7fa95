// tools/market/market.cpp: the synthetic listing, the seeded candle process and the series.
#include "tools/market/market.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>

#include "core/catalogue.h"

namespace vantrel::market {

namespace {

// splitmix64: small, fast and fully specified, so a seed gives the same numbers everywhere.
struct Rng {
  uint64_t State;
  // Each call adds an odd constant to State and scrambles the sum, so a State of zero is as usable
  // as another. Every draw moves the stream one step, so the number and order of calls decide all
  // later values.
  uint64_t next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In (0, 1]: safe to take the logarithm of.
  double unit() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
  // Box-Muller; one variate per call keeps the stream position independent of caching.
  double normal() {
    // The two draws are separate statements because C++ leaves the order of calls within one
    // expression open, and swapping them would change every series. u1 is never 0, so the
    // logarithm stays finite.
    const double u1 = unit();
    const double u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.141592653589793 * u2);
  }
};

// Folds two keys into one seed. The multiplier is odd, so for a fixed a, different values of b
// give different results.
uint64_t mix(uint64_t a, uint64_t b) {
  Rng r{a ^ (b * 0xD6E8FEB86659FD93ull)};
  return r.next();
}

// Multiplies up from 1, which is exact for the small exponents used here. A negative exponent
// takes the reciprocal, so pow10(-2) is 1/100.
double pow10(int e) {
  double p = 1;
  for (int i = 0; i < std::abs(e); ++i) p *= 10;
  return e < 0 ? 1 / p : p;
}

// Rounds a price to whole ticks of 10^-decimals, with a floor of one tick so that a tiny price
// never prints as zero: 2.41237 at 4 decimals gives 24124.
int64_t toUnits(double v, int decimals) {
  return std::max<int64_t>(1, std::llround(v * pow10(decimals)));
}

void appendInt(std::string& out, uint64_t v) {
  std::array<char, 24> buf{};
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out.append(buf.data(), end);
}

void appendInt(std::string& out, int64_t v) {
  std::array<char, 24> buf{};
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out.append(buf.data(), end);
}

// Text of an integer count of 10^-decimals units, trailing fractional zeros and a bare point
// dropped, as in the exchange's own texts.
void appendScaled(std::string& out, int64_t units, int decimals) {
  // Zero or negative decimals mean whole multiples: 1 unit at -2 decimals is written 100.
  if (decimals <= 0) return appendInt(out, units * static_cast<int64_t>(pow10(-decimals)));
  // The magnitude is taken in unsigned arithmetic because negating the lowest int64_t would
  // overflow.
  const uint64_t mag = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  const auto scale = static_cast<uint64_t>(pow10(decimals));
  if (units < 0) out += '-';
  appendInt(out, mag / scale);
  uint64_t frac = mag % scale;
  if (frac == 0) return;
  int digits = decimals;
  for (; frac % 10 == 0; frac /= 10) --digits;
  std::array<char, 24> buf{};
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), frac).ptr;
  out += '.';
  out.append(static_cast<size_t>(digits - (end - buf.data())), '0');
  out.append(buf.data(), end);
}

// Trailing fractional zeros and a bare point go, as in the exchange's own texts.
void appendTrimmed(std::string& out, std::string_view s) {
  // Only a text with a point loses zeros, so 100 stays 100. The point also stops the loop before
  // the text runs empty: 3.00000 becomes 3. and then 3.
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  out += s;
}

// Five decimals, trimmed.
void appendFixed5(std::string& out, double v) {
  std::array<char, 64> buf{};
  const auto r = fmt::format_to_n(buf.data(), buf.size(), FMT_COMPILE("{:.5f}"), v);
  // format_to_n reports the full length even when it cut the text, so a larger size means the
  // buffer is incomplete and the number is formatted again into a string.
  if (r.size > buf.size()) return appendTrimmed(out, fmt::format("{:.5f}", v));
  appendTrimmed(out, std::string_view(buf.data(), r.size));
}

struct Listed {
  // Not owned: the text must outlive this struct, which is why makeSpec copies it into a string.
  const char* Base;
  char Kind;  // 'L' live linear, 'I' inverse, 'S' suspended, 'P' pre-open
  double RefPrice;
  // Scale of the one-minute moves in log price: 0.000576 is about 0.06 % a minute.
  double Vol1m;
  // Base level of the value traded per minute, which the path then varies with noise and with the
  // size of the move.
  double Notional1m;
};

// The head of the listing, in the exchange's (unsorted) order.
constexpr std::array<Listed, 30> listed = {{
    {"ETH", 'L', 2500, 0.000576, 4e6},     {"BTC", 'I', 100000, 0.000432, 1e6},
    {"BTC", 'L', 100000, 0.000432, 8e6},   {"SOL", 'L', 170, 0.000792, 1.5e6},
    {"XRP", 'L', 2.4, 0.000792, 8e5},      {"LOOM", 'S', 0.06, 0.00144, 2e4},
    {"DOGE", 'L', 0.22, 0.000936, 9e5},    {"ADA", 'L', 0.75, 0.000792, 3e5},
    {"ETH", 'I', 2500, 0.000576, 5e5},     {"LINK", 'L', 15, 0.000864, 2e5},
    {"NOVA", 'P', 0.5, 0.00108, 5e4},      {"AVAX", 'L', 22, 0.000936, 2e5},
    {"LTC", 'L', 90, 0.00072, 1e5},        {"DOT", 'L', 4.5, 0.000864, 1e5},
    {"BNB", 'L', 650, 0.000504, 2e5},      {"TRX", 'L', 0.27, 0.000504, 1e5},
    {"PEPE", 'L', 0.000012, 0.00126, 4e5}, {"UNI", 'L', 7, 0.000936, 8e4},
    {"ATOM", 'L', 4.5, 0.000864, 6e4},     {"FIL", 'L', 2.6, 0.000936, 5e4},
    {"APT", 'L', 5, 0.001008, 6e4},        {"ARB", 'L', 0.4, 0.00108, 7e4},
    {"OP", 'L', 0.7, 0.00108, 6e4},        {"NEAR", 'L', 2.6, 0.001008, 6e4},
    {"SUI", 'L', 3.5, 0.00108, 2e5},       {"TON", 'L', 3.2, 0.00072, 5e4},
    {"BCH", 'L', 400, 0.000648, 8e4},      {"ETC", 'L', 18, 0.000792, 4e4},
    {"AAVE", 'L', 260, 0.000936, 7e4},     {"SHIB", 'L', 0.000014, 0.001008, 5e4},
}};

InstrumentSpec makeSpec(const Listed& l, int64_t position) {
  InstrumentSpec s;
  s.Base = l.Base;
  s.RefPrice = l.RefPrice;
  s.Vol1m = l.Vol1m;
  s.Notional1m = l.Notional1m;
  // Gives a price about five significant digits: 170 has floor(log10) 2, hence 2 decimals, and
  // 0.000012 has -5, hence 9. The clamp keeps at least one decimal for prices of 10000 and more.
  s.PriceDecimals = std::clamp(4 - static_cast<int>(std::floor(std::log10(l.RefPrice))), 1, 12);
  // The power of ten of base currency in one contract, picked so that a contract is worth roughly
  // 100 to 1000 at the reference price: 2.4 gives exponent 2, so 100 coins worth 240.
  s.CtValExp = static_cast<int>(std::floor(std::log10(1000 / l.RefPrice)));
  s.InstIDCode = 10'000 + position * 37;
  if (l.Kind == 'I') {
    s.InstID = s.Base + "-USD-SWAP";
    s.SettleCcy = s.Base;
    s.CtType = "inverse";
  } else {
    s.InstID = s.Base + "-USDT-SWAP";
    s.SettleCcy = "USDT";
    s.CtType = "linear";
  }
  s.State = l.Kind == 'S' ? "suspend" : l.Kind == 'P' ? "preopen" : "live";
  s.ListTime = l.Kind == 'P' ? 1'747'267'200'000 : 1'573'557'408'000 + position * 86'400'000;
  return s;
}

// Entries past the fixed head: invented bases with prices spread over eight decades.
InstrumentSpec generatedSpec(int64_t position) {
  const int64_t g = position - static_cast<int64_t>(listed.size());
  std::string base = "X";
  int64_t v = g;
  for (int i = 0; i < 3; ++i) {
    // Writes g in base 26 after the X. Each digit goes in front of the earlier ones, so g = 1
    // gives XAAB and g = 27 gives XABB. Names repeat after 17576 entries.
    base.insert(base.begin() + 1, static_cast<char>('A' + v % 26));
    v /= 26;
  }
  // The draws below run in a fixed order: price first, then volatility and notional, since a
  // braced list is evaluated left to right. Reordering them changes the generated instruments.
  Rng r{mix(0x5EED, static_cast<uint64_t>(position))};
  const double ref = pow10(-4) * std::pow(10.0, 8 * r.unit());
  // makeSpec copies the base while base is still alive.
  const Listed l{base.c_str(), g % 17 == 16 ? 'S' : 'L', ref, 0.0005 + 0.0008 * r.unit(),
                 2e4 + 2e5 * r.unit()};
  return makeSpec(l, position);
}

void appendEntry(std::string& out, const InstrumentSpec& s, int64_t position) {
  const bool inverse = s.CtType == "inverse";
  const bool preopen = s.State == "preopen";
  const std::string family = s.Base + (inverse ? "-USD" : "-USDT");
  const std::string ctVal =
      inverse ? (s.Base == "BTC" ? "100" : "10") : formatScaled(1, -s.CtValExp);
  const std::string lot = inverse ? "1" : "0.01";
  const bool major = s.Base == "BTC" || s.Base == "ETH";
  std::string upc = "[]";
  // Every fourth entry announces a tick-size change to one decimal more than its present tick, for
  // example 0.01 to 0.001 for the entry at position 3.
  if (position % 4 == 3) {
    upc =
        fmt::format(R"([{{"effTime":"{}","newValue":"{}","param":"tickSz"}}])",
                    1'750'000'000'000 + position * 3'600'000, formatScaled(1, s.PriceDecimals + 1));
  }
  fmt::format_to(
      std::back_inserter(out),
      R"({{"alias":"","auctionEndTime":"{}","baseCcy":"","category":"1","contTdSwTime":"",)"
      R"("ctMult":"1","ctType":"{}","ctVal":"{}","ctValCcy":"{}","expTime":"",)"
      R"("futureSettlement":false,"instFamily":"{}","instId":"{}","instIdCode":{},)"
      R"("instType":"SWAP","lever":"{}","listTime":"{}","lotSz":"{}",)"
      R"("maxIcebergSz":"100000000.0000000000000000","maxLmtAmt":"20000000",)"
      R"("maxLmtSz":"100000000","maxMktAmt":"","maxMktSz":"{}","maxPlatOILmt":"",)"
      R"("maxStopSz":"{}","maxTriggerSz":"100000000.0000000000000000",)"
      R"("maxTwapSz":"100000000.0000000000000000","minSz":"{}","openType":"{}",)"
      R"("optType":"","posLmtAmt":"","posLmtPct":"","preMktSwTime":"","quoteCcy":"",)"
      R"("riskTiers":{{"auto":{},"note":null,"tiers":[{{"imr":0.01,"maxSz":"{}","mmr":0.004,)"
      R"("tier":1}},{{"imr":0.02,"maxSz":"{}","mmr":0.008,"tier":2}}]}},)"
      R"("ruleType":"{}","settleCcy":"{}","state":"{}","stk":"","tickSz":"{}",)"
      R"("tradeQuoteCcyList":{},"uly":"{}","upcChg":{}}})",
      preopen ? "1747180800000" : "", s.CtType, ctVal, inverse ? "USD" : s.Base, family, s.InstID,
      s.InstIDCode, major ? "100" : "50", s.ListTime, lot, major ? "12000" : "30000",
      major ? "12000" : "30000", lot, preopen ? "call_auction" : "",
      position % 2 == 0 ? "true" : "false", major ? "500" : "2000", major ? "1000" : "4000",
      preopen ? "pre_market" : "normal", s.SettleCcy, s.State, formatScaled(1, s.PriceDecimals),
      inverse ? "[]" : R"(["USDT"])", family, upc);
}

}  // namespace

std::string formatScaled(int64_t units, int decimals) {
  std::string out;
  appendScaled(out, units, decimals);
  return out;
}

// Entry i depends only on i, so a shorter listing is a prefix of a longer one. Zero or a negative
// n gives an empty listing.
std::vector<InstrumentSpec> listingSpecs(int64_t n) {
  std::vector<InstrumentSpec> out;
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(i < static_cast<int64_t>(listed.size())
                      ? makeSpec(listed[static_cast<size_t>(i)], i)
                      : generatedSpec(i));
  }
  return out;
}

// An entry's index is also its position, which sets several of its fields, so the list must be
// passed whole and in listing order.
std::string listingBody(const std::vector<InstrumentSpec>& insts) {
  std::string out = R"({"code":"0","msg":"","data":[)";
  for (size_t i = 0; i < insts.size(); ++i) {
    if (i > 0) out += ',';
    appendEntry(out, insts[i], static_cast<int64_t>(i));
  }
  out += "]}";
  return out;
}

std::optional<BarCode> findBar(std::string_view code) {
  for (const vantrel::IntervalSpec& i : vantrel::intervalCatalogue) {
    if (i.BarCode == code) return BarCode{i.BarCode, i.Millis};
  }
  return std::nullopt;
}

Market::Market(uint64_t seed, int64_t nowMs, int64_t historyDays, int64_t instruments)
    : seed_(seed), nowMs_(nowMs), historyDays_(historyDays), specs_(listingSpecs(instruments)) {}

Market::Market(uint64_t seed, const MarketShape& shape, int64_t instruments)
    : seed_(seed),
      nowMs_(shape.NowMs),
      historyDays_(shape.HistoryDays),
      forming_(shape.Forming),
      pathStartMs_(shape.PathStartMs),
      specs_(listingSpecs(instruments)) {}

// The pointer refers into specs_, so it must not be used after the Market is gone. An unknown name
// gives null.
const InstrumentSpec* Market::find(std::string_view instID) const {
  for (const InstrumentSpec& s : specs_) {
    if (s.InstID == instID) return &s;
  }
  return nullptr;
}

// Complete bars only, rounded down: 30 days of four-hour bars make 180.
int64_t Market::barCount(const BarCode& bar) const { return historyDays_ * dayMillis / bar.Millis; }

// The forming bar, when served, takes the index just past the complete ones, barCount(bar), and
// appendCandleRows recognises it by that.
int64_t Market::servedCount(const BarCode& bar) const { return barCount(bar) + (forming_ ? 1 : 0); }

// The newest bar ends at the last boundary at or before now: every bar served is complete.
int64_t Market::barStart(const BarCode& bar) const {
  // Boundaries are multiples of the bar length since the epoch. Dividing and multiplying back
  // drops the part of a bar that now is into, then the complete bars are counted back from there.
  return nowMs_ / bar.Millis * bar.Millis - barCount(bar) * bar.Millis;
}

std::shared_ptr<const MinutePath> Market::path(const InstrumentSpec& inst) {
  // The lock is held while a path is made, so two threads asking for the same instrument build it
  // once; requests for other instruments wait too. A finished path is const and can be read
  // without the lock.
  const std::lock_guard<std::mutex> lock(mu_);
  auto& slot = paths_[inst.InstID];
  if (slot) return slot;

  constexpr int64_t minute = 60'000;
  constexpr int64_t lead = 120;  // a 2H bar may open up to two hours before the first minute
  auto p = std::make_shared<MinutePath>();
  // A path start that is set must not lie after the oldest bar's open time, because
  // appendCandleRows turns the distance from Start into an array index. The walk begins here, so
  // moving Start changes every price, while a later now with the same Start only adds minutes at
  // the end.
  p->Start = pathStartMs_ > 0 ? pathStartMs_ : barStart({"1m", minute}) - lead * minute;
  // Up to and including the minute that opens at now, which a forming bar may take.
  const int64_t n = (nowMs_ / minute * minute - p->Start) / minute + 1;
  // Seeding by name gives each instrument its own stream, so its prices don't depend on which
  // instruments are asked for first.
  Rng r{mix(seed_, fnv1a(inst.InstID))};

  // Log price = anchor + a mean-reverting walk. Its drift is the sum of three persistent parts
  // (about 8 minutes, 40 minutes and 4 hours), so every bar size sees swings that push RSI to
  // its extremes and turn the MACD histogram. Volatility clusters strongly, and the quiet
  // stretches give pullbacks shallow enough for the trend filter of the refined strategy.
  // The wicks and the volume follow the volatility.
  const double sigma1m = inst.Vol1m;
  const double kappa = 1.0 / 4320;  // about three days back towards the anchor
  struct Drift {
    double Phi, Sd, Value;
  };
  Drift drifts[] = {
      {std::exp(-1.0 / 8), 0.2, 0}, {std::exp(-1.0 / 40), 0.1, 0}, {std::exp(-1.0 / 240), 0.04, 0}};
  // Scales each shock by sqrt(1 - Phi^2), so that the part's long-run spread is the Sd listed
  // above times sigma1m, however slowly it decays.
  for (Drift& d : drifts) d.Sd *= sigma1m * std::sqrt(1 - d.Phi * d.Phi);
  const double volPersist = std::exp(-1.0 / 240);
  const double volSd = 0.7;
  const double volShock = volSd * std::sqrt(1 - volPersist * volPersist);

  const double anchor = std::log(inst.RefPrice);
  double x = anchor + 0.03 * r.normal();
  double logVol = volSd * r.normal();
  // Closes has one element more than the other arrays: Closes[m] is the open of minute m and
  // Closes[m + 1] its close, so each minute opens exactly where the last one closed.
  p->Closes.reserve(static_cast<size_t>(n) + 1);
  p->Highs.reserve(static_cast<size_t>(n));
  p->Lows.reserve(static_cast<size_t>(n));
  p->Quote.reserve(static_cast<size_t>(n));
  p->Closes.push_back(std::exp(x));
  for (int64_t m = 0; m < n; ++m) {
    // Each minute takes its normal variates in a fixed order: volatility, step, three drifts,
    // high, low, volume. An added or moved draw changes every price after it.
    logVol = volPersist * logVol + volShock * r.normal();
    // Subtracting half the variance keeps the average of the exponential factor at 1, so the
    // clustering does not raise the mean volatility above sigma1m.
    const double sigma = sigma1m * std::exp(logVol - volSd * volSd / 2);
    double step = sigma * r.normal() - kappa * (x - anchor);
    // The drifts move with the volatility, so a calm market trends as steadily as a wild one
    // but over a smaller range.
    for (Drift& d : drifts) {
      d.Value = d.Phi * d.Value + d.Sd * r.normal();
      step += d.Value * sigma / sigma1m;
    }
    const double o = std::exp(x);
    x += step;
    const double c = std::exp(x);
    p->Closes.push_back(c);
    // The factor is at least 1 here and at most 1 for the low, so open and close stay within the
    // wicks.
    p->Highs.push_back(std::max(o, c) * std::exp(std::abs(r.normal()) * 0.5 * sigma));
    p->Lows.push_back(std::min(o, c) * std::exp(-std::abs(r.normal()) * 0.5 * sigma));
    // The 0.125 is half of 0.5 squared and keeps the noise factor's mean at 1. The last factor
    // makes minutes with large moves trade more.
    p->Quote.push_back(inst.Notional1m * std::exp(0.5 * r.normal() - 0.125) *
                       (0.4 + 0.6 * std::abs(step) / sigma));
  }
  slot = std::move(p);
  return slot;
}

// Returns a half-open range of bar indices, 0 being the oldest, that holds the newest q.Limit bars
// opened strictly before After. Without After, or with one past the last open time, it ends at
// count.
std::pair<int64_t, int64_t> requestSpan(int64_t count, int64_t first, int64_t step,
                                        const CandleQuery& q) {
  int64_t hi = count;
  if (q.After && count > 0) {
    const int64_t a = *q.After;
    // Needs its own case because integer division rounds towards zero: with After equal to first,
    // the formula below would give -1 / step + 1 = 1 and return a bar that is not older.
    if (a <= first) {
      hi = 0;
    } else if (a <= first + (count - 1) * step) {
      // With first 0 and step 60, After 120 gives 119 / 60 + 1 = 2, so bars 0 and 1 and not the
      // one opened at 120. After 121 gives 3 and includes it.
      hi = (a - first - 1) / step + 1;
    }
  }
  return {std::max<int64_t>(0, hi - q.Limit), hi};
}

std::vector<Candle> series(const SeriesShape& shape) {
  std::vector<Candle> c(shape.Bars);
  // Swing is a sum of two sine waves and a slow rise; it takes no random numbers, so Seed has no
  // effect on it.
  if (shape.Kind == Path::Swing) {
    for (size_t i = 0; i < c.size(); ++i) {
      const double x = static_cast<double>(i);
      const double close = 100 + 8 * std::sin(x / 9.0) + 3 * std::sin(x / 2.7) + 0.02 * x;
      const double open = 100 + 8 * std::sin((x - 1) / 9.0) + 3 * std::sin((x - 1) / 2.7);
      c[i] = Candle{shape.FirstOpen + static_cast<int64_t>(i) * shape.StepMillis,
                    open,
                    std::max(open, close) + 0.6,
                    std::min(open, close) - 0.6,
                    close,
                    12.5};
    }
    return c;
  }
  // Xorshift maps zero to zero, so with Seed 0 each draw is 0 and the price falls 0.2 % every bar;
  // a varied series needs a nonzero Seed.
  uint64_t x = shape.Seed;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
  };
  double price = 100;
  for (size_t i = 0; i < c.size(); ++i) {
    const double open = price;
    // Moves the price by at most 0.2 % either way. The three draws of a bar, for close, high and
    // low, sit in separate statements, which fixes their order.
    price = price * (1 + (next() - 0.5) * 0.004);
    const double high = std::fmax(open, price) * (1 + next() * 0.003);
    const double low = std::fmin(open, price) * (1 - next() * 0.003);
    c[i] = Candle{
        shape.FirstOpen + static_cast<int64_t>(i) * shape.StepMillis, open, high, low, price, 1};
  }
  return c;
}

std::pair<int64_t, int64_t> Market::span(const BarCode& bar, const CandleQuery& q) const {
  return requestSpan(servedCount(bar), barStart(bar), bar.Millis, q);
}

// Works from the span alone, so counting never builds a minute path.
int64_t Market::candleCount(const InstrumentSpec& inst, const BarCode& bar, const CandleQuery& q) {
  if (inst.State == "preopen") return 0;
  const auto [lo, hi] = span(bar, q);
  return hi - lo;
}

std::pair<int64_t, int64_t> Market::rowSpan(const InstrumentSpec& inst, const BarCode& bar,
                                            const CandleQuery& q) const {
  // A pre-open instrument is listed but has no candles, so its range is empty whatever the query.
  if (inst.State == "preopen") return {0, 0};
  return span(bar, q);
}

std::string Market::candleRows(const InstrumentSpec& inst, const BarCode& bar,
                               const CandleQuery& q) {
  std::string out;
  const auto [lo, hi] = rowSpan(inst, bar, q);
  appendCandleRows(out, inst, bar, lo, hi);
  return out;
}

// Appends a JSON array of bars lo to hi - 1, newest first, to what out already holds. The indices
// must come from rowSpan for the same bar, as they are not checked against the path.
void Market::appendCandleRows(std::string& out, const InstrumentSpec& inst, const BarCode& bar,
                              int64_t lo, int64_t hi) {
  out += '[';
  // Returns before path() is called, so an empty page does not cost the making of a whole path.
  if (lo >= hi) {
    out += ']';
    return;
  }
  const std::shared_ptr<const MinutePath> p = path(inst);
  const int64_t start = barStart(bar);
  const int64_t perBar = bar.Millis / 60'000;
  const int d = inst.PriceDecimals;
  const double ctVal = pow10(inst.CtValExp);
  out.reserve(out.size() + static_cast<size_t>(hi - lo) * 128 + 2);
  // Rows are appended in place, numbers through to_chars: no allocation per row or number.
  for (int64_t k = hi - 1; k >= lo; --k) {
    const int64_t openTime = start + k * bar.Millis;
    const auto first = static_cast<size_t>((openTime - p->Start) / 60'000);
    // The forming bar holds the minutes opened up to now.
    const bool forming = k >= barCount(bar);
    // For a bar that opens at minute 100 with now two and a half minutes later, last is 103 and
    // the bar covers minutes 100 to 102. Its close is then Closes[103], which exists because the
    // path includes the minute containing now.
    const auto last = forming ? static_cast<size_t>((nowMs_ - p->Start) / 60'000) + 1
                              : first + static_cast<size_t>(perBar);  // one past
    double h = p->Highs[first];
    double l = p->Lows[first];
    double quote = 0;
    for (size_t m = first; m < last; ++m) {
      h = std::max(h, p->Highs[m]);
      l = std::min(l, p->Lows[m]);
      quote += p->Quote[m];
    }
    // The close is rounded to its printed ticks first and the volumes are worked out from that, so
    // the figures in a row agree with each other.
    const int64_t cUnits = toUnits(p->Closes[last], d);
    const double closePrice = static_cast<double>(cUnits) / pow10(d);
    // Volume in hundredths of a contract, the lot size of the linear instruments. Both volume
    // texts come from this one integer.
    const int64_t cents = std::llround(quote / closePrice / ctVal * 100);
    const double volCcy = static_cast<double>(cents) * ctVal / 100;

    if (k != hi - 1) out += ',';
    out += "[\"";
    appendInt(out, openTime);
    out += "\",\"";
    appendScaled(out, toUnits(p->Closes[first], d), d);
    out += "\",\"";
    appendScaled(out, toUnits(h, d), d);
    out += "\",\"";
    appendScaled(out, toUnits(l, d), d);
    out += "\",\"";
    appendScaled(out, cUnits, d);
    out += "\",\"";
    appendScaled(out, cents, 2);
    out += "\",\"";
    // Multiplies by the contract value by shifting the decimal point, without floating-point
    // error: 1234 hundredths at exponent 2 has 0 decimals and reads 1234, which is 12.34 contracts
    // of 100.
    appendScaled(out, cents, 2 - inst.CtValExp);
    out += "\",\"";
    appendFixed5(out, volCcy * closePrice);
    out += forming ? "\",\"0\"]" : "\",\"1\"]";
  }
  out += ']';
}

}  // namespace vantrel::market
