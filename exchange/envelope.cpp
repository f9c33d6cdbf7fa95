// exchange/envelope.cpp: the exchange's JSON envelopes decoded by member key with a pull reader
// that reads one value and only interprets what the records keep. Members nobody reads are
// checked for well-formed JSON and nothing else, so that a change the exchange makes to them
// cannot stop a run.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/wire.h"

namespace vantrel {

namespace {

// Deeper nesting is refused as malformed, before anything is decoded.
constexpr int maxDepth = 10'000;
constexpr size_t previewBytes = 40;

enum class Kind { Object, Array, String, Number, Bool, Null };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::String:
      return "a string";
    case Kind::Bool:
      return "a boolean";
    case Kind::Null:
      return "null";
    default:
      return "a number";
  }
}

// How a byte inside a string is handled: most are copied as they are.
enum ByteClass : uint8_t { plain, nonASCII, quote, backslash, control };

constexpr std::array<uint8_t, 256> byteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (size_t b = 0; b < 0x20; ++b) t[b] = control;
  for (size_t b = 0x80; b < 0x100; ++b) t[b] = nonASCII;
  t['"'] = quote;
  t['\\'] = backslash;
  return t;
}();

uint8_t classOf(char c) { return byteClasses[static_cast<unsigned char>(c)]; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t replacementChar = 0xFFFD;

// The first bytes of a body that is not JSON, quoted and escaped, so that a person can tell a
// proxy's HTML page from a cut-off answer.
std::string preview(std::string_view body) {
  std::string out(1, '"');
  out += escapeBytes(body.substr(0, previewBytes),
                     {.Quotes = true, .ShortForms = true, .NonASCII = true});
  out += '"';
  if (body.size() > previewBytes) out += "...";
  return out;
}

// A pull reader over one JSON text. Every read checks the grammar of what it passes; the first
// fault stops the reader, and every later call fails at once.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  size_t size() const { return s_.size(); }

  // The reason of the fault, for the text of a body that is not JSON.
  const std::string& fault() const { return fault_; }

  // Skips white space; false at the end of the text.
  bool more() {
    space();
    return p_ < s_.size();
  }

  // Skips white space and names the value that starts there.
  bool peek(Kind& k) {
    space();
    if (p_ >= s_.size()) return cut();
    switch (s_[p_]) {
      case '{':
        k = Kind::Object;
        return true;
      case '[':
        k = Kind::Array;
        return true;
      case '"':
        k = Kind::String;
        return true;
      case 't':
      case 'f':
        k = Kind::Bool;
        return true;
      case 'n':
        k = Kind::Null;
        return true;
      default:
        if (s_[p_] == '-' || isDigit(s_[p_])) {
          k = Kind::Number;
          return true;
        }
        return unexpected(p_);
    }
  }

  // Passes over the value that starts here, checking only that it is well-formed: numbers of
  // any size, strings with any bytes or lone surrogates. Nesting is followed without recursion.
  bool skip() {
    space();
    if (p_ < s_.size() && s_[p_] != '{' && s_[p_] != '[') return skipScalar();
    stack_.clear();  // the containers opened here, innermost last; true for an object
    for (;;) {
      space();
      if (p_ >= s_.size()) return cut();
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        if (!open()) return false;
        space();
        if (p_ < s_.size() && s_[p_] == (object ? '}' : ']')) {
          ++p_;
          --depth_;
        } else {
          stack_.push_back(object);
          if (object && !skipKey()) return false;
          continue;
        }
      } else if (!skipScalar()) {
        return false;
      }
      // A value has ended; close the containers that end with it.
      for (;;) {
        if (stack_.empty()) return true;
        space();
        if (p_ >= s_.size()) return cut();
        const bool object = stack_.back();
        if (s_[p_] == ',') {
          ++p_;
          if (object && !skipKey()) return false;
          break;
        }
        if (s_[p_] != (object ? '}' : ']')) return unexpected(p_);
        ++p_;
        --depth_;
        stack_.pop_back();
      }
    }
  }

  // The string that starts here, decoded into out: escapes resolved, a lone surrogate escape and
  // every byte that begins no valid UTF-8 character put as U+FFFD.
  bool readString(std::string& out) {
    out.clear();
    size_t q = p_ + 1;
    for (;;) {
      const size_t start = q;
      q = passPlain(q, true);
      out.append(s_.data() + start, q - start);
      if (q >= s_.size()) return cut();
      switch (classOf(s_[q])) {
        case quote:
          p_ = q + 1;
          return true;
        case backslash:
          if (!readEscape(q, out)) return false;
          break;
        case control:
          return unexpected(q);
        default: {
          const size_t n = utf8SequenceLength(s_, q);
          if (n == 0) {
            appendUTF8(out, replacementChar);
            ++q;
          } else {
            out.append(s_.data() + q, n);
            q += n;
          }
        }
      }
    }
  }

  // The string that starts here: a view into the text when it needs no decoding, otherwise
  // decoded into scratch.
  bool readText(std::string_view& out, std::string& scratch) {
    const size_t q = passPlain(p_ + 1, true);
    if (q < s_.size() && s_[q] == '"') {
      out = s_.substr(p_ + 1, q - p_ - 1);
      p_ = q + 1;
      return true;
    }
    if (!readString(scratch)) return false;
    out = scratch;
    return true;
  }

  // Calls onMember(key) for each member of the object that starts here, with the reader at the
  // member's value; onMember reads or skips the value and returns false on a fault. The key
  // is valid only until the value is read.
  template <class OnMember>
  bool members(OnMember&& onMember) {
    if (!open()) return false;
    space();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      space();
      if (p_ >= s_.size()) return cut();
      if (s_[p_] != '"') return unexpected(p_);
      std::string_view key;
      if (!readText(key, key_)) return false;
      if (!colon() || !onMember(key)) return false;
      space();
      if (p_ >= s_.size()) return cut();
      const char c = s_[p_++];
      if (c == '}') {
        --depth_;
        return true;
      }
      if (c != ',') return unexpected(p_ - 1);
    }
  }

  // Calls onElement() for each element of the array that starts here, like members.
  template <class OnElement>
  bool elements(OnElement&& onElement) {
    if (!open()) return false;
    space();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!onElement()) return false;
      space();
      if (p_ >= s_.size()) return cut();
      const char c = s_[p_++];
      if (c == ']') {
        --depth_;
        return true;
      }
      if (c != ',') return unexpected(p_ - 1);
    }
  }

 private:
  void space() {
    if (p_ < s_.size() && s_[p_] > ' ') return;
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) {
      ++p_;
    }
  }

  bool fail(std::string why, size_t at) {
    fault_ = std::move(why) + " at byte " + std::to_string(at);
    p_ = s_.size();  // nothing after a fault is read
    stack_.clear();
    return false;
  }
  bool cut() { return fail("cut short", s_.size()); }
  bool unexpected(size_t at) {
    if (at >= s_.size()) return cut();
    const char c = s_[at];
    const std::string shown =
        c > ' ' && c < 0x7f ? std::string{'\'', c, '\''} : escapeBytes({&c, 1}, {.NonASCII = true});
    return fail("unexpected " + shown, at);
  }

  // Passes an opening bracket, counting the level.
  bool open() {
    if (++depth_ > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth), p_);
    ++p_;
    return true;
  }

  bool colon() {
    space();
    if (p_ >= s_.size()) return cut();
    if (s_[p_] != ':') return unexpected(p_);
    ++p_;
    return true;
  }

  bool skipKey() {
    space();
    if (p_ >= s_.size()) return cut();
    if (s_[p_] != '"') return unexpected(p_);
    return skipString() && colon();
  }

  bool skipScalar() {
    const char c = s_[p_];
    if (c == '"') return skipString();
    if (c == 't') return skipWord("true");
    if (c == 'f') return skipWord("false");
    if (c == 'n') return skipWord("null");
    if (c == '-' || isDigit(c)) return skipNumber();
    return unexpected(p_);
  }

  bool skipWord(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ + i >= s_.size()) return cut();
      if (s_[p_ + i] != word[i]) return unexpected(p_ + i);
    }
    p_ += word.size();
    return true;
  }

  // At least one digit at q, then all that follow.
  bool skipDigits(size_t& q) {
    if (q >= s_.size()) return cut();
    if (!isDigit(s_[q])) return unexpected(q);
    while (q < s_.size() && isDigit(s_[q])) ++q;
    return true;
  }

  bool skipNumber() {
    size_t q = p_;
    if (s_[q] == '-') ++q;
    if (q < s_.size() && s_[q] == '0') {
      ++q;
    } else if (!skipDigits(q)) {
      return false;
    }
    if (q < s_.size() && s_[q] == '.' && !skipDigits(++q)) return false;
    if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      ++q;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (!skipDigits(q)) return false;
    }
    p_ = q;
    return true;
  }

  // The first byte from q on that a string does not hold as it is: a quote, a backslash, a
  // control byte, or when ascii a byte from 0x80 up. Eight bytes at a time while they last.
  size_t passPlain(size_t q, bool ascii) const {
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = ones * 0x80;
    while (q + 8 <= s_.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s_.data() + q, sizeof w);
      const uint64_t quotes = w ^ (ones * '"');
      const uint64_t slashes = w ^ (ones * '\\');
      // A byte below n in x shows as a high bit in (x - ones * n) & ~x.
      uint64_t special =
          ((quotes - ones) & ~quotes) | ((slashes - ones) & ~slashes) | ((w - ones * 0x20) & ~w);
      if (ascii) special |= w;
      if ((special & highs) != 0) break;
      q += sizeof w;
    }
    const uint8_t last = ascii ? plain : nonASCII;
    while (q < s_.size() && classOf(s_[q]) <= last) ++q;
    return q;
  }

  bool skipString() {
    size_t q = p_ + 1;
    for (;;) {
      q = passPlain(q, false);
      if (q >= s_.size()) return cut();
      if (s_[q] == '"') {
        p_ = q + 1;
        return true;
      }
      if (s_[q] != '\\') return unexpected(q);
      uint32_t ignored = 0;
      if (!escape(q, ignored)) return false;
    }
  }

  // The escape at q (a backslash): its code unit, with q moved past it.
  bool escape(size_t& q, uint32_t& unit) {
    if (q + 1 >= s_.size()) return cut();
    const char e = s_[q + 1];
    static constexpr std::string_view from = "\"\\/bfnrt";
    static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
    if (const size_t k = from.find(e); k != std::string_view::npos) {
      unit = static_cast<unsigned char>(to[k]);
      q += 2;
      return true;
    }
    if (e != 'u') return unexpected(q + 1);
    unit = 0;
    for (size_t i = q + 2; i < q + 6; ++i) {
      if (i >= s_.size()) return cut();
      const int h = hexValue(s_[i]);
      if (h < 0) return unexpected(i);
      unit = unit * 16 + static_cast<uint32_t>(h);
    }
    q += 6;
    return true;
  }

  // The escape at q decoded into out. A high surrogate joins a low one that follows as another
  // escape; any other surrogate stands for U+FFFD alone.
  bool readEscape(size_t& q, std::string& out) {
    uint32_t unit = 0;
    if (!escape(q, unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF && q + 1 < s_.size() && s_[q] == '\\' &&
        s_[q + 1] == 'u') {
      size_t next = q;
      uint32_t low = 0;
      // A malformed escape after it is reported when it is read on its own.
      if (escapeQuietly(next, low) && low >= 0xDC00 && low <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        q = next;
        return true;
      }
    }
    appendUTF8(out, unit >= 0xD800 && unit <= 0xDFFF ? replacementChar : unit);
    return true;
  }

  // The \uXXXX escape at q, without recording a fault when it is not one.
  bool escapeQuietly(size_t& q, uint32_t& unit) const {
    if (q + 6 > s_.size()) return false;
    unit = 0;
    for (size_t i = q + 2; i < q + 6; ++i) {
      const int h = hexValue(s_[i]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<uint32_t>(h);
    }
    q += 6;
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
  std::vector<bool> stack_;
  std::string key_;
  std::string fault_;
};

std::string quoted(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out.append(1, '"').append(key).append(1, '"');
  return out;
}

std::string indexed(std::string_view where, size_t i) {
  return std::string(where) + "[" + std::to_string(i) + "]";
}

// The first value of the wrong type. Decoding goes on past it, so that every member of the
// right type is still kept; the place is spelled out only when it is needed.
class TypeFaults {
 public:
  template <class Where>
  void note(Where where, Kind got, const char* want) {
    note(where, kindName(got), want);
  }
  // A value of the right type whose text is not what it must be.
  template <class Where>
  void note(Where where, const std::string& got, const char* want) {
    if (first_) return;
    first_ =
        Error{"decode body: " + where() + " is " + got + ", want " + want, ErrorKind::WrongType};
  }
  const std::optional<Error>& first() const { return first_; }

 private:
  std::optional<Error> first_;
};

// True when the value here is of the kind wanted, still to be read. Otherwise the value is
// passed, leaving what it would fill as it was: null without a fault, any other value as a type
// fault; ok tells whether the text went on well-formed.
template <class Where>
bool at(Reader& r, TypeFaults& faults, Kind want, bool& ok, Where where) {
  Kind k = Kind::Null;
  ok = r.peek(k);
  if (!ok) return false;
  if (k == want) return true;
  if (k != Kind::Null) faults.note(where, k, kindName(want));
  ok = r.skip();
  return false;
}

// A string member or cell: a string is decoded into dst, null leaves dst as it was, any other
// value is a type fault and leaves dst too.
template <class Where>
bool readString(Reader& r, TypeFaults& faults, std::string& dst, Where where) {
  bool ok = true;
  return at(r, faults, Kind::String, ok, where) ? r.readString(dst) : ok;
}

// The rows of a candle answer converted as they are read: plain texts are views into the body
// and are never copied. A row that is not an array, and a cell that is null or of another type,
// count as empty.
bool readCandleRows(Reader& r, TypeFaults& faults, std::optional<CandlePage>& dst) {
  bool ok = true;
  if (!at(r, faults, Kind::Array, ok, [] { return quoted("data"); })) return ok;
  CandlePage page;
  // A full page at most; a row of six texts takes at least 25 bytes.
  page.Candles.reserve(std::min<size_t>(
      r.size() / 25, static_cast<size_t>(endpointSpec(Endpoint::HistoryCandles).PageLimit)));
  std::array<std::string_view, 6> texts;
  std::array<std::string, 6> decoded;
  constexpr size_t confirmColumn = 8;
  std::string_view confirm;
  std::string confirmDecoded;
  ok = r.elements([&] {
    const size_t row = page.Rows++;
    bool fine = true;
    size_t n = 0;
    confirm = {};
    if (at(r, faults, Kind::Array, fine, [&] { return indexed("data", row); })) {
      fine = r.elements([&] {
        const size_t cell = n++;
        Kind k = Kind::Null;
        if (!r.peek(k)) return false;
        std::string_view* text = cell < texts.size()     ? &texts[cell]
                                 : cell == confirmColumn ? &confirm
                                                         : nullptr;
        if (k == Kind::String) {
          if (text == nullptr) return r.skip();
          return r.readText(*text, cell < texts.size() ? decoded[cell] : confirmDecoded);
        }
        if (text != nullptr) *text = {};
        if (k != Kind::Null) {
          faults.note([&] { return indexed(indexed("data", row), cell); }, k, "a string");
        }
        return r.skip();
      });
    }
    if (!fine) return false;
    const ParsedCandle p = n < texts.size() ? ParsedCandle{} : parseCandleTexts(texts);
    if (!p.Ok) {
      page.Regular = false;
      return true;
    }
    // Only "1" says final: a row without the column may still change.
    if (confirm != "1") {
      if (row == 0) {
        page.Forming = p.C.OpenTime;
      } else {
        page.Regular = false;
      }
    }
    if (!page.Candles.empty() && !(p.C.OpenTime < page.Candles.back().OpenTime)) {
      page.Regular = false;
    }
    page.Candles.push_back(p.C);
    return true;
  });
  if (!ok) return false;
  if (!page.Regular) page.Forming.reset();
  sortByOpenTime(page.Candles);
  dst = std::move(page);
  return true;
}

bool readInstruments(Reader& r, TypeFaults& faults, std::optional<std::vector<Instrument>>& dst) {
  bool ok = true;
  if (!at(r, faults, Kind::Array, ok, [] { return quoted("data"); })) return ok;
  std::vector<Instrument> list;
  ok = r.elements([&] {
    const size_t i = list.size();
    Instrument& inst = list.emplace_back();
    bool fine = true;
    if (!at(r, faults, Kind::Object, fine, [&] { return indexed("data", i); })) {
      return fine;
    }
    return r.members([&](std::string_view key) {
      static constexpr std::array<std::pair<std::string_view, std::string Instrument::*>, 4>
          fields = {{{"instId", &Instrument::InstID},
                     {"state", &Instrument::State},
                     {"settleCcy", &Instrument::SettleCcy},
                     {"ctType", &Instrument::CtType}}};
      for (const auto& [name, field] : fields) {
        if (key != name) continue;
        return readString(r, faults, inst.*field, [&, name = name] {
          return indexed("data", i) + "." + std::string(name);
        });
      }
      if (key == "listTime") {
        // Not yet listed, or a text that is no time: 0, as when the member is missing.
        std::string text;
        const bool read =
            readString(r, faults, text, [&] { return indexed("data", i) + ".listTime"; });
        if (!parseInt64Text(text, inst.ListTime)) inst.ListTime = 0;
        return read;
      }
      return r.skip();
    });
  });
  if (ok) dst = std::move(list);
  return ok;
}

// The settlements of a funding answer, each read whole or refused: one left out would pass for
// a period that paid nothing.
bool readFundingRates(Reader& r, TypeFaults& faults, std::optional<std::vector<FundingRate>>& dst) {
  bool ok = true;
  if (!at(r, faults, Kind::Array, ok, [] { return quoted("data"); })) return ok;
  std::vector<FundingRate> rates;
  std::string time, realized, announced;
  bool whole = true;  // every settlement read
  ok = r.elements([&] {
    const size_t i = rates.size();
    const auto where = [&](std::string_view name) {
      return indexed("data", i) + "." + std::string(name);
    };
    time.clear();
    realized.clear();
    announced.clear();
    Kind k = Kind::Null;
    if (!r.peek(k)) return false;
    if (k != Kind::Object) {
      // Null too: a settlement cannot be left out.
      faults.note([&] { return indexed("data", i); }, k, "an object");
      rates.emplace_back();
      whole = false;
      return r.skip();
    }
    const bool fine = r.members([&](std::string_view key) {
      if (key == "fundingTime") return readString(r, faults, time, [&] { return where(key); });
      if (key == "realizedRate") {
        return readString(r, faults, realized, [&] { return where("realizedRate"); });
      }
      if (key == "fundingRate") {
        return readString(r, faults, announced, [&] { return where("fundingRate"); });
      }
      return r.skip();
    });
    if (!fine) return false;
    FundingRate& f = rates.emplace_back();
    const std::string& rate = realized.empty() ? announced : realized;
    if (!parseInt64Text(time, f.Time)) {
      faults.note([&] { return where("fundingTime"); }, preview(time), "a time");
      whole = false;
    } else if (!parseFloat64Text(rate, f.Rate) || !std::isfinite(f.Rate)) {
      faults.note([&] { return where(realized.empty() ? "fundingRate" : "realizedRate"); },
                  preview(rate), "a rate");
      whole = false;
    }
    return true;
  });
  // A page with a settlement unread never reaches the caller, not even from a later attempt.
  if (!ok || !whole) return ok;
  // The exchange sends newest first.
  std::stable_sort(rates.begin(), rates.end(),
                   [](const FundingRate& a, const FundingRate& b) { return a.Time < b.Time; });
  dst = std::move(rates);
  return true;
}

// The members common to both envelopes, gathered before any of them reaches the caller's record
// so that a body that is not JSON changes nothing.
template <class DataT>
struct Envelope {
  std::optional<std::string> Code;
  std::optional<std::string> Msg;
  std::optional<DataT> Data;
};

// One JSON value read from the start of body; whatever follows it is not looked at. A body that
// is not JSON leaves dst as it was. Otherwise every member of the right type reaches dst, and
// the first value of the wrong type, if any, is the error.
template <class Resp, class DataT>
Result<void> decodeEnvelope(std::string_view body, Resp& dst,
                            bool (*readData)(Reader&, TypeFaults&, std::optional<DataT>&)) {
  Reader r(body);
  if (!r.more()) {
    return Error{"decode body: not JSON (no value): " + preview(body), ErrorKind::NotJSON};
  }
  TypeFaults faults;
  Envelope<DataT> env;
  const auto member = [&](std::string_view key) {
    if (key == "code" || key == "msg") {
      std::optional<std::string>& field = key == "code" ? env.Code : env.Msg;
      // The key is still whole here: a type fault is noted before the value is passed.
      const auto where = [&] { return quoted(key); };
      bool ok = true;
      return at(r, faults, Kind::String, ok, where) ? r.readString(field.emplace()) : ok;
    }
    if (key == "data") return readData(r, faults, env.Data);
    return r.skip();
  };
  Kind k = Kind::Null;
  bool ok = r.peek(k);
  if (ok && k == Kind::Object) {
    ok = r.members(member);
  } else if (ok) {
    if (k != Kind::Null) {
      faults.note([] { return std::string("the document"); }, k, "an object");
    }
    ok = r.skip();
  }
  if (!ok) {
    return Error{"decode body: not JSON (" + r.fault() + "): " + preview(body), ErrorKind::NotJSON};
  }
  if (env.Code) dst.Code = std::move(*env.Code);
  if (env.Msg) dst.Msg = std::move(*env.Msg);
  if (env.Data) dst.Data = std::move(*env.Data);
  if (faults.first()) return *faults.first();
  return {};
}

}  // namespace

Result<void> decodeInstrumentResp(std::string_view body, InstrumentResp& dst) {
  return decodeEnvelope(body, dst, readInstruments);
}

Result<void> decodeCandlePageResp(std::string_view body, CandlePageResp& dst) {
  return decodeEnvelope(body, dst, readCandleRows);
}

Result<void> decodeFundingPageResp(std::string_view body, FundingPageResp& dst) {
  return decodeEnvelope(body, dst, readFundingRates);
}

}  // namespace vantrel
