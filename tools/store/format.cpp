// tools/store/format.cpp: vantrel-store's text, built here and printed by the commands.
#include "tools/store/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/catalogue.h"

namespace vantrel {

namespace {

// Builds strings from store summaries, candles and funding rates, and turns typed times and bar
// names into the values the store calls take. Nothing here prints or keeps state, so calls may
// come in any order. Times go through timeText and floating-point values through formatNumber in
// every format, so text, CSV and JSON agree. The lines and documents end with their own newline,
// except problemLine, whose caller adds one.
void appendRange(std::string& out, const TimeRange& r) {
  out += "{\"from\":\"" + timeText(r.Lo) + "\",\"to\":\"" + timeText(r.Hi) + "\"}";
}

// Begins with a comma, so it must follow another member of the same object. The key is written
// without escaping and has to be plain text. An empty list still gives the member, as in
// ,"holes":[].
void appendRanges(std::string& out, std::string_view key, const std::vector<TimeRange>& rs) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i > 0) out += ',';
    appendRange(out, rs[i]);
  }
  out += ']';
}

std::string optionalTime(const std::optional<int64_t>& t) {
  return t ? "\"" + timeText(*t) + "\"" : "null";
}

// An empty result means the catalogue has no such bar code. listingJSON then writes null for the
// interval and still shows the code itself.
std::string intervalLabel(std::string_view bar) {
  for (const IntervalSpec& i : intervalCatalogue) {
    if (i.BarCode == bar) return std::string(i.Label);
  }
  return "";
}

}  // namespace

// The parser's own error is replaced by one that quotes the text and shows both accepted forms.
Result<int64_t> parseTime(std::string_view text) {
  Result<int64_t> t = parseTimeText(text);
  if (!t) {
    return errorf(
        "invalid time \"%.*s\": an RFC 3339 time such as 2025-05-01T00:00:00Z or a "
        "date such as 2025-05-01",
        static_cast<int>(text.size()), text.data());
  }
  return t;
}

std::string formatNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  // to_chars without a precision gives the shortest digits that read back as the same double,
  // whatever the locale. That takes at most 24 characters, so 32 are enough and the error code
  // needs no test. No terminator is written, hence the string is built up to r.ptr.
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

Result<std::string> barCodeOf(std::string_view text) {
  for (const IntervalSpec& i : intervalCatalogue) {
    // The match is exact, including case. Both "1h" and "1H" give "1H".
    if (i.Label == text || i.BarCode == text) return std::string(i.BarCode);
  }
  return errorf(
      "unknown bar: %.*s (an interval label: 1m, 3m, 5m, 15m, 30m, 1h, 2h; or the "
      "exchange's bar code, such as 1H)",
      static_cast<int>(text.size()), text.data());
}

std::string jsonString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // As unsigned values they reach the last branch, so UTF-8 text is copied unchanged.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The names must stay in the order in which exportLine writes its values. JSON lines repeat their
// keys on each line and need no header.
std::string exportHeader(ExportFormat f) {
  return f == ExportFormat::CSV ? "open_time,time,open,high,low,close,volume\n" : "";
}

std::string exportLine(ExportFormat f, const Candle& c) {
  const double values[] = {c.Open, c.High, c.Low, c.Close, c.Volume};
  std::string out;
  if (f == ExportFormat::CSV) {
    out = std::to_string(c.OpenTime) + "," + timeText(c.OpenTime);
    for (const double v : values) out += "," + formatNumber(v);
    return out + "\n";
  }
  // Paired by index with values above, so both arrays must change together, and the CSV header
  // with them.
  static constexpr std::string_view keys[] = {"open", "high", "low", "close", "volume"};
  out =
      "{\"open_time\":" + std::to_string(c.OpenTime) + ",\"time\":\"" + timeText(c.OpenTime) + "\"";
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string v = formatNumber(values[i]);
    // JSON has no word for NaN and the infinities: they go as text.
    const bool word = !std::isfinite(values[i]);
    out += ",\"" + std::string(keys[i]) + "\":" + (word ? "\"" + v + "\"" : v);
  }
  return out + "}\n";
}

namespace {

// Columns two spaces apart, each as wide as its widest cell.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
  // The first row fixes the number of columns, so there must be at least one row and none may be
  // longer than the first. Widths count bytes, not displayed characters.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // The last cell gets no padding, which keeps lines free of trailing spaces. A 3-byte cell in
      // a column 10 wide is followed by 10 - 3 + 2 = 9 spaces.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string fundingExportHeader(ExportFormat f) {
  return f == ExportFormat::CSV ? "funding_time,time,rate\n" : "";
}

