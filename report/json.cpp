// report/json.cpp: the merge as one JSON document for scripts: what was read and kept, every run
// with its settings and completeness, then the ranking rows of every section. Numbers carry
// their full digits; what is not known is null.
#include <string>
#include <string_view>
#include <vector>

#include "report/internal.h"

namespace vantrel {
namespace {

// Decides on the comma from the last character written: none straight after an opening brace, one
// after anything else. With out at "{" the first member gets no comma; once a value ends in a
// quote, digit, brace or bracket, the next one does. So out must not be empty, as back() needs a
// character, and array elements, which have no key, place their own commas.
void key(std::string& out, std::string_view k) {
  if (out.back() != '{') out += ',';
  appendText(out, k);
  out += ':';
}

// The key goes out before the number is encoded, so a value that encodeNumber refuses still leaves
// a valid member, with null as its value.
void number(std::string& out, std::string_view k, double x) {
  key(out, k);
  const Result<std::string> t = encodeNumber(x);
  out += t ? t.value() : "null";
}

// A figure that may not be defined: null then.
void figure(std::string& out, std::string_view k, double x) { number(out, k, x); }

void integer(std::string& out, std::string_view k, int64_t n) {
  key(out, k);
  out += std::to_string(n);
}

// A text member; an empty text is null when emptyIsNull.
void text(std::string& out, std::string_view k, std::string_view s, bool emptyIsNull = false) {
  key(out, k);
  if (emptyIsNull && s.empty()) {
    out += "null";
  } else {
    appendText(out, s);
  }
}

// Keeps two cases apart: an unknown list becomes null, while a known list without entries becomes
// [].
void texts(std::string& out, std::string_view k, const std::vector<std::string>& list, bool known) {
  key(out, k);
  if (!known) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendText(out, list[i]);
  }
  out += ']';
}

// Writes v unquoted, so it must already be valid JSON, such as true, false or null.
void literal(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  out += v;
}

// Adds its members straight to the object the caller has open, so the settings sit beside the
// run's other members rather than in an object of their own.
void settings(std::string& out, const RecordedSettings& s) {
  // Without this test the zero defaults of an unknown run would read as real fees of 0 bps.
  if (s.Known) {
    number(out, "fee_bps", s.FeeBps);
    number(out, "slippage_bps", s.SlippageBps);
  } else {
    literal(out, "fee_bps", "null");
    literal(out, "slippage_bps", "null");
  }
  text(out, "candle_mode", s.CandleMode, true);
  if (s.Known) {
    integer(out, "history_days", s.HistoryDays);
  } else {
    literal(out, "history_days", "null");
  }
  text(out, "from", s.From, true);
  text(out, "to", s.To, true);
  // Three states: -1 gives null, 0 gives false and 1 gives true.
  literal(out, "offline", s.Offline < 0 ? "null" : (s.Offline > 0 ? "true" : "false"));
  // Written only when true, so a reader has to take a missing "funding" as false or not recorded.
  if (s.Funding) literal(out, "funding", "true");
  // The settings carry no separate mark for an unrecorded list, so an empty one is given as null,
  // not as [].
  texts(out, "intervals", s.Intervals, !s.Intervals.empty());
  texts(out, "strategies", s.Strategies, !s.Strategies.empty());
  text(out, "store", s.Store, true);
}

// Given a store: per interval, the series held, the book's equity per day and its last value.
void buyAndHold(std::string& out, const TimeFigures& t) {
  key(out, "buy_and_hold");
  out += '[';
  for (std::size_t k = 0; k < t.BuyAndHold.size(); ++k) {
    const TimeFigures::Hold& h = t.BuyAndHold[k];
    out += k > 0 ? ",{" : "{";
    text(out, "interval", h.Interval);
    integer(out, "series", h.Series);
    key(out, "equity");
    out += '[';
    double sum = 0;
    for (std::size_t d = 0; d < h.Daily.size(); ++d) {
      // Daily returns are added, not compounded: 0.01 then 0.02 gives an equity of 0.01, then
      // 0.03.
      sum += h.Daily[d];
      const Result<std::string> x = encodeNumber(sum);
      out += (d > 0 ? "," : "") + (x ? x.value() : std::string("null"));
    }
    out += ']';
    // The sum after the last day, so it equals the last equity entry, or 0 when there are no days.
    number(out, "total", sum);
    out += '}';
  }
  out += ']';
}

// t is null for a run that no section ranks. Its figures in time are then written as null under
// the same keys, but "buy_and_hold" is left out, as it is when no store was asked for.
void run(std::string& out, const RunHeader& h, const TimeFigures* t) {
  out += '{';
  text(out, "run_at", h.RunAt);
  text(out, "host", h.Host);
  text(out, "run_id", h.RunID, true);
  text(out, "label", h.Label, true);
  texts(out, "files", h.Files, true);
  // Unknown must not pass for interrupted: it gives null, and only an interrupted run gives false.
  literal(out, "complete",
          h.State.Completeness == Completeness::Unknown
              ? "null"
              : (h.State.Completeness == Completeness::Complete ? "true" : "false"));
  text(out, "completeness", h.State.Why);
  settings(out, h.Settings);
  text(out, "shards", h.Shards);
  literal(out, "kept", h.Kept ? "true" : "false");
  integer(out, "rows_read", h.RowsRead);
  integer(out, "rows_kept", h.Rows);
  integer(out, "failed_kept", h.Failed);
  integer(out, "trades_read", h.TradesRead);
  integer(out, "trades_kept", h.Trades);
  if (t != nullptr) {
    integer(out, "days", t->Days);
    integer(out, "combinations", t->Combinations);
    figure(out, "pbo", t->PBO);
    figure(out, "pbo_median_logit", t->MedianLogit);
    figure(out, "pbo_loss_share", t->LossShare);
    if (t->HoldAsked) buyAndHold(out, *t);
  } else {
    for (const std::string_view k :
         {"days", "combinations", "pbo", "pbo_median_logit", "pbo_loss_share"}) {
      literal(out, k, "null");
    }
  }
  out += '}';
}

void split(std::string& out, const SplitFigures& s) {
  key(out, "split");
  out += '{';
  text(out, "at", s.At);
  figure(out, "spearman", s.Spearman);
  key(out, "top");
  out += '[';
  for (std::size_t i = 0; i < s.Top.size(); ++i) {
    const SplitRow& r = s.Top[i];
    out += i > 0 ? ",{" : "{";
    text(out, "strategy", r.Strategy);
    number(out, "threshold", r.Threshold);
    text(out, "interval", r.Interval);
    integer(out, "rank_before", r.RankBefore);
    figure(out, "sharpe_before", r.SharpeBefore);
    // Rank 0 means not ranked on that side, which a script sorting by rank would otherwise take as
    // better than 1.
    if (r.RankAfter > 0) {
      integer(out, "rank_after", r.RankAfter);
    } else {
      literal(out, "rank_after", "null");
    }
    figure(out, "sharpe_after", r.SharpeAfter);
    out += '}';
  }
  out += "]}";
}

// The numbers in runs are positions in the document's "runs" array, the same list for each row of
// a section.
void rankRow(std::string& out, const RankRow& r, const std::vector<std::size_t>& runs) {
  out += '{';
  key(out, "runs");
  out += '[';
  for (std::size_t i = 0; i < runs.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(runs[i]);
  out += ']';
  text(out, "strategy", r.Strategy);
  number(out, "threshold", r.Threshold);
  text(out, "interval", r.Interval);
  integer(out, "series", r.Series);
  integer(out, "trades", r.Trades);
  number(out, "win_rate", r.WinRate);
  number(out, "mean_roi", r.MeanROI);
  number(out, "median_roi", r.MedianROI);
  number(out, "total_roi", r.TotalROI);
  number(out, "mean_max_dd", r.MeanMaxDrawdown);
  number(out, "positive_share", r.PositiveShare);
  figure(out, "sharpe", r.Sharpe);
  figure(out, "sortino", r.Sortino);
  figure(out, "max_drawdown_time", r.MaxDrawdownTime);
  figure(out, "profit_factor", r.ProfitFactor);
  figure(out, "expectancy", r.Expectancy);
  figure(out, "exposure", r.Exposure);
  figure(out, "mean_hold_bars", r.MeanHoldBars);
  figure(out, "mean_hold_seconds", r.MeanHoldSeconds);
  key(out, "exit_reasons");
  out += '{';
  // One member per exit reason, in the order of the list; without reasons the object stays {}.
  for (const auto& reason : r.ExitReasons) integer(out, reason.first, reason.second);
  out += '}';
  figure(out, "psr", r.PSR);
  figure(out, "dsr", r.DSR);
  out += '}';
}

// Present only when a sharded run lacks shards: per section, its runs (indexes into "runs"),
// the shard count and the shards none of them is.
void missingShards(std::string& out, const Report& r) {
  // Built apart from out, so that the "incomplete" key is written only once some section is known
  // to lack shards.
  std::string list;
  for (const Section& sec : r.Sections) {
    if (sec.MissingShards.empty()) continue;
    // The brace has to come before the first key call, which reads the last character of list.
    list += list.empty() ? "{" : ",{";
    key(list, "runs");
    list += '[';
    for (std::size_t i = 0; i < sec.Runs.size(); ++i) {
      list += (i > 0 ? "," : "") + std::to_string(sec.Runs[i]);
    }
    list += ']';
    integer(list, "shards", sec.Shards);
    key(list, "missing");
    list += '[';
    for (std::size_t i = 0; i < sec.MissingShards.size(); ++i) {
      list += (i > 0 ? "," : "") + std::to_string(sec.MissingShards[i]);
    }
    list += "]}";
  }
  if (list.empty()) return;
  key(out, "incomplete");
  out += '[' + list + ']';
}

}  // namespace

std::string renderJSON(const Report& r) {
  // The opening brace is what lets the first key call find a last character and leave out the
  // comma.
  std::string out = "{";
  integer(out, "files_read", static_cast<int64_t>(r.Files.size()));
  integer(out, "runs_read", static_cast<int64_t>(r.Runs.size()));
  integer(out, "runs_kept", r.RunsKept);
  integer(out, "rows_read", r.RowsRead);
  integer(out, "rows_kept", r.RowsKept);
  integer(out, "trades_read", r.TradesRead);
  integer(out, "trades_kept", r.TradesKept);
  missingShards(out, r);
  key(out, "runs");
  out += "[\n";
  // A run's figures in time are those of the section it is ranked in.
  std::vector<const TimeFigures*> times(r.Runs.size(), nullptr);
  for (const Section& sec : r.Sections) {
    // Runs in no section keep their null pointer. The pointers refer into r.Sections, which stays
    // unchanged while the text is built.
    for (const std::size_t k : sec.Runs) times[k] = &sec.Time;
  }
  // Runs that were not kept are written too; skipping one would shift the positions that ranking
  // rows and "incomplete" refer to.
  for (std::size_t i = 0; i < r.Runs.size(); ++i) {
    run(out, r.Runs[i], times[i]);
    out += i + 1 < r.Runs.size() ? ",\n" : "\n";
  }
  out += "],\"ranking\":[\n";
  // Lives outside the section loop because the rows of all sections share one flat array: the
  // first row of a second section still needs a comma before it.
  bool first = true;
  for (const Section& sec : r.Sections) {
    for (const RankRow& row : sec.Ranking) {
      if (!first) out += ",\n";
      first = false;
      rankRow(out, row, sec.Runs);
    }
  }
  // The line feed after the opening bracket is already there, so an empty ranking needs only the
  // closing one.
  out += first ? "]" : "\n]";
  for (const Section& sec : r.Sections) {
    // One split per merge: -split is meant for one run, and the first section's is given.
    if (sec.Split.Asked) {
      split(out, sec.Split);
      // A second pass would repeat the "split" key in the same object.
      break;
    }
  }
  out += "}\n";
  return out;
}

}  // namespace vantrel
