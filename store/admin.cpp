// store/admin.cpp: the store's tools over the engine interface: listing, reading, pruning and
// copying, each in one transaction, so that nothing is seen or left half done.
#include "store/admin.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>

#include "store/admin_funding.h"
#include "store/backend.h"
#include "store/names.h"
#include "store/plan.h"
#include "store/postgres.h"
#include "store/store.h"

namespace vantrel {

Result<std::unique_ptr<AdminStore>> AdminStore::open(const std::string& where, bool create,
                                                     bool writes) {
  // As a run opens its store, so that a bad one reads the same.
  const bool server = isPostgresStore(where);
  // Only this masked form goes into messages and into the AdminStore; the name as given is used
  // just to find and open the store.
  const std::string shown = maskedStoreName(where);
  // The check is for SQLite files only; whether a server's store is there is left to
  // openPostgresStore.
  if (!server && !create) {
    // Only a store that is there is read or changed, none made on the way; said as a run says it.
    Result<std::string> file = sqliteStoreFile(where, shown);
    if (!file) return file.error();
    std::error_code ec;
    // The overload with an error code returns false instead of throwing, so a path that cannot be
    // examined is also reported as not existing.
    if (!std::filesystem::exists(file.value(), ec)) {
      return errorf("store %s does not exist", shown.c_str());
    }
  }
  // A tool that writes asks SQLite for the same access as one that creates. That makes no new
  // store by mistake, because without create the check above has already refused a missing file.
  Result<std::unique_ptr<StoreBackend>> db =
      server ? openPostgresStore(where, create) : openSQLiteStore(where, create || writes);
  if (!db) return db.error();
  return std::make_unique<AdminStore>(std::move(db).value(), shown);
}

AdminStore::AdminStore(std::unique_ptr<StoreBackend> db, std::string name)
    : db_(std::move(db)), name_(std::move(name)) {}
// Defined here, where StoreBackend is a complete type, as the unique_ptr needs in order to delete
// it.
AdminStore::~AdminStore() = default;

namespace {

// What ranges (ordered, none overlapping) leave uncovered of span.
std::vector<TimeRange> uncovered(const std::vector<TimeRange>& ranges, TimeRange span) {
  std::vector<TimeRange> out;
  // The first time not yet accounted for; ranges include Lo and exclude Hi. For span 0 to 10 and
  // ranges 2 to 4 and 6 to 12, the gaps are 0 to 2 and 4 to 6, and at ends on 12, so no tail is
  // added.
  int64_t at = span.Lo;
  for (const TimeRange& r : ranges) {
    if (r.Hi <= at) continue;
    if (r.Lo >= span.Hi) break;
    if (r.Lo > at) out.push_back({at, r.Lo});
    // The maximum keeps at from ever moving back.
    at = std::max(at, r.Hi);
  }
  if (at < span.Hi) out.push_back({at, span.Hi});
  return out;
}

// The series' summary but for its row, read inside a transaction.
Result<void> summarize(StoreBackend& db, SeriesSummary& s) {
  const int64_t id = s.Info.ID;
  Result<FinalExtent> finals = db.finalExtent(id);
  if (!finals) return finals.error();
  s.Finals = finals.value();
  Result<std::vector<TimeRange>> ranges = db.coverage(id);
  if (!ranges) return ranges.error();
  s.Coverage = std::move(ranges).value();
  if (s.Finals.Count > 0) {
    // Holes are sought only between the first and last final candle. Adding 1 brings the last one
    // into the half-open span, and saturating keeps the largest time from overflowing.
    s.Holes = uncovered(s.Coverage, {s.Finals.First, saturatingAdd(s.Finals.Last, 1)});
  }
  Result<std::vector<PackedRow>> forming = db.packedRows(id, true);
  if (!forming) return forming.error();
  if (!forming.value().empty()) s.Forming = forming.value().back().Lo;
  return {};
}

bool wanted(const PruneSpec& spec, const SeriesInfo& s) {
  // A filter that is not set matches every series; those that are set must both match.
  return (!spec.InstID || *spec.InstID == s.InstID) && (!spec.Bar || *spec.Bar == s.Bar);
}

// Prunes one series before t; returns the final candles it lost and whether it went whole.
Result<std::pair<int64_t, bool>> pruneBefore(StoreBackend& db, const SeriesInfo& s, int64_t t,
                                             const std::string& name) {
  // The count and the forming rows are read before the edit, because the decision at the end
  // compares them with what the edit removes.
  Result<FinalExtent> before = db.finalExtent(s.ID);
  if (!before) return before.error();
  Result<std::vector<PackedRow>> forming = db.packedRows(s.ID, true);
  if (!forming) return forming.error();
  // TimeSpan includes both ends, so the last time asked for is t - 1. For the smallest t that
  // subtraction would overflow, and the empty span 0 to -1 stands in: nothing lies before it.
  Result<SeriesRows> rows =
      db.seriesRows(s.ID, t == INT64_MIN ? TimeSpan{0, -1} : TimeSpan{INT64_MIN, t - 1});
  if (!rows) return rows.error();
  // Only plans the change; nothing is written until apply below.
  Result<SeriesEdit> e = forgetBefore(std::move(rows).value(), t);
  if (!e) return errorf("store %s: %s", name.c_str(), e.error().Message.c_str());
  // The beginning was proven by pages reaching back to it; those candles are gone now.
  if (s.HistoryBegins && *s.HistoryBegins < t) e.value().push_back(edit::HistoryBeginsDropped{});
  if (Result<void> r = db.apply(s.ID, e.value()); !r) return r.error();
  const int64_t lost = finalsLost(e.value());
  const bool formingLeft = std::any_of(forming.value().begin(), forming.value().end(),
                                       [&](const PackedRow& r) { return r.Lo >= t; });
  // The series stays while a final candle or a forming row from t on remains. With 100 finals, all
  // lost and no such row, it is deleted; with one such row it is kept with no finals.
  if (before.value().Count - lost > 0 || formingLeft) return std::pair{lost, false};
  if (Result<void> r = db.deleteSeries(s.ID); !r) return r.error();
  return std::pair{lost, true};
}

// Copies one series of from, inside from's read and to's write transaction.
Result<int64_t> copySeries(StoreBackend& from, StoreBackend& to, const SeriesInfo& s) {
  // The target gives the series an id of its own. From here on s.ID is valid only for from and id
  // only for to.
  Result<int64_t> id = to.addSeries(s.InstID, s.Bar);
  if (!id) return id.error();
  if (!s.Origin.empty()) {
    if (Result<void> r = to.setOrigin(id.value(), s.Origin); !r) return r.error();
  }
  // The whole series is held in memory while it is copied.
  std::vector<StoredCandle> all;  // newest first
  if (Result<void> r = from.newestCandles(s.ID, INT64_MAX, INT64_MAX, false, all); !r) {
    return r.error();
  }
  // Put in ascending time before wholeSeries turns the candles into rows.
  std::reverse(all.begin(), all.end());
  Result<std::vector<TimeRange>> ranges = from.coverage(s.ID);
  if (!ranges) return ranges.error();
  SeriesEdit e;
  if (s.HistoryBegins) e.push_back(edit::HistoryBegins{*s.HistoryBegins});
  // Where offline runs start: without it the copy would replay from its newest stored candle.
  if (s.NewestSeen) e.push_back(edit::NewestSeen{*s.NewestSeen});
  // Rows are built anew from the candles, not taken over as the source had packed them.
  for (RowEdit& c : wholeSeries(all)) e.push_back(std::move(c));
  // Coverage is carried over as recorded, not worked out from the candles.
  for (const TimeRange& r : ranges.value()) e.push_back(edit::CoverageNew{r});
  if (Result<void> r = to.apply(id.value(), e); !r) return r.error();
  return static_cast<int64_t>(all.size());
}

// Nothing when to holds neither a series nor a listing.
Result<void> refuseUnlessEmpty(StoreBackend& to, const std::string& name) {
  // Series, listing and funding are checked in turn, and the first one found is named in the
  // error.
  Result<std::vector<SeriesInfo>> series = to.allSeries();
  if (!series) return series.error();
  if (!series.value().empty()) {
    return errorf("store %s already holds %zu series: copy writes only into an empty store",
                  name.c_str(), series.value().size());
  }
  Result<std::optional<std::vector<Instrument>>> listing = to.listing();
  if (!listing) return listing.error();
  if (listing.value()) {
    return errorf(
        "store %s already holds an instrument listing: copy writes only into an empty "
        "store",
        name.c_str());
  }
  Result<std::vector<std::string>> funding = to.fundingInstruments();
  if (!funding) return funding.error();
  if (!funding.value().empty()) {
    return errorf(
        "store %s already holds funding of %zu instruments: copy writes only into an "
        "empty store",
        name.c_str(), funding.value().size());
  }
  return {};
}

}  // namespace

Result<std::vector<SeriesSummary>> AdminStore::list() {
  std::vector<SeriesSummary> out;
  // One read transaction spans all series, so the summaries belong to the same state of the store.
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::vector<SeriesInfo>> all = db_->allSeries();
    if (!all) return all.error();
    for (SeriesInfo& info : all.value()) {
      SeriesSummary& s = out.emplace_back();
      // Info must be in place before summarize, which takes the series' id from it. The reference
      // s holds only until the next emplace_back.
      s.Info = std::move(info);
      if (Result<void> got = summarize(*db_, s); !got) return got;
    }
    return {};
  });
  if (!r) return r.error();
  return out;
}

