// candles/candles.h: candle series as pages: the instrument, the page, the fetch plan of a run,
// the interface of a page source (the exchange, the store, or both) and the rules that make a
// series of pages in recent and history mode, whichever source answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace vantrel {

inline constexpr int64_t dayMillis = 86'400'000;

struct Instrument {
  std::string InstID;
  std::string State;
  std::string SettleCcy;
  std::string CtType;
  int64_t ListTime = 0;  // when it was listed (ms since the epoch); 0 when not known
};

// One settled funding period of a perpetual swap: when it settled (ms since the epoch) and the
// rate to book, the realized one or, where the exchange published none, the announced one.
struct FundingRate {
  int64_t Time = 0;
  double Rate = 0;
};

// What is known of one instrument's funding: every settlement with From <= Time <= To is in
// Rates, oldest first, and nothing is known outside that span (empty when To < From).
struct FundingHistory {
  int64_t From = 0;
  int64_t To = -1;
  std::vector<FundingRate> Rates;
};

// One answer of the funding history: its settlements oldest first, and the time the answer
// was asked for (nothing newer than that has settled yet).
struct FundingPage {
  std::vector<FundingRate> Rates;
  int64_t AskedAt = 0;
  bool Requested = false;  // a request was made for it
};

// Where a run's funding pages come from: the exchange, or the store in front of it.
class FundingPages {
 public:
  virtual ~FundingPages() = default;
  // The newest settlements of inst before after (exclusive), or the newest without it; limit
  // is what is asked for, and a shorter answer is a page like any other.
  virtual Result<FundingPage> fundingPage(std::string_view instID, std::optional<int64_t> after,
                                          int64_t limit) = 0;
};

// Where the engine's funding comes from: a whole history of one instrument that reaches back
// to at least `from` (ms) where the source can vouch for it; what it cannot is left outside
// From..To, never filled with zeros.
class FundingSource {
 public:
  virtual ~FundingSource() = default;
  virtual Result<FundingHistory> funding(std::string_view instID, int64_t from) = 0;
};

// The most an instrument's first settlement can follow its listing: no funding interval is
// longer.
inline constexpr int64_t firstSettlementMost = int64_t{8} * 3'600'000;

// The funding history of instID back to from (ms), walked from the newest page: each next page
// is asked for before the oldest settlement of the last one, with limit 0 (the most the source
// answers), and a shorter page is a page. The walk ends once a page reaches a settlement at or
// before from, or on an empty page. The span it proves:
// - To: the first page's AskedAt (nothing newer had settled);
// - From: the oldest settlement fetched when that is at or before from; after an empty page,
//   the oldest settlement, or listTime (0: unknown) when that settlement, or AskedAt when none
//   came, lies within firstSettlementMost after it, since nothing settles before a listing;
//   nothing at all (an empty history) when no settlement came and the listing proves nothing.
// A failed page fails the walk, and so does a page that does not reach back past the last one.
Result<FundingHistory> walkFunding(FundingPages& pages, std::string_view instID, int64_t from,
                                   int64_t listTime);

// The walk as a source: each instrument's history walked from the newest page, with its listing
// time from the run's listing (unknown for an instrument it does not name). As safe to share
// between threads as pages is.
class WalkedFunding final : public FundingSource {
 public:
  WalkedFunding(FundingPages& pages, const std::vector<Instrument>& listing);
  Result<FundingHistory> funding(std::string_view instID, int64_t from) override;

 private:
  FundingPages& pages_;
  std::map<std::string, int64_t, std::less<>> listTimes_;
};

int64_t clampPageLimit(int64_t limit);
int64_t normalizedMaxPages(const FetchConfig& cfg);

enum class CandleMode { Recent, History, Unsupported };

// Open times [From, To) in milliseconds; an end not given is open. A windowed series holds final
// candles only, so that it reads the same whenever and from wherever it is made.
struct TimeWindow {
  std::optional<int64_t> From;
  std::optional<int64_t> To;
  bool given() const { return From || To; }
};

