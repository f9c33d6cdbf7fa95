// report/decode.cpp: the output records read back with simdjson's on-demand parser, one member
// at a time, by the records' field tables.
#include "report/decode.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vantrel {
namespace {

namespace od = simdjson::ondemand;

// The member of table under key, or null for a member the record does not have.
template <class R, std::size_t N>
const Field<R>* find(const Field<R> (&table)[N], std::string_view key) {
  // Linear scan in table order. The result points into the table itself, so it stays valid as long
  // as the table does, and the null for an unknown key lets callers skip that member.
  for (const Field<R>& f : table) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

// A line's members are looked up in the key's, the row's and the trade's tables in turn.
template <class A, std::size_t N, class B, std::size_t M>
constexpr bool disjoint(const Field<A> (&a)[N], const Field<B> (&b)[M]) {
  // Compares each pair of keys. Being constexpr, it runs in the static_assert below, so a clash
  // between two tables stops the build instead of misreading a line.
  for (const Field<A>& x : a) {
    for (const Field<B>& y : b) {
      if (x.Key == y.Key) return false;
    }
  }
  return true;
}
// readLineMember takes the first table that has the key, so a key shared by two tables would never
// reach the later one. A new field must keep this true.
static_assert(disjoint(seriesKeyFields, rowFields) && disjoint(seriesKeyFields, tradeFields) &&
              disjoint(rowFields, tradeFields));

Error jsonError(simdjson::error_code e) {
  return errorf("not valid JSON: %s", simdjson::error_message(e));
}

// Reads member values; the first failure is kept in Failure, naming the member.
class ValueReader {
 public:
  // The key being read, set by forEachMember before each callback and used for messages. It is a
  // view, not a copy. After a nested object it holds that object's last key, not the outer one.
  std::string_view Member;
  Error Failure;

  bool text(od::value& v, std::string& out) {
    std::string_view s;
    // The parser hands out a view into its own buffer, so the text is copied into out. assign
    // reuses the memory out already has.
    if (const simdjson::error_code e = v.get_string().get(s)) return fail(e, "a text");
    out.assign(s);
    return true;
  }
  bool integer(od::value& v, int64_t& out) {
    if (const simdjson::error_code e = v.get_int64().get(out)) return fail(e, "an integer");
    return true;
  }
  // out is set once the integer has been read, so a failure leaves it as it was. A null fails like
  // any other non-integer: an empty optional comes from a member left out, not from null.
  bool integer(od::value& v, std::optional<int64_t>& out) {
    int64_t n = 0;
    if (!integer(v, n)) return false;
    out = n;
    return true;
  }
  bool number(od::value& v, double& out) {
    if (const simdjson::error_code e = v.get_double().get(out)) return fail(e, "a number");
    // The on-demand parser misreads some numbers of more than 19 digits (0.95 written with
    // twenty digits reads as 0.0277), so a text that long is read again; few that the encoder
    // writes are. A result out of range keeps the parser's value.
    std::string_view raw = v.raw_json_token();
    // Twenty digits with a decimal point take 21 characters, so such a number passes this test.
    // The raw token can include the white space after it, so a short number may be read again too,
    // which costs time but gives the same value.
    if (raw.size() > 20) {
      // from_chars stops at white space, so without this trim the test that the whole token was
      // used would fail and the second reading would be dropped.
      raw = raw.substr(0, raw.find_last_not_of(" \t\r\n") + 1);
      double exact = 0;
      const std::from_chars_result r = std::from_chars(raw.data(), raw.data() + raw.size(), exact);
      if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) out = exact;
    }
    return true;
  }
  // null, which a manifest writes for a setting that is not finite, reads as NaN.
  bool numberOrNull(od::value& v, double& out) {
    // Anything but a clean null goes on to number, including an error from is_null, so number is
    // the one place that reports a bad value.
    bool null = false;
    if (v.is_null().get(null) == simdjson::SUCCESS && null) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return number(v, out);
  }
  bool boolean(od::value& v, bool& out) {
    if (const simdjson::error_code e = v.get_bool().get(out)) return fail(e, "true or false");
    return true;
  }
  bool texts(od::value& v, std::vector<std::string>& out) {
    od::array arr;
    if (const simdjson::error_code e = v.get_array().get(arr)) return fail(e, "an array");
    // Cleared once the value is known to be an array, so a member given twice keeps the last list
    // instead of joining both. A failure further on leaves the items read so far in out.
    out.clear();
    for (auto item : arr) {
      std::string_view s;
      if (const simdjson::error_code e = item.get_string().get(s))
        return fail(e, "a list of texts");
      out.emplace_back(s);
    }
    return true;
  }
  bool numbers(od::value& v, std::vector<double>& out) {
    od::array arr;
    if (const simdjson::error_code e = v.get_array().get(arr)) return fail(e, "an array");
    out.clear();
    for (auto item : arr) {
      od::value n;
      if (const simdjson::error_code e = item.get(n)) return fail(e, "a list of numbers");
      double d = 0;
      // Items go through number, so long ones get the same second reading. number has already
      // recorded the failure, hence the plain false. A null in the list is a failure, unlike in
      // numberOrNull.
      if (!number(n, d)) return false;
      out.push_back(d);
    }
    return true;
  }
  // Returns false in every case so that a reader can record the failure and stop in one statement.
  // The length is passed with the text because Member is a view and need not end in a null byte.
  bool fail(simdjson::error_code e, const char* what) {
    const int n = static_cast<int>(Member.size());
    // A value of the wrong kind is described by what was expected, as in "metrics" is not an
    // object. Other errors, such as broken syntax, carry simdjson's own message.
    if (e == simdjson::INCORRECT_TYPE) {
      Failure = errorf("\"%.*s\" is not %s", n, Member.data(), what);
    } else {
      Failure = errorf("\"%.*s\": %s", n, Member.data(), simdjson::error_message(e));
    }
    return false;
  }
};

// Calls onMember(key, value) for each member of obj; stops at the first false.
template <class F>
Result<void> forEachMember(od::object& obj, ValueReader& r, F&& onMember) {
  // The on-demand parser moves forward through the text, so a syntax error shows up only when the
  // walk reaches it; members before it have already been stored by then. A value the callback
  // leaves unread is skipped on the next step.
  for (auto member : obj) {
    od::field f;
    if (const simdjson::error_code e = std::move(member).get(f)) return jsonError(e);
    std::string_view key;
    if (const simdjson::error_code e = f.unescaped_key().get(key)) return jsonError(e);
    // Must come before the callback, whose failure message names Member. A callback that returns
    // false must have set Failure, as that is what is returned.
    r.Member = key;
    if (!onMember(key, f.value())) return r.Failure;
  }
  return {};
}

// Declared ahead because the two call each other: readField reads the nested metrics through
// readObject, which reads its members through readField.
template <const auto& table, class R>
bool readObject(od::value& v, ValueReader& r, R& rec);

// One member into rec, by its table entry. A trade's side and exit reason are read by the line
// reader, as texts.
template <class R>
bool readField(const Field<R>& f, od::value& v, ValueReader& r, R& rec) {
  // Type decides which of the entry's member pointers is followed, so an entry must set the
  // pointer that matches its Type.
  switch (f.Type) {
    case FieldType::Text:
      return r.text(v, rec.*f.TextOf);
    case FieldType::Integer:
      return r.integer(v, rec.*f.IntegerOf);
    case FieldType::Number:
      // Only fields marked NullNamed take null as NaN. In other number fields null is an error.
      if (f.NonFinite == NonFinite::NullNamed) return r.numberOrNull(v, rec.*f.NumberOf);
      return r.number(v, rec.*f.NumberOf);
    case FieldType::Boolean:
      return r.boolean(v, rec.*f.BooleanOf);
    case FieldType::Texts:
      return r.texts(v, rec.*f.TextsOf);
    case FieldType::Numbers:
      return r.numbers(v, rec.*f.NumbersOf);
    case FieldType::OptionalInteger:
      return r.integer(v, rec.*f.OptionalOf);
    case FieldType::Metrics:
      return readObject<metricsFields>(v, r, rec.*f.MetricsOf);
    case FieldType::Side:
    case FieldType::ExitReason:
      return true;
  }
  return true;
}

// The members of an object value into rec; members its table lacks are skipped.
template <const auto& table, class R>
bool readObject(od::value& v, ValueReader& r, R& rec) {
  od::object obj;
  if (const simdjson::error_code e = v.get_object().get(obj)) return r.fail(e, "an object");
  const Result<void> done = forEachMember(obj, r, [&](std::string_view key, od::value& mv) {
    const Field<R>* f = find(table, key);
    return f == nullptr || readField(*f, mv, r, rec);
  });
  // The error may come from jsonError, which does not touch Failure. The outer forEachMember
  // returns Failure when its callback gives false, so the error is copied there to avoid being
  // lost.
  if (!done) r.Failure = done.error();
  return static_cast<bool>(done);
}

// Once the object has been read, a location still inside the text means more text follows.
bool atEnd(od::document& doc) {
  // After {"a":1} {} the location is at the second brace and the call succeeds, so this gives
  // false. It means something only after forEachMember has walked the whole object.
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

// Every member of the table back to its default; texts are cleared, so that they keep their
// memory for the next line.
template <class R, std::size_t N>
void reset(const Field<R> (&table)[N], R& rec) {
  // Only members listed in the table are touched. A nested record with a table of its own, such as
  // the key of a row, needs its own call.
  for (const Field<R>& f : table) {
    switch (f.Type) {
      case FieldType::Text:
        (rec.*f.TextOf).clear();
        break;
      case FieldType::Integer:
        rec.*f.IntegerOf = 0;
        break;
      case FieldType::Number:
        rec.*f.NumberOf = 0;
        break;
      case FieldType::Boolean:
        rec.*f.BooleanOf = false;
        break;
      case FieldType::Texts:
        (rec.*f.TextsOf).clear();
        break;
      case FieldType::Numbers:
        (rec.*f.NumbersOf).clear();
        break;
      case FieldType::OptionalInteger:
        (rec.*f.OptionalOf).reset();
        break;
      case FieldType::Metrics:
        rec.*f.MetricsOf = Metrics{};
        break;
      case FieldType::Side:
        // The default is taken from a fresh Trade, so it follows the type if its initial value
        // changes.
        rec.*f.SideOf = Trade{}.Side;
        break;
      case FieldType::ExitReason:
        rec.*f.ExitReasonOf = Trade{}.ExitReason;
        break;
    }
  }
}

// One member of a result row or a trade line; kinds notes which record the members point to.
struct LineKinds {
  // Members may come in any order, so both flags are gathered over the whole line and judged by
  // decode at the end.
  bool Metrics = false, Trade = false;
};

bool readLineMember(std::string_view key, od::value& v, ValueReader& r, Row& row, Trade& t,
                    TradeTexts& texts, LineKinds& kinds) {
  if (const Field<SeriesKey>* f = find(seriesKeyFields, key)) return readField(*f, v, r, row.Key);
  if (const Field<Row>* f = find(rowFields, key)) {
    // Noted by the key alone, before the value is read; a metrics value that cannot be read fails
    // the line anyway.
    if (f->Type == FieldType::Metrics) kinds.Metrics = true;
    return readField(*f, v, r, row);
  }
  const Field<Trade>* f = find(tradeFields, key);
  if (f == nullptr) return true;
  switch (f->Type) {
    case FieldType::Side:
      kinds.Trade = true;
      return r.text(v, texts.Side);
    case FieldType::ExitReason:
      kinds.Trade = true;
      return r.text(v, texts.ExitReason);
    default:
      // Other trade fields are stored but do not mark the line as a trade. A line with these and
      // neither side nor exit reason is rejected by decode.
      return readField(*f, v, r, t);
  }
}

}  // namespace

// The returned object reads through parser_ and doc_, so it is valid until the next openObject on
// this decoder. When the text is not copied, the caller's bytes must also stay in place until
// reading is done.
Result<od::object> RecordDecoder::openObject(std::string_view text, std::size_t readable) {
  const char* data = text.data();
  std::size_t capacity = readable;
  // simdjson reads in blocks past the end of the text and needs that many readable bytes there. A
  // caller that passes the text's own size as readable gets the copy each time.
  if (readable < text.size() + simdjson::SIMDJSON_PADDING) {
    padded_.assign(text);
    padded_.resize(text.size() + simdjson::SIMDJSON_PADDING, ' ');
    data = padded_.data();
    capacity = padded_.size();
  }
  if (const simdjson::error_code e = parser_.iterate(data, text.size(), capacity).get(doc_)) {
    return jsonError(e);
  }
  od::object obj;
  if (const simdjson::error_code e = doc_.get_object().get(obj)) {
    if (e == simdjson::INCORRECT_TYPE) return errorf("not a JSON object");
    return jsonError(e);
  }
  return obj;
}

Result<RecordKind> RecordDecoder::decode(std::string_view line, std::size_t readable, Row& row,
                                         Trade& trade, TradeTexts& texts) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return errorf("empty line");
  Result<od::object> obj = openObject(line, readable);
  if (!obj) return obj.error();
  // Done after the text has opened as an object, so a line refused before this point leaves the
  // records of the previous line in place. Without the reset, a member missing here would show the
  // last line's value.
  reset(seriesKeyFields, row.Key);
  reset(rowFields, row);
  reset(tradeFields, trade);
  texts.Side.clear();
  texts.ExitReason.clear();
  LineKinds kinds;
  ValueReader r;
  od::object o = obj.value();
  const Result<void> done = forEachMember(o, r, [&](std::string_view key, od::value& v) {
    return readLineMember(key, v, r, row, trade, texts, kinds);
  });
  if (!done) return done.error();
  if (!atEnd(doc_)) return errorf("text after the end of the object");
  if (kinds.Metrics && kinds.Trade) {
    return errorf("both a result row's \"metrics\" and a trade line's \"side\" or \"exit_reason\"");
  }
  if (kinds.Metrics) return RecordKind::Row;
  if (!kinds.Trade) {
    return errorf(
        "neither a result row nor a trade line: no \"metrics\", \"side\" or \"exit_reason\"");
  }
  // Both fields still hold the defaults from reset, since readField passes over them. An unknown
  // spelling therefore keeps the default, while texts holds it as read.
  trade.Side = sideByText(texts.Side).value_or(trade.Side);
  trade.ExitReason = exitReasonByText(texts.ExitReason).value_or(trade.ExitReason);
  return RecordKind::Trade;
}

