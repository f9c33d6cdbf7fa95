// report/decode.cpp: the output records read back with simdjson's on-demand parser, one member
// at a time, dispatched by key.
#include "report/decode.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {
namespace {

namespace od = simdjson::ondemand;

enum class Key {
  Unknown,
  RunAt,
  Host,
  Provider,
  InstID,
  Interval,
  Strategy,
  Threshold,
  Candles,
  Metrics,
  Error,
  Side,
  EntryTime,
  ExitTime,
  EntryIndex,
  ExitIndex,
  HoldBars,
  EntryPrice,
  ExitPrice,
  EntryRSI,
  EntryHist,
  EntrySlope,
  Confidence,
  MFE,
  MAE,
  GrossRealizedROI,
  CostROI,
  RealizedROI,
  TPHits,
  ExitReason,
  Trades,
  Wins,
  Losses,
  WinRate,
  MaxDrawdown,
  CandleMode,
  HistoryDays,
  PageLimit,
  MaxPages,
  MinCandles,
  Shard,
  Shards,
  Symbols,
  Combos,
  Failed,
  FeeBps,
  SlippageBps,
  Output,
  From,
  To,
  Interrupted,
  RunID,
  State,
  TradesOutput,
  Intervals,
  Strategies,
  Offline,
  Funding,
  FundingROI,
  Store,
  OutputStoppedAt,
  TradesOutputStoppedAt,
};

struct KeyName {
  std::string_view Name;
  Key K;
};

// The members of a result row and of a trade line, read in one pass before the kind is known.
constexpr KeyName lineKeys[] = {
    {"run_at", Key::RunAt},
    {"host", Key::Host},
    {"provider", Key::Provider},
    {"inst_id", Key::InstID},
    {"interval", Key::Interval},
    {"strategy", Key::Strategy},
    {"threshold", Key::Threshold},
    {"candles", Key::Candles},
    {"metrics", Key::Metrics},
    {"error", Key::Error},
    {"side", Key::Side},
    {"entry_time", Key::EntryTime},
    {"exit_time", Key::ExitTime},
    {"entry_index", Key::EntryIndex},
    {"exit_index", Key::ExitIndex},
    {"hold_bars", Key::HoldBars},
    {"entry_price", Key::EntryPrice},
    {"exit_price", Key::ExitPrice},
    {"entry_rsi", Key::EntryRSI},
    {"entry_hist", Key::EntryHist},
    {"entry_hist_slope", Key::EntrySlope},
    {"confidence", Key::Confidence},
    {"mfe_roi_pct", Key::MFE},
    {"mae_roi_pct", Key::MAE},
    {"gross_realized_roi_pct", Key::GrossRealizedROI},
    {"cost_roi_pct", Key::CostROI},
    {"realized_roi_pct", Key::RealizedROI},
    {"tp_hits", Key::TPHits},
    {"exit_reason", Key::ExitReason},
};

constexpr KeyName metricsKeys[] = {
    {"trades", Key::Trades},
    {"wins", Key::Wins},
    {"losses", Key::Losses},
    {"win_rate", Key::WinRate},
    {"gross_realized_roi_pct", Key::GrossRealizedROI},
    {"cost_roi_pct", Key::CostROI},
    {"realized_roi_pct", Key::RealizedROI},
    {"max_drawdown_pct", Key::MaxDrawdown},
};

constexpr KeyName summaryKeys[] = {
    {"run_at", Key::RunAt},
    {"host", Key::Host},
    {"candle_mode", Key::CandleMode},
    {"history_days", Key::HistoryDays},
    {"page_limit", Key::PageLimit},
    {"max_pages", Key::MaxPages},
    {"min_candles", Key::MinCandles},
    {"shard", Key::Shard},
    {"shards", Key::Shards},
    {"symbols", Key::Symbols},
    {"combos", Key::Combos},
    {"failed", Key::Failed},
    {"trades", Key::Trades},
    {"wins", Key::Wins},
    {"losses", Key::Losses},
    {"fee_bps", Key::FeeBps},
    {"slippage_bps", Key::SlippageBps},
    {"gross_realized_roi_pct", Key::GrossRealizedROI},
    {"cost_roi_pct", Key::CostROI},
    {"funding_roi_pct", Key::FundingROI},
    {"realized_roi_pct", Key::RealizedROI},
    {"output", Key::Output},
    {"from", Key::From},
    {"to", Key::To},
    {"interrupted", Key::Interrupted},
    {"output_stopped_at", Key::OutputStoppedAt},
    {"trades_output_stopped_at", Key::TradesOutputStoppedAt},
};

constexpr KeyName manifestKeys[] = {
    {"run_id", Key::RunID},
    {"run_at", Key::RunAt},
    {"host", Key::Host},
    {"state", Key::State},
    {"output", Key::Output},
    {"trades_output", Key::TradesOutput},
    {"candle_mode", Key::CandleMode},
    {"history_days", Key::HistoryDays},
    {"page_limit", Key::PageLimit},
    {"max_pages", Key::MaxPages},
    {"min_candles", Key::MinCandles},
    {"from", Key::From},
    {"to", Key::To},
    {"fee_bps", Key::FeeBps},
    {"slippage_bps", Key::SlippageBps},
    {"intervals", Key::Intervals},
    {"strategies", Key::Strategies},
    {"offline", Key::Offline},
    {"funding", Key::Funding},
    {"store", Key::Store},
    {"shard", Key::Shard},
    {"shards", Key::Shards},
    {"symbols", Key::Symbols},
    {"combos", Key::Combos},
    {"failed", Key::Failed},
    {"trades", Key::Trades},
    {"output_stopped_at", Key::OutputStoppedAt},
    {"trades_output_stopped_at", Key::TradesOutputStoppedAt},
};

Key lookup(std::string_view name, std::span<const KeyName> table) {
  for (const KeyName& k : table) {
    if (k.Name == name) return k.K;
  }
  return Key::Unknown;
}

Error jsonError(simdjson::error_code e) {
  return errorf("not valid JSON: %s", simdjson::error_message(e));
}

// Reads member values; the first failure is kept in Failure, naming the member.
class ValueReader {
 public:
  std::string_view Member;
  Error Failure;

