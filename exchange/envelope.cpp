// exchange/envelope.cpp: the exchange's JSON envelopes decoded by member key with simdjson. The
// whole body is validated; only the members the system reads are type-checked.
#include <simdjson.h>

#include <array>
#include <optional>
#include <utility>

#include "exchange/wire.h"

namespace vantrel {

namespace {

namespace dom = simdjson::dom;

constexpr size_t previewBytes = 40;

const char* errorName(simdjson::error_code e) {
  switch (e) {
    case simdjson::CAPACITY:
      return "CAPACITY";
    case simdjson::MEMALLOC:
      return "MEMALLOC";
    case simdjson::TAPE_ERROR:
      return "TAPE_ERROR";
    case simdjson::DEPTH_ERROR:
      return "DEPTH_ERROR";
    case simdjson::STRING_ERROR:
      return "STRING_ERROR";
    case simdjson::T_ATOM_ERROR:
      return "T_ATOM_ERROR";
    case simdjson::F_ATOM_ERROR:
      return "F_ATOM_ERROR";
    case simdjson::N_ATOM_ERROR:
      return "N_ATOM_ERROR";
    case simdjson::NUMBER_ERROR:
      return "NUMBER_ERROR";
    case simdjson::UTF8_ERROR:
      return "UTF8_ERROR";
    case simdjson::EMPTY:
      return "EMPTY";
    case simdjson::UNESCAPED_CHARS:
      return "UNESCAPED_CHARS";
    case simdjson::UNCLOSED_STRING:
      return "UNCLOSED_STRING";
    default:
      return "ERROR";
  }
}

// The first bytes of a body that is not JSON, quoted and escaped, so that a person can tell a
// proxy's HTML page from a cut-off answer.
std::string preview(std::string_view body) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : body.substr(0, previewBytes)) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b >= 0x7f) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
  if (body.size() > previewBytes) out += "...";
  return out;
}

const char* typeName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "a number";
  }
}

Error wrongType(const std::string& where, dom::element v, const char* want) {
  return Error{"decode body: " + where + " is " + typeName(v.type()) + ", want " + want};
}

// The root object of body. The parser is kept per thread so that its buffers are reused.
Result<dom::object> parseObject(std::string_view body) {
  thread_local dom::parser parser;
  dom::element root;
  if (const simdjson::error_code e = parser.parse(body.data(), body.size()).get(root)) {
    return Error{std::string("decode body: not JSON (") + errorName(e) + ": " +
                 simdjson::error_message(e) + "): " + preview(body)};
  }
  dom::object obj;
  if (root.get_object().get(obj)) {
    return Error{std::string("decode body: the document is ") + typeName(root.type()) +
                 ", want an object"};
  }
  return obj;
}

Result<std::string> readString(dom::element v, const std::string& where) {
  std::string_view s;
  if (v.get_string().get(s)) return wrongType(where, v, "a string");
  return std::string(s);
}

std::string quoted(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out.append(1, '"').append(key).append(1, '"');
  return out;
}

std::string indexed(std::string_view where, size_t i) {
  return std::string(where) + "[" + std::to_string(i) + "]";
}

Result<Rows> readRows(dom::element v, const std::string& where) {
  dom::array rows;
  if (v.get_array().get(rows)) return wrongType(where, v, "an array");
  Rows out;
  out.reserve(rows.size());
  size_t i = 0;
  for (const dom::element rowValue : rows) {
    dom::array row;
    if (rowValue.get_array().get(row)) {
      return wrongType(indexed("data", i), rowValue, "an array");
    }
    std::vector<std::string>& texts = out.emplace_back();
    texts.reserve(row.size());
    size_t j = 0;
    for (const dom::element cell : row) {
      std::string_view s;
      if (cell.get_string().get(s)) {
        return wrongType(indexed(indexed("data", i), j), cell, "a string");
      }
      texts.emplace_back(s);
      ++j;
    }
    ++i;
  }
  return out;
}

