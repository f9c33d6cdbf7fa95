// store/plan.h: the store's write-side rules, without a database: what keeping a page,
// forgetting a series' past, upgrading or copying a series changes in its blocks, forming
// candles and coverage, planned from the rows the engine read. The engines only read those rows
// and apply the edits, each in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core.h"
#include "store/backend.h"
#include "store/blocks.h"

namespace vantrel {

// A regular page the exchange answered, as the store keeps it.
struct KeptPage {
  std::span<const Candle> Candles;  // ascending, not empty
  std::optional<int64_t> Forming;   // the open time of its forming candle
  // The cursor it was asked with, when everything before it that the page lacks is the
  // exchange's past; none for the newest page.
  std::optional<int64_t> After;
  bool ProvesBeginning = false;  // a history page shorter than asked
};

// The open times the page speaks for: up to its cursor or, for the newest page, up to its
// newest final candle. Empty (Lo == Hi) for a newest page of its forming candle alone.
TimeRange pageSpan(const KeptPage& p);
// The blocks keepPage needs read.
TimeSpan pageRows(const KeptPage& p);
// The page's candles replace what the store held in its span, forming candles older than its
// newest are closed, the span joins the coverage ranges it overlaps or touches, and the newest
// page becomes the series' "now". rows: read for pageRows.
Result<SeriesEdit> keepPage(const KeptPage& p, SeriesRows rows);

// Nothing opened in gone is proven any more: the ranges overlapping it lose their part in it.
SeriesEdit uncover(std::span<const TimeRange> coverage, TimeRange gone);

// The final and forming candles opened in gone go; the coverage stays. rows: read for gone.
Result<SeriesEdit> clearCandles(SeriesRows rows, TimeRange gone);

// The series before t forgotten: its candles and the coverage below t, so that nothing before
// t is proven any more. rows: read for every open time before t.
Result<SeriesEdit> forgetBefore(SeriesRows rows, int64_t t);

// The final candles an edit takes from a series, as the rows count them.
int64_t finalsLost(const SeriesEdit& e);

// A series written anew from its candles (ascending, open times distinct): the final ones
// packed into blocks, each forming one a row, as keeping them into an empty series makes them.
SeriesEdit wholeSeries(std::span<const StoredCandle> cs);

}  // namespace vantrel