Result<Summary> RecordDecoder::decodeSummary(std::string_view text, std::size_t readable) {
  Result<od::object> obj = openObject(text, readable);
  if (!obj) return obj.error();
  Summary s;
  bool recognised = false;
  ValueReader r;
  od::object o = obj.value();
  const Result<void> done = forEachMember(o, r, [&](std::string_view key, od::value& v) {
    const Field<Summary>* f = find(summaryFields, key);
    if (f == nullptr) return true;
    // The key's presence is enough, whatever its value. Since unknown members are skipped, any
    // JSON object would otherwise pass as an empty summary.
    if (f->Key == "combos" || f->Key == "output") recognised = true;
    return readField(*f, v, r, s);
  });
  if (!done) return done.error();
  if (!atEnd(doc_)) return errorf("text after the end of the object");
  if (!recognised) return errorf("not a run summary: no \"combos\" or \"output\"");
  return s;
}

Result<Manifest> RecordDecoder::decodeManifest(std::string_view text, std::size_t readable) {
  Result<od::object> obj = openObject(text, readable);
  if (!obj) return obj.error();
  Manifest m;
  bool hasID = false;
  ValueReader r;
  od::object o = obj.value();
  const Result<void> done = forEachMember(o, r, [&](std::string_view key, od::value& v) {
    const Field<Manifest>* f = find(manifestFields, key);
    if (f == nullptr) return true;
    // Same test as for a summary: without it an unrelated object would give a manifest of
    // defaults.
    if (f->Key == "run_id") hasID = true;
    return readField(*f, v, r, m);
  });
  if (!done) return done.error();
  if (!atEnd(doc_)) return errorf("text after the end of the object");
  if (!hasID) return errorf("not a run manifest: no \"run_id\"");
  return m;
}

