// store/postgres.cpp: the PostgreSQL engine on libpq's C API. Every statement is prepared with
// bound parameters; candles travel as binary arrays, so doubles arrive bit for bit.
#include "store/postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <functional>
#include <initializer_list>
#include <utility>
#include <variant>

#include "store/blocks.h"
#include "store/engine_sql.h"
#include "store/names.h"
#include "store/postgres_schema.h"
#include "store/postgres_session.h"
#include "store/postgres_wire.h"

namespace vantrel::pg {

namespace {

// These type numbers are fixed for PostgreSQL's built-in types and the same on every server, so
// they can be constants rather than looked up after connecting.
constexpr Oid float8Oid = 701, float8ArrayOid = 1022;

template <class Get>
std::string float8Array(size_t n, Get get) {
  return binaryArray(float8Oid, n, [&](size_t i, std::string& b) {
    putBE32(b, 8);
    putBE64(b, std::bit_cast<uint64_t>(get(i)));
  });
}

// A statement to prepare under Name. Types[0] is the type of $1, Types[1] that of $2 and so on, so
// the list has to follow the numbering in SQL, as do the Params the backend fills for it.
struct Statement {
  const char* Name;
  const char* SQL;
  std::vector<Oid> Types;
};

// The backend refers to these by name, so a renamed entry or a reordered parameter must change
// there too. In blocks_newest, before is what the blocks newer than a row hold, less the newest
// block. Blocks of 100, 200, 300 and 400 candles, newest first, give -100, 0, 200 and 500; with $3
// = 250 the first three come back, and the 200 and 300 alone cover the limit even if the newest
// block lies mostly past $2.
const Statement statements[] = {
    {"series_add",
     "INSERT INTO series (inst_id, bar) VALUES ($1, $2) ON CONFLICT (inst_id, bar) DO NOTHING "
     "RETURNING id",
     {textOid, textOid}},
    {"series_find", "SELECT id FROM series WHERE inst_id = $1 AND bar = $2", {textOid, textOid}},
    {"series_take",
     "SELECT id FROM series WHERE inst_id = $1 AND bar = $2 FOR UPDATE",
     {textOid, textOid}},
    {"write_lock", "SELECT pg_advisory_xact_lock($1)", {int8Oid}},
    {"seen_get", "SELECT newest_seen FROM series WHERE id = $1", {int8Oid}},
    {"seen_set", "UPDATE series SET newest_seen = $2 WHERE id = $1", {int8Oid, int8Oid}},
    {"begins_get", "SELECT history_begins FROM series WHERE id = $1", {int8Oid}},
    {"begins_set", "UPDATE series SET history_begins = $2 WHERE id = $1", {int8Oid, int8Oid}},
    {"series_all",
     "SELECT id, inst_id, bar, history_begins, origin, newest_seen FROM series ORDER BY inst_id "
     "COLLATE \"C\", "
     "bar COLLATE \"C\"",
     {}},
    {"origin_get", "SELECT origin FROM series WHERE id = $1", {int8Oid}},
    {"origin_set", "UPDATE series SET origin = $2 WHERE id = $1", {int8Oid, textOid}},
    // The newest blocks opened at or before $2 until they hold $3 candles, not counting the
    // first, which may reach past $2.
    {"blocks_newest",
     "SELECT data FROM (SELECT data, lo, (sum(n) OVER w)::bigint - n - first_value(n) OVER w AS "
     "before "
     "FROM "
     "blocks WHERE series = $1 AND lo <= $2 WINDOW w AS (ORDER BY lo DESC)) b WHERE before < $3 "
     "ORDER BY lo DESC",
     {int8Oid, int8Oid, int8Oid}},
    {"blocks_all", "SELECT data FROM blocks WHERE series = $1 ORDER BY lo", {int8Oid}},
    // Blocks never overlap: of those opening at or before $2 only the last can reach it.
    {"blocks_overlapping",
     "SELECT lo, hi, n, data FROM blocks WHERE series = $1 AND lo <= $3 AND hi >= $2 AND lo >= "
     "coalesce((SELECT max(lo) FROM blocks WHERE series = $1 AND lo <= $2), $2) ORDER BY lo",
     {int8Oid, int8Oid, int8Oid}},
    {"blocks_delete",
     "DELETE FROM blocks WHERE series = $1 AND lo = ANY($2)",
     {int8Oid, int8ArrayOid}},
    {"blocks_put",
     "INSERT INTO blocks (series, lo, hi, n, data) SELECT $1, l, h, c, d FROM unnest($2, $3, $4, "
     "$5) AS u(l, h, c, d)",
     {int8Oid, int8ArrayOid, int8ArrayOid, int8ArrayOid, byteaArrayOid}},
    {"forming_newest",
     "SELECT data FROM forming WHERE series = $1 AND open_time <= $2 ORDER BY open_time DESC",
     {int8Oid, int8Oid}},
    {"forming_delete",
     "DELETE FROM forming WHERE series = $1 AND open_time BETWEEN $2 AND $3",
     {int8Oid, int8Oid, int8Oid}},
    {"forming_drop",
     "DELETE FROM forming WHERE series = $1 AND open_time = ANY($2)",
     {int8Oid, int8ArrayOid}},
    {"forming_put",
     "INSERT INTO forming (series, open_time, data) VALUES ($1, $2, $3) ON CONFLICT (series, "
     "open_time) DO UPDATE SET data = EXCLUDED.data",
     {int8Oid, int8Oid, byteaOid}},
    {"coverage_of", "SELECT lo, hi FROM coverage WHERE series = $1 ORDER BY lo", {int8Oid}},
    {"coverage_delete", "DELETE FROM coverage WHERE series = $1 AND lo = $2", {int8Oid, int8Oid}},
    {"coverage_replace",
     "INSERT INTO coverage (series, lo, hi) VALUES ($1, $2, $3) ON CONFLICT (series, lo) DO UPDATE "
     "SET hi = EXCLUDED.hi",
     {int8Oid, int8Oid, int8Oid}},
    {"listing_put",
     "INSERT INTO listing (pos, inst_id, state, settle_ccy, ct_type) SELECT n - 1, i, s, c, "
     "t FROM unnest($1, $2, $3, $4) WITH ORDINALITY AS u(i, s, c, t, n)",
     {textArrayOid, textArrayOid, textArrayOid, textArrayOid}},
    {"funding_spans_of",
     "SELECT span_from, span_to FROM funding_spans WHERE inst_id = $1 ORDER BY span_from",
     {textOid}},
    {"funding_of",
     "SELECT funding_time, rate FROM funding WHERE inst_id = $1 ORDER BY funding_time",
     {textOid}},
    {"funding_delete",
     "DELETE FROM funding WHERE inst_id = $1 AND funding_time BETWEEN $2 AND $3",
     {textOid, int8Oid, int8Oid}},
    {"funding_put",
     "INSERT INTO funding (inst_id, funding_time, rate) SELECT $1, t, r FROM unnest($2, $3) AS "
     "u(t, r)",
     {textOid, int8ArrayOid, float8ArrayOid}},
    {"funding_spans_delete", "DELETE FROM funding_spans WHERE inst_id = $1", {textOid}},
    {"funding_spans_put",
     "INSERT INTO funding_spans (inst_id, span_from, span_to) SELECT $1, f, t FROM unnest($2, $3) "
     "AS u(f, t)",
     {textOid, int8ArrayOid, int8ArrayOid}},
    {"funding_instruments",
     "SELECT inst_id FROM (SELECT inst_id FROM funding_spans UNION SELECT inst_id FROM funding) f "
     "ORDER BY inst_id COLLATE \"C\"",
     {}},
};

// Connects, sets the time-outs, checks the schema and makes it when create is set, prepares
// every statement.
Result<std::unique_ptr<PostgresConnection>> connectStore(std::string_view uri, bool create,
                                                         const UpgradeWait& wait) {
  // The URI may carry a password, so messages name the store by the masked text and pass server
  // errors through oneLine with the secrets found here.
  const MaskedName m = maskName(uri);
  Result<std::unique_ptr<PostgresConnection>> connected = connectOnly(uri, m);
  if (!connected) return connected.error();
  std::unique_ptr<PostgresConnection> conn = std::move(connected).value();
  // The time-outs are set before any schema work, and the resulting silence is stored on the
  // connection first because both this Session and the backend's later one are built with it.
  Result<std::chrono::milliseconds> silence = setTimeouts(*conn);
  if (!silence) return silence.error();
  conn->Silence = silence.value();

  // This Session serves the set-up alone; the backend builds its own on the same handle. The SET
  // and the prepared statements below belong to the server connection, so they outlast this
  // object.
  Session s(conn->Handle, conn->Secrets, conn->Masked, conn->Silence);
  // Read committed whatever the server's default, so that what a worker waited for under the
  // schema lock (another's upgrade) is seen once the lock is had.
  Result<void> schema =
      s.transaction("", "BEGIN ISOLATION LEVEL READ COMMITTED", [&](Session& t) -> Result<void> {
        // An error returned from here makes the schema transaction fail, and the connection is
        // then given up with it. On success the key is kept for write_lock, which every write
        // transaction takes first.
        Result<int64_t> key = checkSchema(t, create, conn->Masked, wait);
        if (!key) return key.error();
        conn->WriteLockKey = key.value();
        return {};
      });
  if (!schema) return schema.error();
  // Series are read by a key range in key order. On a table the server has not analysed yet, a
  // bitmap scan and a sort on disk would look cheaper than the index scan that needs no sort.
  if (Result<PGResult> r = s.exec("SET enable_bitmapscan = off"); !r) {
    return s.fail("", r.error().Message);
  }
  // Prepared after the schema transaction, since the server looks up tables and columns while
  // preparing and a new store has none before it. The first failure ends the opening, with the
  // statement's name in the message.
  for (const Statement& st : statements) {
    if (Result<PGResult> r = s.prepare(st.Name, st.SQL, st.Types); !r) {
      return errorf("store %s: prepare %s: %s", m.Text.c_str(), st.Name,
                    oneLine(r.error().Message, m.Secrets).c_str());
    }
  }
  return conn;
}

// The candle store's engine interface on PostgreSQL, inside the transaction write or read
// opened. Statements whose results nobody reads (BEGIN, the writes, COMMIT) wait and go to the
// server together with the next one whose rows are read: a page is kept in two round trips
// rather than ten.
class PostgresBackend final : public StoreBackend {
 public:
  explicit PostgresBackend(std::unique_ptr<PostgresConnection> conn)
      : conn_(std::move(conn)),
        session_(conn_->Handle, conn_->Secrets, conn_->Masked, conn_->Silence) {}