Result<std::vector<Candle>> AdminStore::finalCandles(std::string_view inst, std::string_view bar,
                                                     TimeRange range) {
  std::vector<Candle> out;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::optional<int64_t>> id = db_->findSeries(inst, bar);
    if (!id) return id.error();
    // An unknown series is an error and not an empty list, so a mistyped name does not pass for a
    // range without candles.
    if (!id.value()) {
      // The views need not end in a zero byte, so their lengths are passed along with them.
      return errorf("store %s has no candles of %.*s %.*s", name_.c_str(),
                    static_cast<int>(inst.size()), inst.data(), static_cast<int>(bar.size()),
                    bar.data());
    }
    return db_->finalCandles(*id.value(), range, out);
  });
  if (!r) return r.error();
  return out;
}

Result<PruneReport> AdminStore::prune(const PruneSpec& spec) {
  PruneReport report;
  Result<void> r = db_->write([&]() -> Result<void> {
    Result<std::vector<SeriesInfo>> all = db_->allSeries();
    if (!all) return all.error();
    for (const SeriesInfo& s : all.value()) {
      if (!wanted(spec, s)) continue;
      // The starting value is only a placeholder: each branch below sets done, either to a result
      // or to an error.
      Result<std::pair<int64_t, bool>> done = std::pair<int64_t, bool>{0, true};
      if (spec.Before) {
        done = pruneBefore(*db_, s, *spec.Before, name_);
      } else if (Result<FinalExtent> e = db_->finalExtent(s.ID); !e) {
        done = e.error();
      } else if (Result<void> d = db_->deleteSeries(s.ID); !d) {
        done = d.error();
      } else {
        // Without a time limit the whole series goes. Its final candles were counted before the
        // deletion, since afterwards there would be nothing to count.
        done = std::pair{e.value().Count, true};
      }
      // Returning the error out of the callback fails the whole write, and the figures gathered so
      // far are dropped with it.
      if (!done) return done.error();
      const auto [lost, gone] = done.value();
      report.Candles += lost;
      report.SeriesGone += gone ? 1 : 0;
      // Counts the series that were changed, including those that went whole. One that held no
      // final candles and is deleted adds 1 here and 0 to Candles.
      report.Series += lost > 0 || gone ? 1 : 0;
    }
    // Funding is pruned inside the same transaction and adds to the same report.
    return pruneFunding(*db_, spec, report);
  });
  if (!r) return r.error();
  return report;
}

