// Envelope bodies from arbitrary bytes, checked against a small reference of the reader's rules:
// one value is read and what follows is ignored; a body that is not JSON (nesting deeper than
// 10,000 levels included) changes nothing; null leaves a field as it was; a wrong type is the
// error of the first one, every member of the right type kept; read strings are decoded with
// U+FFFD for invalid UTF-8 and lone surrogates. A candle page holds the rows that parse, ascending
// with equal times in arrival order, and is regular only when the rows show the exchange's span;
// a funding page holds every settlement, oldest first, or fails.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/wire.h"
#include "fuzz/target.h"

namespace {

using namespace vantrel;

// A parsed JSON value; strings already decoded.
struct Value {
  enum Type { Object, Array, String, Number, Bool, Null } T = Null;
  std::string Text;
  std::vector<std::string> Keys;  // an object's keys; Elements hold its values
  std::vector<Value> Elements;
};

const char* typeName(Value::Type t) {
  static const char* const names[] = {"an object", "an array",  "a string",
                                      "a number",  "a boolean", "null"};
  return names[t];
}

// Recursive descent, as plain as can be; false on any fault.
struct Parser {
  std::string_view S;
  size_t P = 0;
  int Depth = 0;

  bool end() const { return P >= S.size(); }
  void ws() {
    while (!end() && (S[P] == ' ' || S[P] == '\t' || S[P] == '\n' || S[P] == '\r')) ++P;
  }
  bool eat(char c) {
    ws();
    if (end() || S[P] != c) return false;
    ++P;
    return true;
  }
  bool hex4(uint32_t& u) {
    if (S.size() - P < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = S[P++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      u = u * 16 + uint32_t(d);
    }
    return true;
  }
  // One UTF-8 character at P, or false (and P unmoved) when the byte there begins none.
  bool utf8(std::string& out) {
    const auto b = [&](size_t k) { return uint32_t(uint8_t(S[P + k])); };
    const uint32_t b0 = b(0);
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (b0 >= 0xC0 && b0 < 0xE0) n = 2, cp = b0 & 0x1F, min = 0x80;
    if (b0 >= 0xE0 && b0 < 0xF0) n = 3, cp = b0 & 0x0F, min = 0x800;
    if (b0 >= 0xF0 && b0 < 0xF8) n = 4, cp = b0 & 0x07, min = 0x10000;
    if (n == 0 || S.size() - P < n) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.append(S.substr(P, n));
    P += n;
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (end()) return false;
      const auto c = uint8_t(S[P]);
      if (c == '"') {
        ++P;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) {
          out += "\xEF\xBF\xBD";
          ++P;
        }
        continue;
      }
      ++P;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (end()) return false;
      const char e = S[P++];
      const char* simple = std::strchr("\"\\/bfnrt", e);
      if (e != 0 && simple != nullptr) {
        out += "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
        continue;
      }
      uint32_t u = 0;
      if (e != 'u' || !hex4(u)) return false;
      if (u >= 0xD800 && u <= 0xDBFF && S.substr(P, 2) == "\\u") {
        const size_t at = P;
        P += 2;
        uint32_t lo = 0;
        if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
          appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
        P = at;
      }
      appendUTF8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
  }
  bool digits() {
    const size_t at = P;
    while (!end() && S[P] >= '0' && S[P] <= '9') ++P;
    return P > at;
  }
  bool number() {
    if (!end() && S[P] == '-') ++P;
    if (!end() && S[P] == '0') {
      ++P;
    } else if (!digits()) {
      return false;
    }
    if (!end() && S[P] == '.' && (++P, !digits())) return false;
    if (!end() && (S[P] == 'e' || S[P] == 'E')) {
      ++P;
      if (!end() && (S[P] == '+' || S[P] == '-')) ++P;
      if (!digits()) return false;
    }
    return true;
  }
  bool value(Value& v) {
    ws();
    if (end()) return false;
    const char c = S[P];
    if (c == '{' || c == '[') {
      if (++Depth > 10'000) return false;
      ++P;
      v.T = c == '{' ? Value::Object : Value::Array;
      if (!eat(c == '{' ? '}' : ']')) {
        do {
          if (c == '{' && (!string(v.Keys.emplace_back()) || !eat(':'))) return false;
          if (!value(v.Elements.emplace_back())) return false;
        } while (eat(','));
        if (!eat(c == '{' ? '}' : ']')) return false;
      }
      --Depth;
      return true;
    }
    if (c == '"') return v.T = Value::String, string(v.Text);
    for (const char* word : {"true", "false", "null"}) {
      if (S.substr(P, std::strlen(word)) == word) {
        P += std::strlen(word);
        v.T = word[0] == 'n' ? Value::Null : Value::Bool;
        return true;
      }
    }
    return v.T = Value::Number, number();
  }
};

// The rules applied to a parsed body: the first type error, if any.
struct Apply {
  std::optional<std::string> First;
  // True when v is of type want; notes a type error unless v is null.
  bool is(const Value& v, Value::Type want, const std::string& where) {
    if (v.T == want) return true;
    if (v.T != Value::Null && !First) {
      First = "decode body: " + where + " is " + typeName(v.T) + ", want " + typeName(want);
    }
    return false;
  }
  void text(const Value& v, std::string& dst, const std::string& where) {
    if (is(v, Value::String, where)) dst = v.Text;
  }
  template <class Resp, class ReadData>
  void envelope(const Value& doc, Resp& dst, ReadData readData) {
    if (!is(doc, Value::Object, "the document")) return;
    for (size_t i = 0; i < doc.Keys.size(); ++i) {
      const std::string& key = doc.Keys[i];
      const Value& v = doc.Elements[i];
      if (key == "code") text(v, dst.Code, "\"code\"");
      if (key == "msg") text(v, dst.Msg, "\"msg\"");
      if (key == "data" && is(v, Value::Array, "\"data\"")) readData(v);
    }
  }
};

std::string at(size_t i) { return "data[" + std::to_string(i) + "]"; }

// The page the reference reads from the data array: a row's texts are its string cells, any
// other cell (or a row that is not an array) reads as empty.
CandlePage referencePage(Apply& a, const Value& data) {
  CandlePage page;
  page.Rows = data.Elements.size();
  for (size_t i = 0; i < data.Elements.size(); ++i) {
    const Value& row = data.Elements[i];
    std::vector<std::string> texts;
    if (a.is(row, Value::Array, at(i))) {
      for (size_t j = 0; j < row.Elements.size(); ++j) {
        a.text(row.Elements[j], texts.emplace_back(), at(i) + "[" + std::to_string(j) + "]");
      }
    }
    ParsedCandle p;
    if (texts.size() >= 6) {
      const std::string_view six[6] = {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]};
      p = parseCandleTexts(six);
    }
    if (!p.Ok) {
      page.Regular = false;
      continue;
    }
    if (texts.size() < 9 || texts[8] != "1") {
      if (i == 0) {
        page.Forming = p.C.OpenTime;
      } else {
        page.Regular = false;
      }
    }
    if (!page.Candles.empty() && !(p.C.OpenTime < page.Candles.back().OpenTime)) {
      page.Regular = false;
    }
    page.Candles.push_back(p.C);
  }
  if (!page.Regular) page.Forming.reset();
  std::stable_sort(page.Candles.begin(), page.Candles.end(),
                   [](const Candle& x, const Candle& y) { return x.OpenTime < y.OpenTime; });
  return page;
}

bool samePage(const CandlePage& x, const CandlePage& y) {
  if (x.Rows != y.Rows || x.Regular != y.Regular || x.Forming != y.Forming) return false;
  if (x.Candles.size() != y.Candles.size()) return false;
  return x.Candles.empty() ||
         std::memcmp(x.Candles.data(), y.Candles.data(), x.Candles.size() * sizeof(Candle)) == 0;
}

void checkPage(std::string_view body, const std::optional<Value>& doc) {
  CandlePageResp got{"before", "kept", {}};
  got.Data.Rows = 7;  // what an earlier answer left
  CandlePageResp want = got;
  const Result<void> r = decodeCandlePageResp(body, got);
  if (!doc) {
    if (r || r.error().Message.rfind("decode body: not JSON (", 0) != 0) std::abort();
  } else {
    Apply a;
    a.envelope(*doc, want, [&](const Value& data) { want.Data = referencePage(a, data); });
    if (bool(r) != !a.First || (!r && r.error().Message != *a.First)) std::abort();
  }
  if (got.Code != want.Code || got.Msg != want.Msg || !samePage(got.Data, want.Data)) std::abort();
}

void checkListing(std::string_view body, const std::optional<Value>& doc) {
  InstrumentResp got{"before", "kept", {{"A", "live", "USDT", "linear"}}};
  InstrumentResp want = got;
  const Result<void> r = decodeInstrumentResp(body, got);
  if (!doc) {
    if (r || r.error().Message.rfind("decode body: not JSON (", 0) != 0) std::abort();
  } else {
    Apply a;
    a.envelope(*doc, want, [&](const Value& data) {
      want.Data.assign(data.Elements.size(), {});
      for (size_t i = 0; i < data.Elements.size(); ++i) {
        if (!a.is(data.Elements[i], Value::Object, at(i))) continue;
        const Value& item = data.Elements[i];
        for (size_t k = 0; k < item.Keys.size(); ++k) {
          const std::string& key = item.Keys[k];
          const Value& v = item.Elements[k];
          Instrument& inst = want.Data[i];
          if (key == "instId") a.text(v, inst.InstID, at(i) + ".instId");
          if (key == "state") a.text(v, inst.State, at(i) + ".state");
          if (key == "settleCcy") a.text(v, inst.SettleCcy, at(i) + ".settleCcy");
          if (key == "ctType") a.text(v, inst.CtType, at(i) + ".ctType");
          if (key == "listTime") {
            std::string t;
            a.text(v, t, at(i) + ".listTime");
            if (!parseInt64Text(t, inst.ListTime)) inst.ListTime = 0;
          }
        }
      }
    });
    if (bool(r) != !a.First || (!r && r.error().Message != *a.First)) std::abort();
  }
  if (got.Code != want.Code || got.Msg != want.Msg || got.Data.size() != want.Data.size()) {
    std::abort();
  }
  for (size_t i = 0; i < got.Data.size(); ++i) {
    const Instrument &g = got.Data[i], &w = want.Data[i];
    if (g.InstID != w.InstID || g.State != w.State || g.SettleCcy != w.SettleCcy ||
        g.CtType != w.CtType || g.ListTime != w.ListTime) {
      std::abort();
    }
  }
}

// The settlements the reference reads: every entry an object whose time and rate are texts that
// parse, or the page fails. A text that is no time or rate fails with its own (escaped) text,
// so only the start and the end of that message are checked.
void checkFunding(std::string_view body, const std::optional<Value>& doc) {
  FundingPageResp got{"before", "kept", {{7, 0.5}}};
  FundingPageResp want = got;
  const Result<void> r = decodeFundingPageResp(body, got);
  if (!doc) {
    if (r || r.error().Message.rfind("decode body: not JSON (", 0) != 0) std::abort();
    if (got.Data.size() != 1 || got.Data[0].Time != 7) std::abort();
    return;
  }
  Apply a;
  std::optional<std::pair<std::string, std::string>> badText;  // the message's start and end
  a.envelope(*doc, want, [&](const Value& data) {
    std::vector<FundingRate> rates;
    bool whole = true;
    for (size_t i = 0; i < data.Elements.size(); ++i) {
      const Value& item = data.Elements[i];
      FundingRate& f = rates.emplace_back();
      if (item.T != Value::Object) {
        if (!a.First && !badText) {
          a.First = "decode body: " + at(i) + " is " + typeName(item.T) + ", want an object";
        }
        whole = false;
        continue;
      }
      std::string time, realized, announced;
      for (size_t k = 0; k < item.Keys.size(); ++k) {
        const std::string& key = item.Keys[k];
        const Value& v = item.Elements[k];
        if (key == "fundingTime") a.text(v, time, at(i) + ".fundingTime");
        if (key == "realizedRate") a.text(v, realized, at(i) + ".realizedRate");
        if (key == "fundingRate") a.text(v, announced, at(i) + ".fundingRate");
      }
      const std::string& rate = realized.empty() ? announced : realized;
      std::optional<std::string> field;
      if (!parseInt64Text(time, f.Time)) {
        field = "fundingTime";
      } else if (!parseFloat64Text(rate, f.Rate) || !std::isfinite(f.Rate)) {
        field = realized.empty() ? "fundingRate" : "realizedRate";
      }
      if (!field) continue;
      whole = false;
      if (!a.First && !badText) {
        badText = {"decode body: " + at(i) + "." + *field + " is \"",
                   field == "fundingTime" ? ", want a time" : ", want a rate"};
      }
    }
    if (!whole) return;
    std::stable_sort(rates.begin(), rates.end(),
                     [](const FundingRate& x, const FundingRate& y) { return x.Time < y.Time; });
    want.Data = std::move(rates);
  });
  // A text noted only while no type fault was: the first fault.
  if (badText) {
    if (r || !r.error().Message.starts_with(badText->first) ||
        !r.error().Message.ends_with(badText->second)) {
      std::abort();
    }
  } else if (a.First) {
    if (r || r.error().Message != *a.First) std::abort();
  } else if (!r) {
    std::abort();
  }
  if (got.Code != want.Code || got.Msg != want.Msg || got.Data.size() != want.Data.size()) {
    std::abort();
  }
  for (size_t i = 0; i < got.Data.size(); ++i) {
    if (got.Data[i].Time != want.Data[i].Time ||
        std::bit_cast<uint64_t>(got.Data[i].Rate) != std::bit_cast<uint64_t>(want.Data[i].Rate)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Parser p{body};
  Value v;
  std::optional<Value> doc;
  if (p.value(v)) doc = std::move(v);
  checkPage(body, doc);
  checkListing(body, doc);
  checkFunding(body, doc);
  return 0;
}