Result<Row> decodeRow(std::string_view line) {
  RecordDecoder d;
  Row row;
  Trade trade;
  TradeTexts texts;
  // Nothing is promised about the bytes after line, so readable is its size and the decoder copies
  // it. Each call also builds a parser; for many lines, keep one RecordDecoder.
  const Result<RecordKind> kind = d.decode(line, line.size(), row, trade, texts);
  if (!kind) return kind.error();
  if (kind.value() != RecordKind::Row) return errorf("a trade line, not a result row");
  return row;
}

Result<KeyedTrade> decodeTrade(std::string_view line) {
  RecordDecoder d;
  Row row;
  Trade trade;
  TradeTexts texts;
  const Result<RecordKind> kind = d.decode(line, line.size(), row, trade, texts);
  if (!kind) return kind.error();
  if (kind.value() != RecordKind::Trade) return errorf("a result row, not a trade line");
  // The key was read into row, which both kinds of line share, and is moved out from there.
  return KeyedTrade{std::move(row.Key), trade, std::move(texts)};
}

Result<Summary> decodeSummary(std::string_view text) {
  RecordDecoder d;
  return d.decodeSummary(text, text.size());
}

Result<Manifest> decodeManifest(std::string_view text) {
  RecordDecoder d;
  return d.decodeManifest(text, text.size());
}

}  // namespace vantrel