// Follows exportLine's rule for values that aren't finite: bare words in CSV, quoted strings in
// JSON.
std::string fundingExportLine(ExportFormat f, const FundingRate& r) {
  const std::string v = formatNumber(r.Rate);
  if (f == ExportFormat::CSV) {
    return std::to_string(r.Time) + "," + timeText(r.Time) + "," + v + "\n";
  }
  return "{\"funding_time\":" + std::to_string(r.Time) + ",\"time\":\"" + timeText(r.Time) +
         "\",\"rate\":" + (std::isfinite(r.Rate) ? v : "\"" + v + "\"") + "}\n";
}

std::string listingText(const std::vector<SeriesSummary>& series,
                        const std::vector<FundingSummary>& funding) {
  std::vector<std::vector<std::string>> rows = {
      {"instrument", "bar", "first", "last", "candles", "holes", "forming", "origin"}};
  for (const SeriesSummary& s : series) {
    // First and Last are used only when the series has final candles; otherwise a dash is shown
    // instead of a meaningless time.
    const bool any = s.Finals.Count > 0;
    rows.push_back({s.Info.InstID, s.Info.Bar, any ? timeText(s.Finals.First) : "-",
                    any ? timeText(s.Finals.Last) : "-", std::to_string(s.Finals.Count),
                    std::to_string(s.Holes.size()), s.Forming ? timeText(*s.Forming) : "-",
                    s.Info.Origin.empty() ? "-" : s.Info.Origin});
  }
  std::string out = columns(rows);
  if (funding.empty()) return out;
  // From the first span's start to the last one's end; gaps: what no span vouches for between.
  rows = {{"funding", "from", "to", "settlements", "gaps"}};
  for (const FundingSummary& f : funding) {
    const bool any = !f.Spans.empty();
    rows.push_back({f.InstID, any ? timeText(f.Spans.front().From) : "-",
                    any ? timeText(f.Spans.back().To) : "-", std::to_string(f.Settlements),
                    std::to_string(any ? f.Spans.size() - 1 : 0)});
  }
  return out + "\n" + columns(rows);
}

// Gives the data of listingText as one JSON document, but with the holes, coverage and spans
// spelled out instead of counted. Values shown as dashes in the table are null here.
std::string listingJSON(const std::string& store, const std::vector<SeriesSummary>& series,
                        const std::vector<FundingSummary>& funding) {
  std::string out = "{\"store\":" + jsonString(store) + ",\"series\":[";
  for (size_t i = 0; i < series.size(); ++i) {
    const SeriesSummary& s = series[i];
    const bool any = s.Finals.Count > 0;
    const std::string label = intervalLabel(s.Info.Bar);
    out += i == 0 ? "{" : ",{";
    out += "\"instrument\":" + jsonString(s.Info.InstID) + ",\"bar\":" + jsonString(s.Info.Bar) +
           ",\"interval\":" + (label.empty() ? "null" : jsonString(label)) +
           ",\"first\":" + optionalTime(any ? std::optional(s.Finals.First) : std::nullopt) +
           ",\"last\":" + optionalTime(any ? std::optional(s.Finals.Last) : std::nullopt) +
           ",\"candles\":" + std::to_string(s.Finals.Count);
    appendRanges(out, "holes", s.Holes);
    appendRanges(out, "coverage", s.Coverage);
    out += ",\"history_begins\":" + optionalTime(s.Info.HistoryBegins) +
           ",\"forming\":" + optionalTime(s.Forming) +
           ",\"origin\":" + (s.Info.Origin.empty() ? "null" : jsonString(s.Info.Origin)) + "}";
  }
  out += "]";
  // The funding member is left out entirely when there is none, so a reader must treat it as
  // optional, unlike series, which is present even when empty.
  if (!funding.empty()) {
    out += ",\"funding\":[";
    for (size_t i = 0; i < funding.size(); ++i) {
      const FundingSummary& f = funding[i];
      out += i == 0 ? "{" : ",{";
      out += "\"instrument\":" + jsonString(f.InstID) +
             ",\"settlements\":" + std::to_string(f.Settlements) + ",\"spans\":[";
      for (size_t j = 0; j < f.Spans.size(); ++j) {
        out += (j == 0 ? "{\"from\":\"" : ",{\"from\":\"") + timeText(f.Spans[j].From) +
               "\",\"to\":\"" + timeText(f.Spans[j].To) + "\"}";
      }
      out += "]}";
    }
    out += "]";
  }
  return out + "}\n";
}

std::string problemLine(const StoreProblem& p) {
  // A problem with neither instrument nor bar concerns the whole store and is labelled so.
  std::string out = p.InstID.empty() && p.Bar.empty() ? "store" : p.InstID + " " + p.Bar;
  out += ": " + p.What;
  if (p.At) {
    // Equal ends mark a single moment and are written once with "at"; otherwise both ends are
    // given.
    out += p.At->Lo == p.At->Hi ? " at " + timeText(p.At->Lo)
                                : " from " + timeText(p.At->Lo) + " to " + timeText(p.At->Hi);
  }
  return out;
}

}  // namespace vantrel
