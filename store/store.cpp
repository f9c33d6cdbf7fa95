// store/store.cpp: coverage, proven pages, and the store as a page source.
#include "store/store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "core/catalogue.h"
#include "store/backend.h"
#include "store/names.h"
#include "store/plan.h"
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

// Whether the store proves that its k candles opened before after, the oldest at oldest, are
// what the exchange answers for the limit candles before after.
bool provesPage(const std::vector<TimeRange>& ranges, std::optional<int64_t> begins, int64_t k,
                int64_t oldest, int64_t after, int64_t limit) {
  if (k >= limit) return covers(ranges, oldest, after);
  // A short page is the exchange's answer only where the store knows the history begins.
  if (!begins) return false;
  const int64_t b = *begins;
  if (k > 0 && oldest < b) return false;
  if (after > b && !covers(ranges, b, after)) return false;
  return after > b || k == 0;
}

// Whether the store proves that its k newest candles up to hi (the newest, which may be forming),
// the oldest at oldest, are what the exchange answers for a newest page of limit candles. A page
// shorter than limit is the whole history, which only a short answer to a request for more
// proved.
bool provesNewest(const std::vector<TimeRange>& ranges, std::optional<int64_t> begins, int64_t k,
                  int64_t oldest, int64_t hi, int64_t limit) {
  if (k >= limit) return covers(ranges, oldest, hi);
  return begins && *begins <= oldest && covers(ranges, *begins, hi);
}

// What an offline run cannot have from the store.
Error notStored(Error e) {
  e.Kind = ErrorKind::NotStored;
  return e;
}

std::string seriesText(std::string_view inst, std::string_view label) {
  return std::string(inst) + " " + std::string(label);
}

}  // namespace

