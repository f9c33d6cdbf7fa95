// store/store.cpp: coverage, proven pages, and the store as a page source.
#include "store/store.h"

#include <algorithm>
#include <limits>

#include "store/backend.h"
#include "store/names.h"
#include "store/postgres.h"

namespace vantrel {

namespace {

// The page a walk would take: candles ascending, all rows counted.
CandlePage pageOf(std::vector<StoredCandle>& newestFirst) {
  CandlePage page;
  page.Rows = newestFirst.size();
  page.Candles.reserve(newestFirst.size());
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    page.Candles.push_back(it->C);
  }
  if (!newestFirst.empty() && newestFirst.front().Forming) {
    page.Forming = newestFirst.front().C.OpenTime;
  }
  return page;
}

bool covers(const std::vector<TimeRange>& ranges, int64_t lo, int64_t hi) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const TimeRange& r) { return r.Lo <= lo && hi <= r.Hi; });
}

}  // namespace

std::vector<StoreFile> storeFiles(const std::string& store) {
  if (isPostgresStore(store)) return {};
  Result<std::string> file = sqliteStoreFile(store, store);
  if (!file) return {};
  // A plain name is shown as given; a URI's file as decoded.
  const std::string& main = file.value() == store ? store : file.value();
  return {{"-store", main},
          {"-store's -wal file", file.value() + "-wal"},
          {"-store's -shm file", file.value() + "-shm"},
          {"-store's -journal file", file.value() + "-journal"}};
}

Result<std::unique_ptr<CandleStore>> CandleStore::open(const std::string& path, bool offline) {
  // A URI may hold a password: the store goes by its masked form from here on.
  Result<std::unique_ptr<StoreBackend>> db =
      isPostgresStore(path) ? openPostgresStore(path, !offline) : openSQLiteStore(path, !offline);
  if (!db) return db.error();
  return std::make_unique<CandleStore>(std::move(db).value(), maskedStoreName(path));
}

CandleStore::CandleStore(std::unique_ptr<StoreBackend> backend, std::string path)
    : db_(std::move(backend)), path_(std::move(path)) {}

CandleStore::~CandleStore() = default;

void CandleStore::writeFailed(const Error& e) {
  if (!writing_) return;
  writing_ = false;
  if (onWriteFailure_) onWriteFailure_(e);
}

Result<std::optional<std::vector<Instrument>>> CandleStore::listing() {
  std::optional<std::vector<Instrument>> out;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::optional<std::vector<Instrument>>> got = db_->listing();
    if (!got) return got.error();
    out = std::move(got).value();
    return {};
  });
  if (!r) return r.error();
  return out;
}

void CandleStore::saveListing(const std::vector<Instrument>& insts) {
  if (!writing_) return;
  Result<void> r = db_->write([&] { return db_->replaceListing(insts); });
  if (!r) writeFailed(r.error());
}

Result<std::optional<int64_t>> CandleStore::seriesID(std::string_view inst, std::string_view bar) {
  const auto key = std::make_pair(std::string(inst), std::string(bar));
  if (const auto it = ids_.find(key); it != ids_.end()) return std::optional<int64_t>(it->second);
  Result<std::optional<int64_t>> id = db_->findSeries(inst, bar);
  if (id && id.value()) ids_.emplace(key, *id.value());
  return id;
}

std::optional<CandlePage> CandleStore::provenPage(std::string_view inst, std::string_view bar,
                                                  int64_t after, int64_t limit) {
  std::optional<CandlePage> out;
  // One snapshot: a page another worker keeps meanwhile is seen whole or not at all.
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::optional<int64_t>> id = seriesID(inst, bar);
    if (!id) return id.error();
    if (!id.value()) return {};
    const int64_t series = *id.value();
    std::vector<StoredCandle> rows;
    if (after != std::numeric_limits<int64_t>::min()) {
      Result<void> got = db_->newestCandles(series, after - 1, limit, true, rows);
      if (!got) return got;
    }
    Result<std::vector<TimeRange>> ranges = db_->coverage(series);
    if (!ranges) return ranges.error();
    const auto k = static_cast<int64_t>(rows.size());
    if (k == limit) {
      if (!covers(ranges.value(), rows.back().C.OpenTime, after)) return {};
    } else {
      // A short page is the exchange's answer only where the store knows the history begins.
      Result<std::optional<int64_t>> begins = db_->historyBegins(series);
      if (!begins) return begins.error();
      if (!begins.value()) return {};
      const int64_t b = *begins.value();
      if (k > 0 && rows.back().C.OpenTime < b) return {};
      if (after > b && !covers(ranges.value(), b, after)) return {};
      if (after <= b && k > 0) return {};
    }
    out = pageOf(rows);
    out->Forming.reset();
    return {};
  });
  if (!r) return std::nullopt;
  return out;
}

Result<CandlePage> CandleStore::storedPage(std::string_view inst, std::string_view bar,
                                           std::optional<int64_t> after, int64_t limit) {
  CandlePage page;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::optional<int64_t>> id = seriesID(inst, bar);
    if (!id) return id.error();
    if (!id.value()) return {};
    std::vector<StoredCandle> rows;
    if (after && *after == std::numeric_limits<int64_t>::min()) return {};
    const int64_t last = after ? *after - 1 : std::numeric_limits<int64_t>::max();
    Result<void> got = db_->newestCandles(*id.value(), last, limit, false, rows);
    if (!got) return got;
    page = pageOf(rows);
    return {};
  });
  if (!r) return r.error();
  return page;
}