  // One writer at a time, as with SQLite: the store's coverage rule reads the ranges, then
  // replaces them, and must not meet another writer between the two.
  Result<void> write(const std::function<Result<void>()>& body) override {
    // Read committed whatever the server's default: each statement after the lock then sees
    // what the writer before committed. A snapshot taken before the lock (repeatable read)
    // would merge coverage with ranges as they were before that writer.
    return transaction("BEGIN ISOLATION LEVEL READ COMMITTED", body, true);
  }
  // Repeatable read gives all statements of body one snapshot, so blocks, forming candles and
  // coverage read one after another fit together even while a writer commits. No advisory lock is
  // taken, so readers don't wait for the writer.
  Result<void> read(const std::function<Result<void>()>& body) override {
    return transaction("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", body, false);
  }

  // An unknown series is an empty optional, not an error.
  Result<std::optional<int64_t>> findSeries(std::string_view inst, std::string_view bar) override {
    Params p;
    p.text(inst).text(bar);
    std::optional<int64_t> id;
    if (Result<void> r = rows("series_find", std::move(p), idOf(id)); !r) return r.error();
    return id;
  }

  // Adds the series or finds the one already there, in one trip. On a conflict series_add inserts
  // nothing and returns no row, so its result is left unread and series_take fetches the id in
  // both cases. FOR UPDATE also holds the series row until the transaction ends.
  Result<int64_t> addSeries(std::string_view inst, std::string_view bar) override {
    Params p;
    p.text(inst).text(bar);
    // Copied before the move below, as each queued statement owns its parameters.
    Params again = p;
    enqueue("series_add", std::move(p));
    std::optional<int64_t> id;
    if (Result<void> r = rows("series_take", std::move(again), idOf(id)); !r) return r.error();
    if (!id) return failure("series not added");
    return *id;
  }