// The rows of a candle answer converted as they are read: the texts are views into the parser
// and are never copied. Types are checked exactly as readRows checks them.
Result<CandlePage> readCandleRows(dom::element v, const std::string& where) {
  dom::array rows;
  if (v.get_array().get(rows)) return wrongType(where, v, "an array");
  CandlePage page;
  page.Candles.reserve(rows.size());
  std::array<std::string_view, 6> texts;
  constexpr size_t confirmColumn = 8;
  for (const dom::element rowValue : rows) {
    const size_t i = page.Rows++;
    dom::array row;
    if (rowValue.get_array().get(row)) {
      return wrongType(indexed("data", i), rowValue, "an array");
    }
    size_t j = 0;
    std::string_view confirm;
    for (const dom::element cell : row) {
      std::string_view s;
      if (cell.get_string().get(s)) {
        return wrongType(indexed(indexed("data", i), j), cell, "a string");
      }
      if (j < texts.size()) texts[j] = s;
      if (j == confirmColumn) confirm = s;
      ++j;
    }
    const ParsedCandle p = j < texts.size() ? ParsedCandle{} : parseCandleTexts(texts);
    if (!p.Ok) {
      page.Regular = false;
      continue;
    }
    // Only "1" says final: a row without the column may still change.
    if (confirm != "1") {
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
  sortByOpenTime(page.Candles);
  return page;
}

Result<Instrument> readInstrument(dom::element v, const std::string& where) {
  dom::object obj;
  if (v.get_object().get(obj)) return wrongType(where, v, "an object");
  Instrument inst;
  for (const dom::key_value_pair member : obj) {
    std::string* field = nullptr;
    if (member.key == "instId") {
      field = &inst.InstID;
    } else if (member.key == "state") {
      field = &inst.State;
    } else if (member.key == "settleCcy") {
      field = &inst.SettleCcy;
    } else if (member.key == "ctType") {
      field = &inst.CtType;
    } else {
      continue;
    }
    Result<std::string> s = readString(member.value, where + "." + std::string(member.key));
    if (!s) return s.error();
    *field = std::move(s).value();
  }
  return inst;
}

Result<std::vector<Instrument>> readInstruments(dom::element v, const std::string& where) {
  dom::array arr;
  if (v.get_array().get(arr)) return wrongType(where, v, "an array");
  std::vector<Instrument> out;
  out.reserve(arr.size());
  size_t i = 0;
  for (const dom::element item : arr) {
    Result<Instrument> inst = readInstrument(item, indexed("data", i));
    if (!inst) return inst.error();
    out.push_back(std::move(inst).value());
    ++i;
  }
  return out;
}

// The members common to both envelopes, collected before any of them reaches the caller's
// record so that a failed body changes nothing.
template <class DataT>
struct Envelope {
  std::optional<std::string> Code;
  std::optional<std::string> Msg;
  std::optional<DataT> Data;
};

template <class DataT, class ReadData>
Result<Envelope<DataT>> decodeEnvelope(std::string_view body, ReadData readData) {
  Result<dom::object> obj = parseObject(body);
  if (!obj) return obj.error();
  Envelope<DataT> env;
  for (const dom::key_value_pair member : obj.value()) {
    const std::string where = quoted(member.key);
    if (member.key == "code" || member.key == "msg") {
      Result<std::string> s = readString(member.value, where);
      if (!s) return s.error();
      (member.key == "code" ? env.Code : env.Msg) = std::move(s).value();
    } else if (member.key == "data") {
      Result<DataT> d = readData(member.value, where);
      if (!d) return d.error();
      env.Data = std::move(d).value();
    }
  }
  return env;
}

template <class Resp, class DataT>
void merge(Envelope<DataT>&& env, Resp& dst) {
  if (env.Code) dst.Code = std::move(*env.Code);
  if (env.Msg) dst.Msg = std::move(*env.Msg);
  if (env.Data) dst.Data = std::move(*env.Data);
}

}  // namespace

Result<void> decodeInstrumentResp(std::string_view body, InstrumentResp& dst) {
  Result<Envelope<std::vector<Instrument>>> env =
      decodeEnvelope<std::vector<Instrument>>(body, readInstruments);
  if (!env) return env.error();
  merge(std::move(env).value(), dst);
  return {};
}

Result<void> decodeDataRowsResp(std::string_view body, DataRowsResp& dst) {
  Result<Envelope<Rows>> env = decodeEnvelope<Rows>(body, readRows);
  if (!env) return env.error();
  merge(std::move(env).value(), dst);
  return {};
}

Result<void> decodeCandlePageResp(std::string_view body, CandlePageResp& dst) {
  Result<Envelope<CandlePage>> env = decodeEnvelope<CandlePage>(body, readCandleRows);
  if (!env) return env.error();
  merge(std::move(env).value(), dst);
  return {};
}

}  // namespace vantrel