// The fetch settings normalised once per run: every series and the summary read these.
struct FetchPlan {
  CandleMode Mode = CandleMode::Unsupported;
  std::string ModeText;  // as given, for the error of an unsupported mode
  int64_t Limit = 0;     // clampPageLimit of PageLimit
  int64_t MaxPages = 0;  // normalizedMaxPages
  // -max-pages left to the program: a window's walk then takes the pages its window needs.
  bool AutoPages = false;
  int64_t HistoryDays = 0;
  int64_t MinCandles = 0;
  TimeWindow Window;
};
// With a start, an automatic page budget is the largest one: the walk stops at the start anyway.
FetchPlan planFetch(const FetchConfig& cfg, const TimeWindow& window = {});
// The open time before which a history walk keeps nothing, when a window fixes it before the
// first page: its start, or its end less the look-back. At or below 0 it is none, and the walk
// takes the look-back from its first page's newest candle.
int64_t windowCutoff(const FetchPlan& plan);

// One candle answer as candles: its parsable rows ascending by open time, and how many rows
// came, counted before any was dropped (a short page ends a history walk).
struct CandlePage {
  std::vector<Candle> Candles;
  size_t Rows = 0;
  // Every row became a candle, the rows came newest first with strictly falling open times,
  // and none but the newest is still forming: the page shows exactly what the exchange has
  // in its span.
  bool Regular = true;
  // The open time of the newest row when the exchange marks it as still forming (its
  // "confirm" column is not "1").
  std::optional<int64_t> Forming;
};

// A page of a history walk and whether a request was made for it (only then a pause follows).
struct SourcedPage {
  CandlePage Page;
  bool Requested = false;
};

// A page of a history walk, its candles perhaps lent: when Lent is not empty, they are the
// page's candles as the source keeps them (Got.Page.Candles then empty), valid until its next
// page asked without a cursor. A walk then keeps no copy of each page.
struct WalkPage {
  SourcedPage Got;
  std::span<const Candle> Lent;
  std::span<const Candle> candles() const { return Lent.empty() ? Got.Page.Candles : Lent; }
};

// One series as a source is asked for it: the instrument, the exchange's bar code, and the
// interval's label, which messages name.
struct SeriesName {
  std::string_view InstID;
  std::string_view Bar;
  std::string_view Label;
};

// Where a run's candle pages come from. Whether one source may serve several threads at once
// is the source's to say.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // The one page of recent mode: the `limit` newest candles, a forming one included.
  virtual Result<CandlePage> recentPage(const SeriesName& s, int64_t limit) = 0;
  // The page of a history walk: the `limit` newest candles opened before after, or the newest
  // page without it.
  virtual Result<SourcedPage> historyPage(const SeriesName& s, std::optional<int64_t> after,
                                          int64_t limit) = 0;
  // historyPage for a history walk, which takes lent candles; a source that keeps a series
  // whole may lend them rather than copy each page.
  virtual Result<WalkPage> walkPage(const SeriesName& s, std::optional<int64_t> after,
                                    int64_t limit);
  // After a walk that kept only candles this source lent, lying together in the series it
  // keeps: that series, cut to kept, given over into out as the walk's result rather than
  // copied. False, out untouched, when the source cannot.
  virtual bool handOver(std::span<const Candle> kept, std::vector<Candle>& out);
  // The pause after a requested page of a history walk.
  virtual void pause(std::chrono::milliseconds d) = 0;
};

// One series as plan.Mode asks for it: recent mode's one page or the history walk. Ascending by
// OpenTime and at least plan.MinCandles long. An unsupported mode asks the source for nothing.
Result<std::vector<Candle>> candleSeries(PageSource& source, const SeriesName& s,
                                         const FetchPlan& plan);

// The history walk: the cutoff from the first page's newest candle, the short page, the page
// budget, the stalled-page rule and a pause after each requested page that the walk goes on
// from. At least plan.MinCandles candles, ascending. With a window the walk begins at its end
// (the first cursor), the cutoff is its start, or its end less the look-back when it has none,
// and a forming candle is left out; an automatic budget covers the window, and a budget spent
// before the window's start fails the series rather than cut it.
Result<std::vector<Candle>> walkHistory(const FetchPlan& plan, PageSource& source,
                                        const SeriesName& s);
// The one page of recent mode as a series of at least plan.MinCandles candles. With a window
// the page is the history page that ends at its end, and candles before its start are left out.
Result<std::vector<Candle>> recentSeries(const FetchPlan& plan, Result<CandlePage> page);

}  // namespace vantrel