Result<CopyReport> AdminStore::copyTo(AdminStore& to) {
  CopyReport report;
  StoreBackend& dst = *to.db_;
  // One snapshot of the source into one transaction of the target: a failed copy leaves nothing.
  Result<void> r = db_->read([&]() -> Result<void> {
    return dst.write([&]() -> Result<void> {
      // Checked inside the write transaction that also does the copying, so the check and the
      // writes belong together.
      if (Result<void> empty = refuseUnlessEmpty(dst, to.name_); !empty) return empty;
      Result<std::optional<std::vector<Instrument>>> listing = db_->listing();
      if (!listing) return listing.error();
      // A source without a listing leaves the target without one, and report.Listing keeps its
      // default.
      if (listing.value()) {
        if (Result<void> l = dst.replaceListing(*listing.value()); !l) return l;
        report.Listing = true;
      }
      Result<std::vector<SeriesInfo>> all = db_->allSeries();
      if (!all) return all.error();
      for (const SeriesInfo& s : all.value()) {
        Result<int64_t> n = copySeries(*db_, dst, s);
        if (!n) return n.error();
        report.Candles += n.value();
        ++report.Series;
      }
      return copyFunding(*db_, dst, report);
    });
  });
  if (!r) return r.error();
  return report;
}

Result<std::string> AdminStore::vacuum() {
  // Called outside read and write, because neither SQLite nor PostgreSQL runs VACUUM within a
  // transaction.
  if (Result<void> r = db_->vacuum(); !r) return r.error();
  return db_->vacuumNote();
}

}  // namespace vantrel