  bool text(od::value& v, std::string& out) {
    std::string_view s;
    if (const simdjson::error_code e = v.get_string().get(s)) return fail(e, "a text");
    out.assign(s);
    return true;
  }
  bool integer(od::value& v, int64_t& out) {
    if (const simdjson::error_code e = v.get_int64().get(out)) return fail(e, "an integer");
    return true;
  }
  bool integer(od::value& v, std::optional<int64_t>& out) {
    int64_t n = 0;
    if (!integer(v, n)) return false;
    out = n;
    return true;
  }
  bool number(od::value& v, double& out) {
    if (const simdjson::error_code e = v.get_double().get(out)) return fail(e, "a number");
    return true;
  }
  // null, which a manifest writes for a setting that is not finite, reads as NaN.
  bool numberOrNull(od::value& v, double& out) {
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
    out.clear();
    for (auto item : arr) {
      std::string_view s;
      if (const simdjson::error_code e = item.get_string().get(s))
        return fail(e, "a list of texts");
      out.emplace_back(s);
    }
    return true;
  }
  bool fail(simdjson::error_code e, const char* what) {
    const int n = static_cast<int>(Member.size());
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
  for (auto member : obj) {
    od::field f;
    if (const simdjson::error_code e = std::move(member).get(f)) return jsonError(e);
    std::string_view key;
    if (const simdjson::error_code e = f.unescaped_key().get(key)) return jsonError(e);
    r.Member = key;
    if (!onMember(key, f.value())) return r.Failure;
  }
  return {};
}

bool readMetrics(od::value& v, ValueReader& r, Metrics& m) {
  od::object obj;
  if (const simdjson::error_code e = v.get_object().get(obj)) return r.fail(e, "an object");
  const Result<void> done = forEachMember(obj, r, [&](std::string_view key, od::value& mv) {
    switch (lookup(key, metricsKeys)) {
      case Key::Trades:
        return r.integer(mv, m.Trades);
      case Key::Wins:
        return r.integer(mv, m.Wins);
      case Key::Losses:
        return r.integer(mv, m.Losses);
      case Key::WinRate:
        return r.number(mv, m.WinRate);
      case Key::GrossRealizedROI:
        return r.number(mv, m.GrossRealizedROI);
      case Key::CostROI:
        return r.number(mv, m.CostROI);
      case Key::RealizedROI:
        return r.number(mv, m.RealizedROI);
      case Key::MaxDrawdown:
        return r.number(mv, m.MaxDrawdown);
      default:
        return true;
    }
  });
  if (!done) r.Failure = done.error();
  return static_cast<bool>(done);
}

// Once the object has been read, a location still inside the text means more text follows.
bool atEnd(od::document& doc) {
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

void reset(Row& r) {
  r.Key.RunAt.clear();
  r.Key.Host.clear();
  r.Key.Provider.clear();
  r.Key.InstID.clear();
  r.Key.Interval.clear();
  r.Key.Strategy.clear();
  r.Key.Threshold = 0;
  r.Candles = 0;
  r.Metrics = Metrics{};
  r.Error.clear();
}

void resetTrade(Trade& t, TradeTexts& texts) {
  t.Side = Trade{}.Side;
  texts.Side.clear();
  t.EntryTime = t.ExitTime = t.EntryIndex = t.ExitIndex = t.HoldBars = 0;
  t.EntryPrice = t.ExitPrice = t.EntryRSI = t.EntryHist = t.EntrySlope = t.Confidence = 0;
  t.MFE = t.MAE = t.GrossRealizedROI = t.CostROI = t.RealizedROI = 0;
  t.TPHits = 0;
  t.ExitReason = Trade{}.ExitReason;
  texts.ExitReason.clear();
}

// The trade's own members, beyond its key and kind.
bool readTradeMember(Key k, od::value& v, ValueReader& r, Trade& t) {
  switch (k) {
    case Key::EntryTime:
      return r.integer(v, t.EntryTime);
    case Key::ExitTime:
      return r.integer(v, t.ExitTime);
    case Key::EntryIndex:
      return r.integer(v, t.EntryIndex);
    case Key::ExitIndex:
      return r.integer(v, t.ExitIndex);
    case Key::HoldBars:
      return r.integer(v, t.HoldBars);
    case Key::EntryPrice:
      return r.number(v, t.EntryPrice);
    case Key::ExitPrice:
      return r.number(v, t.ExitPrice);
    case Key::EntryRSI:
      return r.number(v, t.EntryRSI);
    case Key::EntryHist:
      return r.number(v, t.EntryHist);
    case Key::EntrySlope:
      return r.number(v, t.EntrySlope);
    case Key::Confidence:
      return r.number(v, t.Confidence);
    case Key::MFE:
      return r.number(v, t.MFE);
    case Key::MAE:
      return r.number(v, t.MAE);
    case Key::GrossRealizedROI:
      return r.number(v, t.GrossRealizedROI);
    case Key::CostROI:
      return r.number(v, t.CostROI);
    case Key::RealizedROI:
      return r.number(v, t.RealizedROI);
    case Key::TPHits:
      return r.integer(v, t.TPHits);
    default:
      return true;
  }
}

bool readSummaryFigure(Key k, od::value& v, ValueReader& r, Summary& s) {
  switch (k) {
    case Key::FeeBps:
      return r.number(v, s.FeeBps);
    case Key::SlippageBps:
      return r.number(v, s.SlippageBps);
    case Key::GrossRealizedROI:
      return r.number(v, s.GrossRealizedROI);
    case Key::CostROI:
      return r.number(v, s.CostROI);
    case Key::FundingROI:
      return r.number(v, s.FundingROI);
    case Key::RealizedROI:
      return r.number(v, s.RealizedROI);
    default:
      return true;
  }
}

bool readManifestCount(Key k, od::value& v, ValueReader& r, Manifest& m) {
  switch (k) {
    case Key::PageLimit:
      return r.integer(v, m.PageLimit);
    case Key::MaxPages:
      return r.integer(v, m.MaxPages);
    case Key::MinCandles:
      return r.integer(v, m.MinCandles);
    case Key::Shard:
      return r.integer(v, m.Shard);
    case Key::Shards:
      return r.integer(v, m.Shards);
    case Key::Symbols:
      return r.integer(v, m.Symbols);
    case Key::Combos:
      return r.integer(v, m.Combos);
    case Key::Failed:
      return r.integer(v, m.Failed);
    case Key::Trades:
      return r.integer(v, m.Trades);
    case Key::OutputStoppedAt:
      return r.integer(v, m.OutputStoppedAt);
    case Key::TradesOutputStoppedAt:
      return r.integer(v, m.TradesOutputStoppedAt);
    default:
      return true;
  }
}

// One member of a result row or a trade line; kinds notes which record the members point to.
struct LineKinds {
  bool Metrics = false, Trade = false;
};

bool readLineMember(Key k, od::value& v, ValueReader& r, Row& row, Trade& t, TradeTexts& texts,
                    LineKinds& kinds) {
  switch (k) {
    case Key::RunAt:
      return r.text(v, row.Key.RunAt);
    case Key::Host:
      return r.text(v, row.Key.Host);
    case Key::Provider:
      return r.text(v, row.Key.Provider);
    case Key::InstID:
      return r.text(v, row.Key.InstID);
    case Key::Interval:
      return r.text(v, row.Key.Interval);
    case Key::Strategy:
      return r.text(v, row.Key.Strategy);
    case Key::Threshold:
      return r.number(v, row.Key.Threshold);
    case Key::Candles:
      return r.integer(v, row.Candles);
    case Key::Metrics:
      kinds.Metrics = true;
      return readMetrics(v, r, row.Metrics);
    case Key::Error:
      return r.text(v, row.Error);
    case Key::Side:
      kinds.Trade = true;
      return r.text(v, texts.Side);
    case Key::ExitReason:
      kinds.Trade = true;
      return r.text(v, texts.ExitReason);
    default:
      return readTradeMember(k, v, r, t);
  }
}

bool readSummaryMember(Key k, od::value& v, ValueReader& r, Summary& s, SummaryExtras& x) {
  switch (k) {
    case Key::RunAt:
      return r.text(v, s.RunAt);
    case Key::Host:
      return r.text(v, s.Host);
    case Key::CandleMode:
      return r.text(v, s.CandleMode);
    case Key::HistoryDays:
      return r.integer(v, s.HistoryDays);
    case Key::PageLimit:
      return r.integer(v, s.PageLimit);
    case Key::MaxPages:
      return r.integer(v, s.MaxPages);
    case Key::MinCandles:
      return r.integer(v, s.MinCandles);
    case Key::Shard:
      return r.integer(v, s.Shard);
    case Key::Shards:
      return r.integer(v, s.Shards);
    case Key::Symbols:
      return r.integer(v, s.Symbols);
    case Key::Combos:
      return r.integer(v, s.Combos);
    case Key::Failed:
      return r.integer(v, s.Failed);
    case Key::Trades:
      return r.integer(v, s.Trades);
    case Key::Wins:
      return r.integer(v, s.Wins);
    case Key::Losses:
      return r.integer(v, s.Losses);
    case Key::Output:
      return r.text(v, s.Output);
    case Key::From:
      return r.text(v, x.From);
    case Key::To:
      return r.text(v, x.To);
    case Key::Interrupted:
      return r.boolean(v, x.Interrupted);
    case Key::OutputStoppedAt:
      return r.integer(v, s.OutputStoppedAt);
    case Key::TradesOutputStoppedAt:
      return r.integer(v, s.TradesOutputStoppedAt);
    default:
      return readSummaryFigure(k, v, r, s);
  }
}

bool readManifestMember(Key k, od::value& v, ValueReader& r, Manifest& m) {
  switch (k) {
    case Key::RunID:
      return r.text(v, m.RunID);
    case Key::RunAt:
      return r.text(v, m.RunAt);
    case Key::Host:
      return r.text(v, m.Host);
    case Key::State:
      return r.text(v, m.State);
    case Key::Output:
      return r.text(v, m.Output);
    case Key::TradesOutput:
      return r.text(v, m.TradesOutput);
    case Key::CandleMode:
      return r.text(v, m.CandleMode);
    case Key::HistoryDays:
      return r.integer(v, m.HistoryDays);
    case Key::From:
      return r.text(v, m.From);
    case Key::To:
      return r.text(v, m.To);
    case Key::FeeBps:
      return r.numberOrNull(v, m.FeeBps);
    case Key::SlippageBps:
      return r.numberOrNull(v, m.SlippageBps);
    case Key::Intervals:
      return r.texts(v, m.Intervals);
    case Key::Strategies:
      return r.texts(v, m.Strategies);
    case Key::Offline:
      return r.boolean(v, m.Offline);
    case Key::Funding:
      return r.boolean(v, m.Funding);
    case Key::Store:
      return r.text(v, m.Store);
    default:
      return readManifestCount(k, v, r, m);
  }
}

}  // namespace

Result<od::object> RecordDecoder::openObject(std::string_view text, std::size_t readable) {
  const char* data = text.data();
  std::size_t capacity = readable;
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
  reset(row);
  resetTrade(trade, texts);
  LineKinds kinds;
  ValueReader r;
  od::object o = obj.value();
  const Result<void> done = forEachMember(o, r, [&](std::string_view key, od::value& v) {
    return readLineMember(lookup(key, lineKeys), v, r, row, trade, texts, kinds);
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
  trade.Side = sideByText(texts.Side).value_or(trade.Side);
  trade.ExitReason = exitReasonByText(texts.ExitReason).value_or(trade.ExitReason);
  return RecordKind::Trade;
}

Result<Summary> RecordDecoder::decodeSummary(std::string_view text, std::size_t readable,
                                             SummaryExtras* extras) {
  Result<od::object> obj = openObject(text, readable);
  if (!obj) return obj.error();
  Summary s;
  SummaryExtras x;
  bool recognised = false;
  ValueReader r;
  od::object o = obj.value();
  const Result<void> done = forEachMember(o, r, [&](std::string_view key, od::value& v) {
    const Key k = lookup(key, summaryKeys);
    if (k == Key::Combos || k == Key::Output) recognised = true;
    return readSummaryMember(k, v, r, s, x);
  });
  if (!done) return done.error();
  if (!atEnd(doc_)) return errorf("text after the end of the object");
  if (!recognised) return errorf("not a run summary: no \"combos\" or \"output\"");
  if (extras != nullptr) *extras = std::move(x);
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
    const Key k = lookup(key, manifestKeys);
    if (k == Key::RunID) hasID = true;
    return readManifestMember(k, v, r, m);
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