void CandleStore::savePage(std::string_view inst, std::string_view bar, const CandlePage& page,
                           std::optional<int64_t> after, int64_t limit, bool history) {
  if (!writing_ || !page.Regular) return;
  Result<void> r = db_->write([&] { return writePage(inst, bar, page, after, limit, history); });
  if (!r) writeFailed(r.error());
}

Result<void> CandleStore::writePage(std::string_view inst, std::string_view bar,
                                    const CandlePage& page, std::optional<int64_t> after,
                                    int64_t limit, bool history) {
  const std::vector<Candle>& cs = page.Candles;
  const bool shortPage = static_cast<int64_t>(page.Rows) < limit;
  if (cs.empty() && !(history && after)) return {};
  if (after && !cs.empty() && cs.back().OpenTime >= *after) return {};  // not what was asked
  Result<std::optional<int64_t>> known = seriesID(inst, bar);
  if (!known) return known.error();
  Result<int64_t> id = known.value() ? Result<int64_t>(*known.value()) : db_->addSeries(inst, bar);
  if (!id) return id.error();
  const int64_t series = id.value();
  if (cs.empty()) {
    // Nothing before after: the history begins there at the latest.
    return db_->setHistoryBegins(series, *after);
  }

  // The range the page speaks for: up to the cursor asked with, or for the newest page up to
  // its newest final candle.
  TimeRange span{cs.front().OpenTime, 0};
  if (after) {
    span.Hi = *after;
  } else if (page.Forming) {
    span.Hi = *page.Forming;
  } else {
    span.Hi = saturatingAdd(cs.back().OpenTime, 1);
  }
  std::vector<StoredCandle> rows;
  rows.reserve(cs.size());
  for (const Candle& c : cs) rows.push_back({c, page.Forming && c.OpenTime == *page.Forming});
  if (span.Lo < span.Hi) {
    if (Result<void> r = db_->deleteCandles(series, span); !r) return r;
  }
  if (Result<void> r = db_->putCandles(series, rows); !r) return r;
  // A forming candle older than this page's newest has closed since it was seen.
  if (Result<void> r = db_->deleteFormingBefore(series, page.Forming ? *page.Forming : span.Hi);
      !r) {
    return r;
  }
  if (span.Lo < span.Hi) {
    Result<std::vector<TimeRange>> ranges = db_->coverage(series);
    if (!ranges) return ranges.error();
    TimeRange merged = span;
    for (const TimeRange& r : ranges.value()) {
      if (r.Hi < merged.Lo || r.Lo > merged.Hi) continue;  // neither overlapping nor touching
      merged.Lo = std::min(merged.Lo, r.Lo);
      merged.Hi = std::max(merged.Hi, r.Hi);
      if (Result<void> d = db_->deleteCoverage(series, r.Lo); !d) return d;
    }
    if (Result<void> r = db_->putCoverage(series, merged); !r) return r;
  }
  if (history && shortPage) return db_->setHistoryBegins(series, span.Lo);
  return {};
}

Result<CandlePage> StoredPages::newestPage(const SeriesName& s, int64_t limit) {
  Result<CandlePage> newest = store_.storedPage(s.InstID, s.Bar, std::nullopt, limit);
  if (!newest) return newest.error();
  if (newest.value().Candles.empty()) {
    return errorf("store %s has no candles of %.*s %.*s", store_.path().c_str(),
                  static_cast<int>(s.InstID.size()), s.InstID.data(),
                  static_cast<int>(s.Label.size()), s.Label.data());
  }
  return newest;
}

Result<CandlePage> StoredPages::recentPage(const SeriesName& s, int64_t limit) {
  return newestPage(s, limit);
}

// A walk starts with the newest page: the whole series is read then, once, and the walk's older
// pages are cut from it rather than read a page at a time.
Result<SourcedPage> StoredPages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                             int64_t limit) {
  if (!after) {
    cached_.reset();
    Result<CandlePage> newest = newestPage(s, limit);
    if (!newest) return newest.error();
    Result<CandlePage> whole =
        store_.storedPage(s.InstID, s.Bar, std::nullopt, std::numeric_limits<int64_t>::max());
    if (!whole) return whole.error();
    cached_.emplace(Cached{std::string(s.InstID), std::string(s.Bar), limit,
                           std::numeric_limits<int64_t>::max(), std::move(whole.value().Candles)});
    return SourcedPage{std::move(newest).value(), false};
  }
  // A walk's cursor only moves back: a cursor that does not is another walk's.
  if (cached_ && cached_->InstID == s.InstID && cached_->Bar == s.Bar && cached_->Limit == limit &&
      *after < cached_->LastAfter) {
    cached_->LastAfter = *after;
    const std::vector<Candle>& all = cached_->Candles;
    const auto end = std::lower_bound(all.begin(), all.end(), *after,
                                      [](const Candle& c, int64_t t) { return c.OpenTime < t; });
    CandlePage page;
    page.Candles.assign(end - std::min<int64_t>(end - all.begin(), limit), end);
    page.Rows = page.Candles.size();
    return SourcedPage{std::move(page), false};
  }
  Result<CandlePage> page = store_.storedPage(s.InstID, s.Bar, after, limit);
  if (!page) return page.error();
  // Nothing before a cursor (a window's end, say) from a series never kept is that series'
  // absence, named as for the newest page.
  if (page.value().Rows == 0) {
    if (Result<CandlePage> newest = newestPage(s, 1); !newest) return newest.error();
  }
  return SourcedPage{std::move(page).value(), false};
}

}  // namespace vantrel