  // The three nullable columns stay unset in SeriesInfo when null, so a reader can tell "not
  // known" from a time of 0. The C collation makes the order bytewise, whatever the locale of the
  // server.
  Result<std::vector<SeriesInfo>> allSeries() override {
    std::vector<SeriesInfo> out;
    Result<void> r = rows("series_all", {}, [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i) {
        SeriesInfo& s = out.emplace_back();
        s.ID = int8At(g, i, 0);
        s.InstID = textAt(g, i, 1);
        s.Bar = textAt(g, i, 2);
        if (!PQgetisnull(g, i, 3)) s.HistoryBegins = int8At(g, i, 3);
        if (!PQgetisnull(g, i, 4)) s.Origin = textAt(g, i, 4);
        if (!PQgetisnull(g, i, 5)) s.NewestSeen = int8At(g, i, 5);
      }
    });
    if (!r) return r.error();
    return out;
  }

  // A series without a row and one whose origin is null both give an empty string.
  Result<std::string> origin(int64_t series) override {
    Params p;
    p.int8(series);
    std::string out;
    Result<void> r = rows("origin_get", std::move(p), [&](const PGresult* g) {
      if (PQntuples(g) == 1 && !PQgetisnull(g, 0, 0)) out = textAt(g, 0, 0);
    });
    if (!r) return r.error();
    return out;
  }

  // Queues the update and reports success at once; if the server refuses it, the error comes from
  // the next read or from COMMIT.
  Result<void> setOrigin(int64_t series, std::string_view origin) override {
    Params p;
    p.int8(series).text(origin);
    return later("origin_set", std::move(p));
  }

  Result<std::optional<int64_t>> newestSeen(int64_t series) override {
    return optionalTime("seen_get", series);
  }

  Result<std::optional<int64_t>> historyBegins(int64_t series) override {
    return optionalTime("begins_get", series);
  }

