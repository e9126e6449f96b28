// Stream appends. Both backends run the same checks in the same order inside the append's
// transaction: the producer binding, the stream's last seq, the epoch's chunk count, the insert.
#include "persist/engine/blobs/stream_append.hpp"

#include "base/saturating.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/engine/blobs/stream_producers.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace morva::persist::engine::blobs {
namespace {

using records::BlobError;

// The checks made before any database work.
std::expected<federation::BlobRow, BlobError> checked_row(const ChunkAppend& append, std::uint64_t cap,
                                                          bool postgres) {
  // The validated row supplies the digest and size that later go into both the blob row and the
  // chunk index row. `postgres` changes nothing but the column type named in the refusal texts.
  auto row = federation::validate_put_blob_chunk(records::decoded_body::Inline{append.bytes}, cap);
  MORVA_TRY(row);
  const std::string_view type = postgres ? "BIGINT" : "INTEGER";
  // The callers pass unsigned values, the columns are signed 64-bit. This bound and the one on
  // epoch keep the later casts to int64 exact: 9223372036854775808 would otherwise turn negative
  // and sort below every real seq.
  if (append.seq > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is {}", type)));
  }
  if (append.epoch > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is {}", type)));
  }
  // The first append binds the stream to its producer, so an empty id has to be stopped before it
  // can become the owner.
  if (append.producer_key_id.empty())
    return std::unexpected(BlobError::invalid_argument("put_blob_chunk: producer_key_id is empty"));
  return std::move(*row);
}

// The refusal, if any, once the stream's state is read.
std::optional<BlobError> refusal(const ChunkAppend& append, std::string_view owner,
                                 std::optional<std::int64_t> last_seq, std::int64_t epoch_count) {
  // Ownership is compared first, so a foreign append is refused as foreign even if its seq is
  // taken too. On a stream's first append the binding step has just made this producer the owner,
  // and the comparison passes.
  if (owner != append.producer_key_id) {
    return BlobError::invalid_argument(
        foreign_producer_text(append.stream_id, owner, append.producer_key_id, "append to it"));
  }
  const auto seq = static_cast<std::int64_t>(append.seq);
  // An empty stream has no last seq and takes any starting seq; both seq checks are then skipped.
  if (last_seq && seq == *last_seq)
    return BlobError::invalid_argument(
        fmt::format("stream {} seq {} already exists", append.stream_id, append.seq));
  // A seq below the last one is refused even if it was skipped earlier: with last seq 5, an unused
  // 3 is too low, while 9 is accepted and leaves a gap. Filling a gap would shift the leaves after
  // it and change roots already published.
  if (last_seq && seq < *last_seq) {
    return BlobError::invalid_argument(
        fmt::format("stream {} seq {} is below its last seq {}: a stream grows only at its end",
                    append.stream_id, append.seq, *last_seq));
  }
  // The count is of chunks already stored, so the test is >=: with a cap of 5, a count of 4 admits
  // one more and a count of 5 refuses. Callers pass 0 when they skipped the count, which refuses
  // only under a cap of 0.
  if (epoch_count >= 0 && static_cast<std::uint64_t>(epoch_count) >= append.epoch_cap) {
    return BlobError::invalid_argument(
        fmt::format("put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) — roll the "
                    "epoch (STREAM-nonce "
                    "counter exhaustion)",
                    append.stream_id, append.epoch, append.epoch_cap));
  }
  return std::nullopt;
}

// Seqs are unique in a stream, so it holds at most last - first + 1 rows, and any one epoch no more:
// below the cap the epoch's count (a walk over its index entries) cannot refuse and is skipped.
bool fewer_than_cap(std::optional<std::int64_t> first_seq, std::optional<std::int64_t> last_seq,
                    std::uint64_t cap) {
  // MIN and MAX over no rows are null, which means an empty stream with nothing to count.
  if (!first_seq || !last_seq) return true;
  // With first 10 and last 14 the span is 4, so at most 5 rows exist. A cap of 6 gives 4 < 5 and
  // the count is skipped; a cap of 5 gives 4 < 4, which is false, and the rows are counted. A cap
  // of 0 wraps `cap - 1` to the largest value and skips the count, yet refusal still refuses, as 0
  // >= 0.
  const std::uint64_t span = static_cast<std::uint64_t>(*last_seq) - static_cast<std::uint64_t>(*first_seq);
  return span < cap - 1;
}

// Words the conflict found by the insert just as refusal words a repeat of the last seq, so
// callers see one text for a duplicate.
std::string already_exists(const ChunkAppend& append) {
  return fmt::format("stream {} seq {} already exists", append.stream_id, append.seq);
}

}  // namespace