std::string exchangeOrigin(std::string_view baseURL) {
  const size_t scheme = baseURL.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string out(baseURL.substr(0, baseURL.find_first_of("/?#", start)));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

std::string upgradeWaitNote(const std::string& shown) {
  return "store " + shown + " is being upgraded by another worker; waiting for it";
}

Result<std::unique_ptr<CandleStore>> CandleStore::open(const std::string& path, bool offline,
                                                       const UpgradeWait& wait) {
  // A URI may hold a password: the store goes by its masked form from here on.
  Result<std::unique_ptr<StoreBackend>> db = isPostgresStore(path)
                                                 ? openPostgresStore(path, !offline, wait)
                                                 : openSQLiteStore(path, !offline, wait);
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

Result<std::vector<std::string>> CandleStore::origins() {
  std::set<std::string> found;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::vector<SeriesInfo>> all = db_->allSeries();
    if (!all) return all.error();
    for (const SeriesInfo& s : all.value()) {
      if (!s.Origin.empty()) found.insert(s.Origin);
    }
    return {};
  });
  if (!r) return r.error();
  return std::vector<std::string>(found.begin(), found.end());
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

// Whether the series was kept from another origin than the run's (none told: no origin is
// another); an origin once recorded never changes, so it is remembered.
Result<bool> CandleStore::foreign(int64_t series) {
  auto it = origins_.find(series);
  if (it == origins_.end()) {
    Result<std::string> got = db_->origin(series);
    if (!got) return got.error();
    if (got.value().empty()) return false;
    it = origins_.emplace(series, std::move(got).value()).first;
  }
  return !origin_.empty() && it->second != origin_;
}

// Inside write: the series' id when this run may write it (made when missing and add is set),
// adopting a series without an origin; an error for a series of another origin.
Result<std::optional<int64_t>> CandleStore::ownSeries(std::string_view inst, std::string_view bar,
                                                      bool add) {
  Result<std::optional<int64_t>> known = seriesID(inst, bar);
  if (!known) return known.error();
  if (!known.value() && !add) return known;
  Result<int64_t> id = known.value() ? Result<int64_t>(*known.value()) : db_->addSeries(inst, bar);
  if (!id) return id.error();
  Result<bool> other = foreign(id.value());
  if (!other) return other.error();
  if (other.value()) {
    return errorf("store %s keeps %s from %s, not from %s", path_.c_str(),
                  seriesText(inst, bar).c_str(), origins_[id.value()].c_str(), origin_.c_str());
  }
  if (!origin_.empty() && !origins_.contains(id.value())) {
    if (Result<void> r = db_->setOrigin(id.value(), origin_); !r) return r.error();
    origins_.emplace(id.value(), origin_);
  }
  return std::optional<int64_t>(id.value());
}

Result<SeriesMarks> CandleStore::marks(std::string_view inst, std::string_view bar) {
  SeriesMarks out;
  Result<void> r = db_->read([&]() -> Result<void> {
    Result<std::optional<int64_t>> id = seriesID(inst, bar);
    if (!id) return id.error();
    if (!id.value()) return {};
    Result<std::vector<TimeRange>> ranges = db_->coverage(*id.value());
    if (!ranges) return ranges.error();
    Result<std::optional<int64_t>> seen = db_->newestSeen(*id.value());
    if (!seen) return seen.error();
    Result<std::optional<int64_t>> begins = db_->historyBegins(*id.value());
    if (!begins) return begins.error();
    out = SeriesMarks{std::move(ranges).value(), seen.value(), begins.value()};
    return {};
  });
  if (!r) return r.error();
  return out;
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
    Result<bool> other = foreign(series);
    if (!other) return other.error();
    if (other.value()) return {};
    std::vector<StoredCandle> rows;
    if (after != std::numeric_limits<int64_t>::min()) {
      Result<void> got = db_->newestCandles(series, after - 1, limit, true, rows);
      if (!got) return got;
    }
    Result<std::vector<TimeRange>> ranges = db_->coverage(series);
    if (!ranges) return ranges.error();
    const auto k = static_cast<int64_t>(rows.size());
    std::optional<int64_t> begins;
    if (k < limit) {
      Result<std::optional<int64_t>> got = db_->historyBegins(series);
      if (!got) return got.error();
      begins = got.value();
    }
    const int64_t oldest = k > 0 ? rows.back().C.OpenTime : after;
    if (!provesPage(ranges.value(), begins, k, oldest, after, limit)) return {};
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

Result<void> CandleStore::storedSeries(std::string_view inst, std::string_view bar,
                                       std::vector<Candle>& out) {
  return db_->read([&]() -> Result<void> {
    out.clear();  // a read tried again starts over
    Result<std::optional<int64_t>> id = seriesID(inst, bar);
    if (!id) return id.error();
    if (!id.value()) return {};
    return db_->seriesCandles(*id.value(), out);
  });
}

void CandleStore::savePage(std::string_view inst, std::string_view bar, const CandlePage& page,
                           std::optional<int64_t> after, int64_t limit, bool history) {
  if (!writing_) return;
  Result<void> r = db_->write([&] {
    return page.Regular ? writePage(inst, bar, page, after, limit, history)
                        : forgetIrregular(inst, bar, page, after);
  });
  if (!r) writeFailed(r.error());
}

// An irregular page shows the exchange's span otherwise than the store may hold it: the span
// (for the newest page, all after its oldest candle, since a dropped row may be the newest) is
// proven no more, so that an offline run fails there rather than replay something else.
Result<void> CandleStore::forgetIrregular(std::string_view inst, std::string_view bar,
                                          const CandlePage& page, std::optional<int64_t> after) {
  Result<std::optional<int64_t>> id = ownSeries(inst, bar, false);
  if (!id) return id.error();
  if (!id.value()) return {};
  const int64_t series = *id.value();
  const std::vector<Candle>& cs = page.Candles;
  if (after) {
    Result<bool> past = answeredBefore(series, bar, page, *after);
    if (!past) return past.error();
    if (!past.value()) after.reset();
  }
  TimeRange gone{cs.empty() ? std::numeric_limits<int64_t>::min() : cs.front().OpenTime,
                 after ? *after : std::numeric_limits<int64_t>::max()};
  Result<std::vector<TimeRange>> ranges = db_->coverage(series);
  if (!ranges) return ranges.error();
  SeriesEdit e = uncover(ranges.value(), gone);
  if (!after && !cs.empty()) e.push_back(edit::NewestSeen{cs.back().OpenTime});
  return db_->apply(series, e);
}

Result<void> CandleStore::writePage(std::string_view inst, std::string_view bar,
                                    const CandlePage& page, std::optional<int64_t> after,
                                    int64_t limit, bool history) {
  const std::vector<Candle>& cs = page.Candles;
  const bool shortPage = static_cast<int64_t>(page.Rows) < limit;
  if (cs.empty() && !(history && after)) return {};
  if (after && !cs.empty() && cs.back().OpenTime >= *after) return {};  // not what was asked
  Result<std::optional<int64_t>> id = ownSeries(inst, bar, true);
  if (!id) return id.error();
  const int64_t series = *id.value();
  if (after) {
    Result<bool> past = answeredBefore(series, bar, page, *after);
    if (!past) return past.error();
    if (cs.empty()) {
      // Nothing before after: the history begins there at the latest. Before a time to come it
      // proves nothing, as candles may open there yet.
      if (!past.value()) return {};
      return db_->apply(series, {edit::HistoryBegins{*after}});
    }
    if (!past.value()) after.reset();
  }
  const KeptPage kept{cs, page.Forming, after, history && shortPage};
  Result<SeriesRows> rows = db_->seriesRows(series, pageRows(kept));
  if (!rows) return rows.error();
  Result<SeriesEdit> e = keepPage(kept, std::move(rows).value());
  if (!e) return errorf("store %s: %s", path_.c_str(), e.error().Message.c_str());
  return db_->apply(series, e.value());
}

// Inside write: whether everything before after that the page does not hold is the exchange's
// past, so that the page proves its span up to after. The exchange's present is what it answered,
// not a clock: the page reaches the cursor on the bar's spacing, or a candle opened at or after
// the cursor was answered (kept, or the newest seen). A forming candle is the present itself.
Result<bool> CandleStore::answeredBefore(int64_t series, std::string_view bar,
                                         const CandlePage& page, int64_t after) {
  if (page.Forming) return false;
  const int64_t step = intervalByBarCode(bar).Millis;
  if (!page.Candles.empty() && step > 0 &&
      saturatingAdd(page.Candles.back().OpenTime, step) >= after) {
    return true;
  }
  Result<std::optional<int64_t>> seen = db_->newestSeen(series);
  if (!seen) return seen.error();
  if (seen.value() && *seen.value() >= after) return true;
  std::vector<StoredCandle> newest;
  Result<void> got =
      db_->newestCandles(series, std::numeric_limits<int64_t>::max(), 1, false, newest);
  if (!got) return got.error();
  return !newest.empty() && newest.front().C.OpenTime >= after;
}

// Offline pages replay only what the store proves: the newest page wholly inside a covered
// range (its newest candle may be forming) and, when short, down to a proven beginning; an older
// one as a run with the store would take it from the store. newest: hi is the page's newest
// candle rather than the cursor it was asked with.
Result<void> StoredPages::checkProven(const SeriesName& s, const SeriesMarks& marks,
                                      std::span<const Candle> cs, int64_t hi, int64_t limit,
                                      bool newest) const {
  const auto k = static_cast<int64_t>(cs.size());
  const int64_t oldest = k > 0 ? cs.front().OpenTime : hi;
  if (newest ? provesNewest(marks.Coverage, marks.HistoryBegins, k, oldest, hi, limit)
             : provesPage(marks.Coverage, marks.HistoryBegins, k, oldest, hi, limit)) {
    return {};
  }
  return notStored(errorf(
      "store %s does not hold %s whole before open time %lld (a page there "
      "was not kept or never fetched)",
      store_.path().c_str(), seriesText(s.InstID, s.Label).c_str(), static_cast<long long>(hi)));
}

Error StoredPages::noCandles(const SeriesName& s) const {
  return notStored(errorf("store %s has no candles of %s", store_.path().c_str(),
                          seriesText(s.InstID, s.Label).c_str()));
}

// The newest page ends at the last online run's "now", as that run's did, even when the store
// holds newer candles (the exchange's clock went back since).
Result<CandlePage> StoredPages::newestPage(const SeriesName& s, int64_t limit, SeriesMarks& marks) {
  Result<SeriesMarks> got = store_.marks(s.InstID, s.Bar);
  if (!got) return got.error();
  marks = std::move(got).value();
  const std::optional<int64_t> seen = marks.NewestSeen;
  Result<CandlePage> newest = store_.storedPage(
      s.InstID, s.Bar, seen ? std::optional<int64_t>(saturatingAdd(*seen, 1)) : std::nullopt,
      limit);
  if (!newest) return newest.error();
  const std::vector<Candle>& cs = newest.value().Candles;
  if (cs.empty()) return noCandles(s);
  if (seen && cs.back().OpenTime != *seen) {
    return notStored(
        errorf("store %s does not hold the newest candle of %s the last online run "
               "saw (open time %lld)",
               store_.path().c_str(), seriesText(s.InstID, s.Label).c_str(),
               static_cast<long long>(*seen)));
  }
  if (Result<void> r = checkProven(s, marks, cs, cs.back().OpenTime, limit, true); !r) {
    return r.error();
  }
  return newest;
}

Result<CandlePage> StoredPages::recentPage(const SeriesName& s, int64_t limit) {
  SeriesMarks marks;
  return newestPage(s, limit, marks);
}

namespace {

// About the candles a series' coverage spans, as room to read it into: a series given over to a
// walk leaves none behind, and growing into fresh room would copy it again. At most eight years
// of 1m candles; a longer series grows as it is read.
size_t coveredCandles(const SeriesMarks& marks, std::string_view bar) {
  constexpr int64_t most = int64_t{1} << 22;
  const int64_t step = intervalByBarCode(bar).Millis;
  if (step <= 0) return 0;
  int64_t n = 0;
  for (const TimeRange& r : marks.Coverage) {
    n = saturatingAdd(n, saturatingSub(r.Hi, r.Lo) / step + 1);
  }
  return static_cast<size_t>(std::clamp<int64_t>(n, 0, most));
}

}  // namespace

Result<SourcedPage> StoredPages::historyPage(const SeriesName& s, std::optional<int64_t> after,
                                             int64_t limit) {
  Result<WalkPage> got = servePage(s, after, limit, false);
  if (!got) return got.error();
  return std::move(got.value().Got);
}

Result<WalkPage> StoredPages::walkPage(const SeriesName& s, std::optional<int64_t> after,
                                       int64_t limit) {
  return servePage(s, after, limit, true);
}

// A walk starts with the newest page: the whole series is read then, once, and the walk's older
// pages are cut from it rather than read a page at a time; lent, they are not even copied.
Result<WalkPage> StoredPages::servePage(const SeriesName& s, std::optional<int64_t> after,
                                        int64_t limit, bool lend) {
  if (!after) {
    cached_.reset();
    SeriesMarks marks;
    Result<CandlePage> newest = newestPage(s, limit, marks);
    if (!newest) return newest.error();
    const std::optional<int64_t> seen = marks.NewestSeen;
    series_.reserve(coveredCandles(marks, s.Bar));
    if (Result<void> r = store_.storedSeries(s.InstID, s.Bar, series_); !r) return r.error();
    cached_.emplace(Cached{std::string(s.InstID), std::string(s.Bar), limit,
                           std::numeric_limits<int64_t>::max(), std::move(marks)});
    WalkPage got{{std::move(newest).value(), false}, {}};
    // Lent too when the series read holds it as it was read, so that every page of the walk
    // lies in one series.
    const std::span<const Candle> same =
        cut(seen ? saturatingAdd(*seen, 1) : std::numeric_limits<int64_t>::max(), limit);
    std::vector<Candle>& read = got.Got.Page.Candles;
    static_assert(sizeof(Candle) == sizeof(int64_t) + 5 * sizeof(double), "compared bytewise");
    if (lend && !same.empty() && same.size() == read.size() &&
        std::memcmp(same.data(), read.data(), same.size_bytes()) == 0) {
      got.Lent = same;
      read.clear();
    }
    return got;
  }
  // A walk's cursor only moves back: a cursor that does not is another walk's.
  if (cached_ && cached_->InstID == s.InstID && cached_->Bar == s.Bar && cached_->Limit == limit &&
      *after < cached_->LastAfter) {
    cached_->LastAfter = *after;
    const std::span<const Candle> page = cut(*after, limit);
    if (Result<void> r = checkProven(s, cached_->Marks, page, *after, limit, false); !r) {
      return r.error();
    }
    WalkPage got;
    got.Got.Page.Rows = page.size();
    if (lend) {
      got.Lent = page;
    } else {
      got.Got.Page.Candles.assign(page.begin(), page.end());
    }
    return got;
  }
  Result<SeriesMarks> marks = store_.marks(s.InstID, s.Bar);
  if (!marks) return marks.error();
  // A cursor beyond the last online run's "now" (a window's end to come) got that run the
  // exchange's newest page.
  if (const std::optional<int64_t> seen = marks.value().NewestSeen; seen && *after > *seen) {
    Result<CandlePage> newest = newestPage(s, limit, marks.value());
    if (!newest) return newest.error();
    return WalkPage{{std::move(newest).value(), false}, {}};
  }
  Result<CandlePage> page = store_.storedPage(s.InstID, s.Bar, after, limit);
  if (!page) return page.error();
  // Nothing before a cursor (a window's end, say) from a series never kept is that series'
  // absence, named as for the newest page.
  if (page.value().Rows == 0) {
    Result<CandlePage> any = store_.storedPage(s.InstID, s.Bar, std::nullopt, 1);
    if (!any) return any.error();
    if (any.value().Candles.empty()) return noCandles(s);
  }
  if (Result<void> r = checkProven(s, marks.value(), page.value().Candles, *after, limit, false);
      !r) {
    return r.error();
  }
  return WalkPage{{std::move(page).value(), false}, {}};
}

// The `limit` newest candles of the series read, opened before `before`.
std::span<const Candle> StoredPages::cut(int64_t before, int64_t limit) const {
  const auto end = std::lower_bound(series_.begin(), series_.end(), before,
                                    [](const Candle& c, int64_t t) { return c.OpenTime < t; });
  return {end - std::min<int64_t>(end - series_.begin(), limit), end};
}

bool StoredPages::handOver(std::span<const Candle> kept, std::vector<Candle>& out) {
  const std::less<const Candle*> below;
  const Candle* begin = series_.data();
  const Candle* end = begin + series_.size();
  if (!cached_ || kept.empty() || below(kept.data(), begin) ||
      below(end, kept.data() + kept.size())) {
    return false;
  }
  const auto from = kept.data() - begin;
  series_.resize(static_cast<size_t>(from) + kept.size());
  series_.erase(series_.begin(), series_.begin() + from);
  out = std::exchange(series_, {});
  cached_.reset();
  return true;
}

}  // namespace vantrel