  // The one nullable time column a statement selects of a series.
  Result<std::optional<int64_t>> optionalTime(const char* statement, int64_t series) {
    // An unset result stands for a null column as well as for a series that has no row.
    Params p;
    p.int8(series);
    std::optional<int64_t> begins;
    Result<void> r = rows(statement, std::move(p), [&](const PGresult* g) {
      if (PQntuples(g) == 1 && !PQgetisnull(g, 0, 0)) begins = int8At(g, 0, 0);
    });
    if (!r) return r.error();
    return begins;
  }

  // Sends the read of the forming candles opened at or before last, newest first, into forming;
  // whole turns false on a damaged one. Answered with the next statement waited for.
  void enqueueForming(int64_t series, int64_t last, std::vector<Candle>& forming, bool& whole) {
    // The callback writes through references after this method has returned, so forming and whole
    // must live until the caller's next rows() call is over.
    Params f;
    f.int8(series).int8(last);
    enqueue("forming_newest", std::move(f), false, [&forming, &whole](const PGresult* g) {
      for (int i = 0; i < PQntuples(g) && whole; ++i) {
        // A forming row is a block of one candle, as applyOne packs it for FormingNew, so it is
        // parsed like any other block.
        const std::optional<PackedBlock> b = blockAt(g, i, 0);
        if (b) b->append(0, b->size(), forming);
        whole = b.has_value();
      }
    });
  }

  // Queues the forming read unless finalOnly is set, then reads the blocks, so both are answered
  // in one trip. The two callbacks share whole: a damaged row in either stops the decoding and
  // fails the call once the trip is over.
  Result<void> newestCandles(int64_t series, int64_t last, int64_t limit, bool finalOnly,
                             std::vector<StoredCandle>& out) override {
    std::vector<Candle> forming;  // newest first
    bool whole = true;
    if (!finalOnly) enqueueForming(series, last, forming, whole);
    // A negative limit is raised to 0 before the cast, as -1 turned into size_t would be the
    // largest count there is.
    NewestCandles taken(out, last, static_cast<size_t>(std::max<int64_t>(limit, 0)));
    Params p;
    p.int8(series).int8(last).int8(limit);
    Result<void> r = rows("blocks_newest", std::move(p), [&](const PGresult* g) {
      // Counted first: a fresh allocation of more than the allocator keeps for reuse costs a
      // page fault every 4 KiB on each read.
      size_t count = 0;
      for (int i = 0; i < PQntuples(g); ++i) {
        // This sum feeds nothing but the reserve below: a row of 4,000 bytes counts as 100, and
        // the division rounds down. Which candles are taken doesn't depend on it.
        count += static_cast<size_t>(PQgetlength(g, i, 0)) / 40;
      }
      taken.reserve(count);
      // The query leaves the newest block out of its count and returns whole blocks, so more rows
      // may arrive than the limit needs; the loop stops decoding once taken is full.
      for (int i = 0; i < PQntuples(g) && whole && !taken.full(); ++i) {
        const std::optional<PackedBlock> b = blockAt(g, i, 0);
        if (b) taken.take(*b);
        whole = b.has_value();
      }
    });
    // The trip's own error comes first: after a failed trip whole may still be true simply because
    // no row was looked at.
    if (!r) return r;
    if (!whole) return failure(damagedBlock);
    taken.finish(forming);
    return {};
  }