std::expected<records::BlobAddress, BlobError> put_blob_chunk(const store::SqliteBackend& backend,
                                                              ChunkAppend append) {
  auto row = checked_row(append, backend.inline_cap_bytes(), false);
  MORVA_TRY(row);
  // One time for the blob row, the producer binding and the index row of this append.
  const std::string now = store::sqlite_time_text(Timestamp::now());
  // The lock object is declared before the transaction guard and so destroyed after it: a rollback
  // on return still runs under the lock.
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  store::SqliteTransaction tx(db);
  // The lambda's error type carries database failures alone, so a refusal travels out through this
  // variable while the lambda returns success.
  std::optional<BlobError> refused;
  auto run = [&]() -> std::expected<void, store::SqliteError> {
    if (auto begun = tx.begin(); !begun) return begun;
    // The blob row goes in before the append is known to be allowed, so a refusal depends on the
    // rollback to take it out again.
    if (auto done = store::sqlite_insert_own_blob_row(db, *row, std::nullopt, now); !done) return done;
    auto owner = sqlite_bind_stream_producer(db, append.stream_id, append.producer_key_id, now);
    MORVA_TRY(owner);
    // SQLite answers a lone MIN or MAX from the index; the two together would scan the stream.
    auto seq_bound =
        [&](std::string_view sql) -> std::expected<std::optional<std::int64_t>, store::SqliteError> {
      auto stmt = db.cached(sql);
      MORVA_TRY(stmt);
      MORVA_TRY(stmt->bind_text(1, append.stream_id));
      auto stepped = stmt->step();
      MORVA_TRY(stepped);
      // An aggregate without GROUP BY yields one row even for an empty stream; its null is read as
      // nullopt.
      return store::sqlite_read<std::optional<std::int64_t>>(*stmt, 0);
    };
    auto last_seq = seq_bound("SELECT MAX(seq) FROM federation_stream_chunks WHERE stream_id = ?1");
    MORVA_TRY(last_seq);
    auto first_seq = seq_bound("SELECT MIN(seq) FROM federation_stream_chunks WHERE stream_id = ?1");
    MORVA_TRY(first_seq);
    std::int64_t count = 0;
    if (!fewer_than_cap(*first_seq, *last_seq, append.epoch_cap)) {
      auto counted = store::sqlite_query_stream_chunk_count(db, append.stream_id,
                                                            static_cast<std::int64_t>(append.epoch));
      MORVA_TRY(counted);
      count = *counted;
    }
    // The assignment inside the condition is intended: a refusal is kept for the caller and the
    // commit below is skipped.
    if ((refused = refusal(append, *owner, *last_seq, count))) return {};
    auto stmt = db.cached(
        "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
        "VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (stream_id, seq) DO NOTHING");
    MORVA_TRY(stmt);
    const store::SqliteValue values[] = {append.stream_id,
                                         static_cast<std::int64_t>(append.seq),
                                         Bytes(row->sha256.begin(), row->sha256.end()),
                                         static_cast<std::int64_t>(append.epoch),
                                         row->size_bytes,
                                         now};
    if (auto b = store::bind_values(*stmt, values); !b) return b;
    MORVA_TRY(stmt->step());
    // DO NOTHING lets a conflicting insert succeed without a row, so the change count is the one
    // sign of the duplicate.
    if (db.changes() == 0) {
      refused = BlobError::invalid_argument(already_exists(append));
      return {};
    }
    return tx.commit();
  };
  // A refusal leaves the transaction open; the guard rolls it back.
  if (auto done = run(); !done)
    return std::unexpected(BlobError::backend("put_blob_chunk tx: " + done.error().message));
  // Tested after the database error, and empty when the commit was reached.
  if (refused) return std::unexpected(std::move(*refused));
  return row->sha256;
}

