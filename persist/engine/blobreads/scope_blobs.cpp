// Scope-blob puts and gets on both backends.
#include "persist/engine/blobreads/scope_blobs.hpp"

#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_fountain_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <limits>
#include <string>

namespace morva::persist::engine::blobreads {
namespace {

using records::BlobError;

// Clamps before the cast because both trims do signed 64-bit arithmetic. A capacity of 2^64 - 1
// would otherwise turn into -1, and the row count minus -1 is more than the table holds, so every
// symbol would be dropped. Clamped, it becomes 2^63 - 1, the difference is never positive and
// nothing is trimmed.
std::int64_t capacity_bound(std::uint64_t capacity) {
  return static_cast<std::int64_t>(std::min(capacity, I64_MAX));
}

// Inserts and trims under one hold of the backend lock. The steps inside the lambda fail with a
// SqliteError, which gets its prefix in a single place at the end; only the epoch check answers
// InvalidArgument.
BlobResult<void> put_on(const store::SqliteBackend& backend, const ScopeBlobPut& put,
                        std::uint64_t capacity) {
  // Makes the later cast to int64 lossless: an epoch of 2^63 would otherwise be stored as a
  // negative number.
  if (put.group_dek_epoch > I64_MAX)
    return std::unexpected(BlobError::invalid_argument(
        "group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is INTEGER"));
  // One time text is bound as ?7 to both time columns, so a symbol that was never read ranks in
  // the trim by its time of admission.
  const std::string now = store::sqlite_time_text(Timestamp::now());
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  // Declared after the lock's guard, so it is destroyed first: the transaction ends while the
  // connection is still held.
  store::SqliteTransaction tx(db);
  auto run = [&]() -> std::expected<void, store::SqliteError> {
    MORVA_TRY(tx.begin());
    auto insert = db.prepare(
        "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
        "group_dek_epoch, "
        "admitted_at, last_accessed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (record_id, "
        "symbol_index) DO NOTHING");
    MORVA_TRY(insert);
    // The order must match ?1 to ?7 in the statement above; the last value fills two columns.
    const store::SqliteValue values[] = {Bytes(put.record_id.begin(), put.record_id.end()),
                                         std::int64_t{put.symbol_index},
                                         Bytes(put.nonce.begin(), put.nonce.end()),
                                         put.ciphertext,
                                         Bytes(put.tag.begin(), put.tag.end()),
                                         static_cast<std::int64_t>(put.group_dek_epoch),
                                         now};
    MORVA_TRY(store::bind_values(*insert, values));
    MORVA_TRY(insert->step());
    // Zero when the conflict clause skipped the insert. The table has not grown then, so a
    // repeated put skips the trim and commits with nothing changed. Read it right after the step,
    // before another statement changes the count.
    if (db.changes() > 0) {
      // The max(0, ...) is essential: SQLite takes a negative LIMIT as no limit at all. With 400
      // rows and a capacity of 1000 the bare difference is -600, and the delete would empty the
      // table. With 1003 rows it is 3, and the three least recently read go. A capacity of 0
      // removes the new symbol as well.
      auto trim = db.prepare(
          "DELETE FROM federation_scope_blobs WHERE rowid IN (SELECT rowid FROM federation_scope_blobs ORDER "
          "BY "
          "last_accessed_at ASC, admitted_at ASC LIMIT max(0, (SELECT rows FROM federation_scope_blob_count) "
          "- ?1))");
      MORVA_TRY(trim);
      MORVA_TRY(trim->bind_int64(1, capacity_bound(capacity)));
      MORVA_TRY(trim->step());
    }
    return tx.commit();
  };
  // A failed trim or commit fails the whole put, the insert included, since all of it shares the
  // transaction.
  if (auto done = run(); !done)
    return std::unexpected(BlobError::backend("put_scope_blob: " + done.error().message));
  return {};
}

// Does the same work as the SQLite put in separate statements, each with its own error text. The
// excess is worked out here and handed to the trim as a plain number. The insert names neither
// time column, so their values come from the table and not from this node's clock.
BlobResult<void> put_on(const store::PostgresBackend& backend, const ScopeBlobPut& put,
                        std::uint64_t capacity) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  if (put.group_dek_epoch > I64_MAX)
    return std::unexpected(BlobError::invalid_argument(
        "group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is BIGINT"));
  store::PgConn& pg = **conn;
  store::PgTransaction tx(pg);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(BlobError::backend("put_scope_blob insert: " + begun.error().message));
  // Numbers travel as text and are cast in the statement. The index is cast to int4 because a
  // uint16 reaches 65535, beyond the 32767 of int2.
  const std::string index = std::to_string(put.symbol_index);
  const std::string epoch = std::to_string(put.group_dek_epoch);
  const store::PgParam params[] = {
      store::PgParam::bytes(put.record_id),  store::PgParam::text(index),    store::PgParam::bytes(put.nonce),
      store::PgParam::bytes(put.ciphertext), store::PgParam::bytes(put.tag), store::PgParam::text(epoch)};
  auto inserted = pg.execute(
      "INSERT INTO morvalens.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
      "group_dek_epoch) VALUES ($1, $2::int4, $3, $4, $5, $6::int8) ON CONFLICT (record_id, symbol_index) DO "
      "NOTHING",
      params);
  if (!inserted)
    return std::unexpected(BlobError::backend("put_scope_blob insert: " + inserted.error().message));
  // A conflict affects no row, so a repeated put goes straight to the commit.
  if (inserted->affected_rows() > 0) {
    // Must follow the insert in the same transaction, so that the count read here includes the row
    // just added.
    auto counted = pg.execute("SELECT rows FROM morvalens.federation_scope_blob_count");
    if (!counted)
      return std::unexpected(BlobError::backend("put_scope_blob trim: " + counted.error().message));
    // Without exactly one count row the count is taken as 0, which trims nothing. A count that is
    // there but cannot be read fails the put.
    auto rows = counted->rows() == 1 ? store::pg_read<std::int64_t>(store::PgRow{&*counted, 0}, "rows")
                                     : std::expected<std::int64_t, store::PgError>(0);
    if (!rows) return std::unexpected(BlobError::backend("put_scope_blob trim: " + rows.error().message));
    // With 1,048,579 rows and the default capacity of 1,048,576 this gives 3. Below the capacity
    // it is negative, and Postgres rejects a negative LIMIT, so the trim must run only for a
    // positive excess.
    if (const std::int64_t over = *rows - capacity_bound(capacity); over > 0) {
      const store::PgParam trim_params[] = {store::PgParam::text(std::to_string(over))};
      auto trimmed = pg.execute(PG_SCOPE_BLOB_TRIM_SQL, trim_params);
      if (!trimmed)
        return std::unexpected(BlobError::backend("put_scope_blob trim: " + trimmed.error().message));
    }
  }
  // Nothing is kept until this succeeds; each early return above leaves the insert uncommitted.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(BlobError::backend("put_scope_blob commit: " + committed.error().message));
  return {};
}

// A stored symbol that does not decode: the read fails naming its row (record id and index), as a
// damaged store that no retry mends.
BlobError undecodable_symbol(const std::array<std::uint8_t, 32>& record_id, std::uint16_t symbol_index,
                             const BlobError& why) {
  // The row is named by 64 hex digits, a slash and the decimal index, so symbol 7 of a record ends
  // in "/7".
  return BlobError::backend("get_scope_blob: " +
                            store::undecodable_row("federation_scope_blobs",
                                                   hex_encode(record_id) + "/" + std::to_string(symbol_index),
                                                   why.text()));
}

// Reads and stamps the row under the lock, then decodes it with the lock released. The outer
// result tells a failure, the inner optional a missing row.
BlobResult<std::optional<records::ScopeBlobSymbol>> get_on(const store::SqliteBackend& backend,
                                                           const std::array<std::uint8_t, 32>& record_id,
                                                           std::uint16_t symbol_index) {
  const std::string now = store::sqlite_time_text(Timestamp::now());
  // Declared outside the block so that the raw row outlives the lock and the decoding does not
  // hold up other users of the connection.
  std::optional<store::ScopeBlobRaw> raw;
  {
    auto conn = backend.lock();
    store::SqliteDb& db = conn.db();
    auto row = store::sqlite_query_scope_blob(db, record_id, symbol_index);
    if (!row) return std::unexpected(BlobError::backend("get_scope_blob: " + row.error().message));
    raw = std::move(*row);
    // A missing row is not stamped. A row that later fails to decode is, because the stamp comes
    // before the decoding.
    if (raw) {
      const store::SqliteValue values[] = {Bytes(record_id.begin(), record_id.end()),
                                           std::int64_t{symbol_index}, now};
      // No result of the stamp is checked here: the symbol has been read already and is returned
      // on the strength of that read.
      store::sqlite_count_access(db,
                                 "UPDATE federation_scope_blobs SET last_accessed_at = ?3 WHERE record_id = "
                                 "?1 AND symbol_index = ?2",
                                 values, "get_scope_blob");
    }
  }
  if (!raw) return std::nullopt;
  auto symbol = store::scope_blob_from_sqlite_raw(std::move(*raw));
  if (!symbol) return std::unexpected(undecodable_symbol(record_id, symbol_index, symbol.error()));
  return std::move(*symbol);
}

// Hands the helper two statements: an update that stamps the row and returns it, and a plain
// select. Both take the same parameters and list the same five columns in the same order, so the
// one decoder below fits either result. Keep the lists alike when a column is added.
BlobResult<std::optional<records::ScopeBlobSymbol>> get_on(const store::PostgresBackend& backend,
                                                           const std::array<std::uint8_t, 32>& record_id,
                                                           std::uint16_t symbol_index) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const std::string index = std::to_string(symbol_index);
  const store::PgParam params[] = {store::PgParam::bytes(record_id), store::PgParam::text(index)};
  auto result = store::pg_read_counting_access(
      **conn,
      "UPDATE morvalens.federation_scope_blobs SET last_accessed_at = NOW() WHERE record_id = $1 AND "
      "symbol_index = $2::int4 RETURNING symbol_index, nonce, ciphertext, tag, group_dek_epoch",
      "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM morvalens.federation_scope_blobs "
      "WHERE record_id = $1 AND symbol_index = $2::int4",
      params, "get_scope_blob");
  if (!result)
    return std::unexpected(BlobError::backend("get_scope_blob update+select: " + result.error().message));
  // Both statements match on the full key, so no row means the symbol is not stored, which is an
  // answer and not an error.
  if (result->rows() == 0) return std::nullopt;
  auto symbol = store::pg_row_to_scope_blob(store::PgRow{&*result, 0});
  if (!symbol) return std::unexpected(undecodable_symbol(record_id, symbol_index, symbol.error()));
  return std::move(*symbol);
}

}  // namespace

BlobResult<void> put_scope_blob(const BackendDispatch& backend, const ScopeBlobPut& put,
                                std::uint64_t capacity_rows) {
  // The generic lambda lets overload resolution pick the put_on of the backend held; a new backend
  // type needs its own put_on and get_on to compile.
  return visit_backend(backend, [&](const auto& held) { return put_on(held, put, capacity_rows); });
}

BlobResult<std::optional<records::ScopeBlobSymbol>> get_scope_blob(
    const BackendDispatch& backend, const std::array<std::uint8_t, 32>& record_id,
    std::uint16_t symbol_index) {
  return visit_backend(backend, [&](const auto& held) { return get_on(held, record_id, symbol_index); });
}

}  // namespace morva::persist::engine::blobreads