  // Appends the whole series to out, leaving what out already holds in place. Final candles are
  // decoded straight into out, so after a damaged block the error comes with some of them already
  // appended.
  Result<void> seriesCandles(int64_t series, std::vector<Candle>& out) override {
    std::vector<Candle> forming;  // newest first
    bool whole = true;
    enqueueForming(series, INT64_MAX, forming, whole);
    // Where this series begins in out, so that the merge below can leave earlier candles alone.
    const size_t start = out.size();
    Params p;
    p.int8(series);
    Result<void> r = rows("blocks_all", std::move(p), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g) && whole; ++i) {
        const std::optional<PackedBlock> b = blockAt(g, i, 0);
        if (b) b->append(0, b->size(), out);
        whole = b.has_value();
      }
    });
    if (!r) return r;
    if (!whole) return failure(damagedBlock);
    // forming_newest answers newest first while blocks_all goes upwards, so the forming candles
    // are turned round before the two are merged.
    std::reverse(forming.begin(), forming.end());
    mergeForming(out, start, forming);
    return {};
  }

  // Turns the half-open range into the inclusive one overlapping() takes: [100, 200) is read as
  // 100 to 199. The test for an empty range also keeps Hi - 1 from overflowing, since past it Hi
  // is above some other int64.
  Result<void> finalCandles(int64_t series, TimeRange r, std::vector<Candle>& out) override {
    if (r.Lo >= r.Hi) return {};
    return overlapping(series, r.Lo, r.Hi - 1, out);
  }

  // Ranges come ascending by lo; a series without coverage gives an empty vector. Like any call of
  // rows(), this also sends what is queued, which seriesRows relies on.
  Result<std::vector<TimeRange>> coverage(int64_t series) override {
    Params p;
    p.int8(series);
    std::vector<TimeRange> out;
    Result<void> r = rows("coverage_of", std::move(p), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i) out.push_back({int8At(g, i, 0), int8At(g, i, 1)});
    });
    if (!r) return r.error();
    return out;
  }

  // The blocks and the coverage in one round trip.
  Result<SeriesRows> seriesRows(int64_t series, TimeSpan span) override {
    // A span with First after Last asks for no blocks, and only the coverage is read.
    SeriesRows out;
    if (span.First <= span.Last) {
      Params p;
      p.int8(series).int8(span.First).int8(span.Last);
      enqueue("blocks_overlapping", std::move(p), false, [&out](const PGresult* g) {
        for (int i = 0; i < PQntuples(g); ++i) {
          // Blocks that merely reach into the span come back whole: a change replaces entire
          // blocks, so their candles outside the span must be at hand to be written again.
          out.Blocks.push_back(
              {int8At(g, i, 0), int8At(g, i, 1), int8At(g, i, 2), textAt(g, i, 3)});
        }
      });
    }
    // This read sends the queued block query too, so out.Blocks is filled by the time it returns
    // and the reference held by the callback is still good.
    Result<std::vector<TimeRange>> ranges = coverage(series);
    if (!ranges) return ranges.error();
    out.Coverage = std::move(ranges).value();
    return out;
  }

  // Sent with the next statement whose rows are read, or with COMMIT.
  Result<void> apply(int64_t series, const SeriesEdit& e) override {
    // Queues the edits in the order of e, which they depend on: a block's delete must run before
    // the insert that takes over its span. The visit picks the applyOne overload for each kind of
    // edit, so a new kind needs one of its own.
    for (const RowEdit& c : e) std::visit([&](const auto& x) { applyOne(series, x); }, c);
    return {};
  }

  Result<std::optional<std::vector<Instrument>>> listing() override {
    using Listing = std::optional<std::vector<Instrument>>;
    // The row in listing_saved tells a listing saved with no instruments from one that was never
    // saved: the first gives an empty vector, the second an empty optional.
    bool saved = false;
    Result<void> r = rows(
        "SELECT instruments FROM listing_saved", {},
        [&](const PGresult* g) { saved = PQntuples(g) == 1; }, true);
    if (!r) return r.error();
    if (!saved) return Listing();
    std::vector<Instrument> out;
    r = rows(
        "SELECT inst_id, state, settle_ccy, ct_type FROM listing ORDER BY pos", {},
        [&](const PGresult* g) {
          for (int i = 0; i < PQntuples(g); ++i) {
            out.push_back({textAt(g, i, 0), textAt(g, i, 1), textAt(g, i, 2), textAt(g, i, 3)});
          }
        },
        true);
    if (!r) return r.error();
    return Listing(std::move(out));
  }

  Result<void> replaceListing(const std::vector<Instrument>& insts) override {
    // Taken before the delete, so that two workers saving at once replace rather than mix.
    enqueue("LOCK TABLE listing IN SHARE ROW EXCLUSIVE MODE", {}, true);
    enqueue("DELETE FROM listing", {}, true);
    // Four arrays of equal length, one per column, which listing_put unnests side by side. WITH
    // ORDINALITY numbers them from 1, so n - 1 stores insts[0] at pos 0, and listing() reads them
    // back in that order.
    const size_t n = insts.size();
    Params p;
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].InstID; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].State; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].SettleCcy; }));
    p.bytes(textArray(n, [&](size_t i) -> std::string_view { return insts[i].CtType; }));
    enqueue("listing_put", std::move(p));
    // Counts the table after the insert before it in the queue. An empty insts still leaves a row
    // with 0 here, which is how listing() knows that it was saved.
    return later(
        "INSERT INTO listing_saved (one, instruments) SELECT 1, count(*) FROM listing ON CONFLICT "
        "(one) DO UPDATE SET instruments = EXCLUDED.instruments",
        {}, true);
  }

  // Spans and rates come back in one trip. An instrument with neither gives two empty lists rather
  // than an error.
  Result<FundingKept> funding(std::string_view inst) override {
    FundingKept out;
    Params spans, rates;
    spans.text(inst);
    rates.text(inst);
    enqueue("funding_spans_of", std::move(spans), false, [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i)
        out.Spans.push_back({int8At(g, i, 0), int8At(g, i, 1)});
    });
    Result<void> r = rows("funding_of", std::move(rates), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i) {
        out.Rates.push_back({int8At(g, i, 0), float8At(g, i, 1)});
      }
    });
    if (!r) return r.error();
    return out;
  }

  // Replaces the rates from in.From to in.To, both ends included, and all spans of the instrument.
  // Rates outside in stay as they are, while spans must be the full new list. The deletes are
  // queued ahead of the plain inserts, which have no ON CONFLICT to replace a row.
  Result<void> replaceFunding(std::string_view inst, FundingSpan in,
                              std::span<const FundingRate> rates,
                              std::span<const FundingSpan> spans) override {
    Params gone, put, spansGone, span;
    gone.text(inst).int8(in.From).int8(in.To);
    enqueue("funding_delete", std::move(gone));
    spansGone.text(inst);
    enqueue("funding_spans_delete", std::move(spansGone));
    // With no rates the delete alone does the work, and the insert is left out.
    if (!rates.empty()) {
      put.text(inst)
          .bytes(int8Array(rates.size(), [&](size_t i) { return rates[i].Time; }))
          .bytes(float8Array(rates.size(), [&](size_t i) { return rates[i].Rate; }));
      enqueue("funding_put", std::move(put));
    }
    span.text(inst)
        .bytes(int8Array(spans.size(), [&](size_t i) { return spans[i].From; }))
        .bytes(int8Array(spans.size(), [&](size_t i) { return spans[i].To; }));
    return later("funding_spans_put", std::move(span));
  }

  // The union also finds instruments that have spans but no rates, or the reverse, and names each
  // once.
  Result<std::vector<std::string>> fundingInstruments() override {
    std::vector<std::string> out;
    Result<void> r = rows("funding_instruments", {}, [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g); ++i) out.push_back(textAt(g, i, 0));
    });
    if (!r) return r.error();
    return out;
  }

  Result<FinalExtent> finalExtent(int64_t series) override {
    Params p;
    p.int8(series);
    FinalExtent e;
    Result<void> r = rows(
        "SELECT coalesce(sum(n), 0)::bigint, min(lo), max(hi) FROM blocks WHERE series = $1",
        std::move(p),
        [&](const PGresult* g) {
          // An aggregate without GROUP BY gives one row even for a series without blocks, with
          // min(lo) null; e then keeps its default values. The sum is cast to bigint in the query
          // because int8At reads that type.
          if (PQntuples(g) != 1 || PQgetisnull(g, 0, 1)) return;
          e = {int8At(g, 0, 0), int8At(g, 0, 1), int8At(g, 0, 2)};
        },
        true);
    if (!r) return r.error();
    return e;
  }

  // Returns the packed bytes undecoded, so a damaged block comes back as a row, not as an error.
  // Forming candles take the same shape: a candle opened at 500 has Lo and Hi 500 and Count 1.
  Result<std::vector<PackedRow>> packedRows(int64_t series, bool forming) override {
    Params p;
    p.int8(series);
    std::vector<PackedRow> out;
    Result<void> r = rows(
        forming ? "SELECT open_time, open_time, 1::bigint, data FROM forming WHERE series = $1 "
                  "ORDER BY open_time"
                : "SELECT lo, hi, n, data FROM blocks WHERE series = $1 ORDER BY lo",
        std::move(p),
        [&](const PGresult* g) {
          for (int i = 0; i < PQntuples(g); ++i) {
            out.push_back({int8At(g, i, 0), int8At(g, i, 1), int8At(g, i, 2), textAt(g, i, 3)});
          }
        },
        true);
    if (!r) return r.error();
    return out;
  }

  // Queues four deletes, with the rows that carry the series id ahead of the series row itself.
  // Nothing is sent until the next read or COMMIT, where an error would show.
  Result<void> deleteSeries(int64_t series) override {
    for (const char* sql :
         {"DELETE FROM blocks WHERE series = $1", "DELETE FROM forming WHERE series = $1",
          "DELETE FROM coverage WHERE series = $1", "DELETE FROM series WHERE id = $1"}) {
      Params p;
      p.int8(series);
      enqueue(sql, std::move(p), true);
    }
    return {};
  }

  // The query gives a table name and a count per row; counts of 0 are passed over, so an empty
  // result means that no such rows were found.
  Result<std::vector<std::string>> engineProblems() override {
    std::vector<std::string> out;
    Result<void> r = rows(
        orphanRowsSQL, {},
        [&](const PGresult* g) {
          for (int i = 0; i < PQntuples(g); ++i) {
            if (const int64_t n = int8At(g, i, 1); n > 0) {
              out.push_back("rows of no series: " + std::to_string(n) + " in " + textAt(g, i, 0));
            }
          }
        },
        true);
    if (!r) return r.error();
    return out;
  }

  // Goes straight to the session, past the queue, which transaction() leaves empty on each way
  // out. Call it outside write() and read().
  Result<void> vacuum() override {
    if (PQstatus(conn_->Handle) != CONNECTION_OK) return failure("connection lost");
    // Not inside a transaction, nor a pipeline, which would make one.
    Result<PGResult> r = session_.exec(
        "VACUUM ANALYZE blocks, forming, coverage, series, listing, listing_saved, funding, "
        "funding_spans, store_meta");
    if (!r) return failure(r.error().Message);
    return {};
  }

 private:
  // A statement queued but not yet sent. It owns its parameters, since those of the caller are
  // gone by the time it goes out.
  struct Waiting {
    // Only the pointer is kept, so the text must outlive the queue; callers pass string literals
    // or constants.
    const char* Statement;
    Params P;
    bool Text;  // SQL text without parameters rather than a prepared statement's name
    // Empty when nobody reads the rows. What it captures by reference must live until the rows()
    // call that sends it returns.
    std::function<void(const PGresult*)> Take;
  };

  // One statement for the whole list, matched with ANY on the server, so deleting 50 blocks costs
  // no more messages than deleting one. An empty list matches nothing.
  void byTimes(const char* statement, int64_t series, const std::vector<int64_t>& ts) {
    Params p;
    p.int8(series).bytes(int8Array(ts.size(), [&](size_t i) { return ts[i]; }));
    enqueue(statement, std::move(p));
  }
  // The series is $1 and the values follow as $2, $3 and on, so their order in the braces must
  // match the statement's SQL.
  void byValues(const char* statement, int64_t series, std::initializer_list<int64_t> values) {
    Params p;
    p.int8(series);
    for (const int64_t v : values) p.int8(v);
    enqueue(statement, std::move(p));
  }
  void applyOne(int64_t series, const edit::BlocksGone& g) {
    byTimes("blocks_delete", series, g.Los);
  }
  void applyOne(int64_t series, const edit::BlocksNew& n) {
    enqueue("blocks_put", blockParams(series, n.Blocks));
  }
  // Both ends of the span are included, as BETWEEN has it; planners of a half-open range pass Hi -
  // 1 for the last.
  void applyOne(int64_t series, const edit::FormingCleared& f) {
    byValues("forming_delete", series, {f.Span.First, f.Span.Last});
  }
  void applyOne(int64_t series, const edit::FormingGone& g) {
    byTimes("forming_drop", series, g.Times);
  }
  // One upsert per candle, each packed as a block of its own, so a newer state of a forming candle
  // overwrites the row of the same open time.
  void applyOne(int64_t series, const edit::FormingNew& n) {
    for (const Candle& c : n.Candles) {
      Params p;
      p.int8(series).int8(c.OpenTime).bytes(packBlock({&c, 1}));
      enqueue("forming_put", std::move(p));
    }
  }
  // The range is found by its Lo alone, so this must run before a CoverageNew with the same Lo.
  // Cutting [200, 300) out of [100, 500) deletes 100, then puts [100, 200) and [300, 500); a
  // delete run last would take the new [100, 200) with it.
  void applyOne(int64_t series, const edit::CoverageGone& g) {
    byValues("coverage_delete", series, {g.Lo});
  }
  void applyOne(int64_t series, const edit::CoverageNew& n) {
    byValues("coverage_replace", series, {n.Range.Lo, n.Range.Hi});
  }
  void applyOne(int64_t series, const edit::NewestSeen& n) {
    byValues("seen_set", series, {n.Time});
  }
  void applyOne(int64_t series, const edit::HistoryBegins& b) {
    byValues("begins_set", series, {b.Time});
  }
  // Null makes historyBegins() answer with an empty optional again.
  void applyOne(int64_t series, const edit::HistoryBeginsDropped&) {
    Params p;
    p.int8(series);
    enqueue("UPDATE series SET history_begins = NULL WHERE id = $1", std::move(p), true);
  }

  // Leaves id untouched when no row comes, which callers read as "no such series". The reference
  // must stay valid until rows() returns.
  static std::function<void(const PGresult*)> idOf(std::optional<int64_t>& id) {
    return [&id](const PGresult* g) {
      if (PQntuples(g) == 1) id = int8At(g, 0, 0);
    };
  }
  // Names the store by its masked URI and folds the detail to one line with the secrets handed to
  // oneLine, so raw server text should reach callers through here.
  Error failure(std::string_view detail) const {
    return errorf("store %s: %s", conn_->Masked.c_str(), oneLine(detail, conn_->Secrets).c_str());
  }
  // Sends nothing: the statement waits in waiting_ behind those already there, and the server gets
  // them in that order.
  void enqueue(const char* statement, Params p, bool text = false,
               std::function<void(const PGresult*)> take = {}) {
    waiting_.push_back({statement, std::move(p), text, std::move(take)});
  }
  // Success here means queued, not done. It lets a write end in one return, while its error
  // surfaces in a later rows() call, at the latest with COMMIT.
  Result<void> later(const char* statement, Params p, bool text = false) {
    enqueue(statement, std::move(p), text);
    return {};
  }
  // Sends what waits, then statement, whose rows go to take; none: only what waits.
  Result<void> rows(const char* statement, Params p, std::function<void(const PGresult*)> take,
                    bool text = false) {
    // A null statement adds nothing, which is how transaction() sends its queued COMMIT.
    if (statement != nullptr) waiting_.push_back({statement, std::move(p), text, std::move(take)});
    std::vector<Session::Step> steps;
    steps.reserve(waiting_.size());
    // The steps point at the parameters inside waiting_, so the vector must not grow before the
    // pipeline returns. A Take callback therefore must not enqueue anything.
    for (Waiting& w : waiting_) steps.push_back({w.Statement, &w.P, std::move(w.Take), w.Text});
    Result<void> r = steps.empty() ? Result<void>() : session_.pipeline("", steps);
    // Cleared after a failure as well, so that statements already sent are not sent a second time.
    waiting_.clear();
    return r;
  }
  // Runs body between a queued BEGIN and COMMIT. BEGIN, and for a writer the lock, travel with the
  // first read of body, or with COMMIT if it reads nothing. An error from body or from COMMIT goes
  // back to the caller.
  Result<void> transaction(const char* begin, const std::function<Result<void>()>& body,
                           bool writing) {
    if (PQstatus(conn_->Handle) != CONNECTION_OK) return failure(session_.lost());
    waiting_.clear();
    enqueue(begin, {}, true);
    if (writing) {
      Params key;
      key.int8(conn_->WriteLockKey);
      // Queued right behind BEGIN, so the lock is held before any statement of body runs. It is a
      // transaction-level lock: the server releases it at COMMIT or ROLLBACK, and no unlock is
      // needed.
      enqueue("write_lock", std::move(key));
    }
    Result<void> r = body();
    if (r) {
      enqueue("COMMIT", {}, true);
      // Sends the last writes together with COMMIT, so a write refused by the server may first be
      // noticed here; r then holds its error and the clean-up below runs.
      r = rows(nullptr, {}, {});
      if (r) return {};
    }
    // What still waits was never sent.
    waiting_.clear();
    // If body failed before its first read, BEGIN never left the queue, the connection is idle and
    // there is nothing to roll back. On a lost connection the server ends the transaction itself.
    // The result of ROLLBACK is dropped so that the first error is the one returned.
    if (PQstatus(conn_->Handle) == CONNECTION_OK &&
        PQtransactionStatus(conn_->Handle) != PQTRANS_IDLE) {
      (void)session_.exec("ROLLBACK");
    }
    return r;
  }

  // Appends the final candles of the series opened in [first, last], ascending.
  Result<void> overlapping(int64_t series, int64_t first, int64_t last, std::vector<Candle>& out) {
    // blocks_overlapping takes the last block opening at or before first and those after it up to
    // last. For 150 to 250 over blocks 100-180, 190-240 and 260-300 its lower bound is 100, and
    // the first two come back.
    Params p;
    p.int8(series).int8(first).int8(last);
    bool whole = true;
    Result<void> r = rows("blocks_overlapping", std::move(p), [&](const PGresult* g) {
      for (int i = 0; i < PQntuples(g) && whole; ++i) {
        const std::optional<PackedBlock> b = blockAt(g, i, 3);
        whole = b.has_value();
        if (!b) break;
        // The outer blocks may reach past the span and are trimmed by index. With open times 100,
        // 110, 120, 130 and the span 110 to 120, the bounds are upperBound(109) = 1 and
        // upperBound(120) = 3, which gives 110 and 120. INT64_MIN is set apart because first - 1
        // would overflow.
        const size_t from = first == INT64_MIN ? 0 : b->upperBound(first - 1);
        b->append(from, std::max(from, b->upperBound(last)), out);
      }
    });
    if (!r) return r;
    if (!whole) return failure(damagedBlock);
    return {};
  }

  // Declared before session_, which is built from its fields: members are initialised in this
  // order and destroyed in reverse, so the connection outlives the session using it.
  std::unique_ptr<PostgresConnection> conn_;
  Session session_;
  // Statements in the order they will be sent; emptied at both ends of each transaction, so none
  // leaks into the next.
  std::vector<Waiting> waiting_;
};

}  // namespace

}  // namespace vantrel::pg

namespace vantrel {

// The connection reaches the backend only when it is fully set up, with time-outs, schema, lock
// key and prepared statements; an error at any step comes back instead of a store. The backend
// then owns the connection.
Result<std::unique_ptr<StoreBackend>> openPostgresStore(const std::string& uri, bool create,
                                                        const UpgradeWait& wait) {
  Result<std::unique_ptr<pg::PostgresConnection>> conn = pg::connectStore(uri, create, wait);
  if (!conn) return conn.error();
  return std::unique_ptr<StoreBackend>(
      std::make_unique<pg::PostgresBackend>(std::move(conn).value()));
}

}  // namespace vantrel