// Takes the same steps as the SQLite overload but returns from each directly, since each step has
// its own error text. Every return before the commit leaves the transaction to its guard, along
// with the blob row and any new binding.
std::expected<records::BlobAddress, BlobError> put_blob_chunk(const store::PostgresBackend& backend,
                                                              ChunkAppend append) {
  auto row = checked_row(append, backend.inline_cap_bytes(), true);
  MORVA_TRY(row);
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  store::PgConn& conn = **pooled;
  store::PgTransaction tx(conn);
  if (auto begun = tx.begin(); !begun) return step_failed("begin tx", begun.error());
  if (auto done = store::pg_insert_own_blob_row(conn, *row, std::nullopt); !done)
    return step_failed("put_blob_chunk blob insert", done.error());
  auto owner = pg_bind_stream_producer(conn, append.stream_id, append.producer_key_id);
  if (!owner) return step_failed("put_blob_chunk producer", owner.error());
  const store::PgParam stream[] = {store::PgParam::text(append.stream_id)};
  // One query reads both bounds and returns exactly one row, with nulls for an empty stream, so
  // row 0 can be read without checking the row count.
  auto bounds = conn.execute(
      "SELECT MIN(seq) AS first_seq, MAX(seq) AS last_seq FROM morvalens.federation_stream_chunks WHERE "
      "stream_id = "
      "$1",
      stream);
  if (!bounds) return step_failed("put_blob_chunk last seq", bounds.error());
  auto first_seq = store::pg_read<std::optional<std::int64_t>>(store::PgRow{&*bounds, 0}, "first_seq");
  if (!first_seq) return std::unexpected(BlobError::backend(first_seq.error().message));
  auto last_seq = store::pg_read<std::optional<std::int64_t>>(store::PgRow{&*bounds, 0}, "last_seq");
  if (!last_seq) return std::unexpected(BlobError::backend(last_seq.error().message));
  std::int64_t count = 0;
  if (!fewer_than_cap(*first_seq, *last_seq, append.epoch_cap)) {
    const store::PgParam pair[] = {store::PgParam::text(append.stream_id),
                                   store::PgParam::text(std::to_string(append.epoch))};
    auto counted = conn.execute(
        "SELECT COUNT(*) AS n FROM morvalens.federation_stream_chunks WHERE stream_id = $1 AND epoch = $2",
        pair);
    if (!counted) return step_failed("put_blob_chunk epoch count", counted.error());
    auto n = store::pg_read<std::int64_t>(store::PgRow{&*counted, 0}, "n");
    if (!n) return std::unexpected(BlobError::backend(n.error().message));
    count = *n;
  }
  // Last decision before the index row is written; `count` is still 0 here if the span ruled out a
  // full epoch.
  if (auto refused = refusal(append, *owner, *last_seq, count)) return std::unexpected(std::move(*refused));
  const store::PgParam values[] = {
      store::PgParam::text(append.stream_id), store::PgParam::text(std::to_string(append.seq)),
      store::PgParam::bytes(row->sha256), store::PgParam::text(std::to_string(append.epoch)),
      store::PgParam::text(std::to_string(row->size_bytes))};
  auto inserted = conn.execute(
      "INSERT INTO morvalens.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES "
      "($1, $2, "
      "$3, $4, $5) ON CONFLICT (stream_id, seq) DO NOTHING",
      values);
  if (!inserted) return step_failed("put_blob_chunk index insert", inserted.error());
  // The seq was above the last one read, so a conflict here means that another append stored it
  // since; the unique key on (stream_id, seq) settles which one wins.
  if (inserted->affected_rows() == 0)
    return std::unexpected(BlobError::invalid_argument(already_exists(append)));
  // The digest is returned only once the commit has succeeded, so a caller holding it has both
  // rows stored.
  if (auto committed = tx.commit(); !committed)
    return step_failed("put_blob_chunk commit", committed.error());
  return row->sha256;
}

}  // namespace morva::persist::engine::blobs
