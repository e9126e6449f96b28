// Chunked uploads: rows in manifest order, the manifest row last, one transaction.
#include "persist/engine/blobs/chunked_upload.hpp"

#include "base/try.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <string>
#include <vector>

namespace morva::persist::engine::blobs {

using records::BlobError;

// Checks a whole upload in memory, turns it into a list of rows and inserts them in one
// transaction. Validation comes before the connection is taken, so a bad request fails without
// opening a transaction. Both backends follow this path and return before the commit on any
// failure, which is what keeps a partial upload out of the table.
std::expected<void, BlobError> put_blob_chunks(const store::SqliteBackend& backend,
                                               const records::ChunkedBlobUpload& upload) {
  auto rows =
      federation::validate_put_blob_chunks(upload.manifest, upload.chunks, backend.inline_cap_bytes());
  MORVA_TRY(rows);
  // Taken once, so all rows of an upload carry the same time.
  const std::string now = store::sqlite_time_text(Timestamp::now());
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  store::SqliteTransaction tx(db);
  auto done = tx.begin();
  // The first failure ends the loop and skips the commit, so the single error below covers begin,
  // insert and commit alike.
  for (std::size_t i = 0; done && i < rows->size(); ++i)
    done = store::sqlite_insert_own_blob_row(db, (*rows)[i], std::nullopt, now);
  if (done) done = tx.commit();
  if (!done) return std::unexpected(BlobError::backend("put_blob_chunks tx: " + done.error().message));
  return {};
}

std::expected<void, BlobError> put_blob_chunks(const store::PostgresBackend& backend,
                                               const records::ChunkedBlobUpload& upload) {
  auto rows =
      federation::validate_put_blob_chunks(upload.manifest, upload.chunks, backend.inline_cap_bytes());
  MORVA_TRY(rows);
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  store::PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(BlobError::backend("begin tx: " + begun.error().message));
  for (const federation::BlobRow& row : *rows) {
    // Each step reports its own prefix here, unlike the SQLite path, which has one text for all.
    if (auto inserted = store::pg_insert_own_blob_row(**conn, row, std::nullopt); !inserted)
      return std::unexpected(BlobError::backend("put_blob_chunks insert: " + inserted.error().message));
  }
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(BlobError::backend("put_blob_chunks commit: " + committed.error().message));
  return {};
}

}  // namespace morva::persist::engine::blobs
