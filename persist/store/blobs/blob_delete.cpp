// The blob-row delete of both backends: one statement, the digest bound as bytes.
#include "persist/store/blobs/blob_delete.hpp"

#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

namespace morva::persist::store {

using records::BlobError;

// Deletes the blob row with a given digest through either backend and reports whether a row went.
// Both overloads run a single statement and turn its affected-row count into the answer, so an
// absent digest gives false and a repeated delete is harmless. Database errors come back as
// BlobError values with a prefix naming the step.
std::expected<bool, BlobError> delete_blob(SqliteBackend& backend,
                                           const std::array<std::uint8_t, 32>& sha256) {
  auto conn = backend.lock();
  // A cycle deletes row by row: compile the statement once per connection.
  auto stmt = conn->cached("DELETE FROM federation_blobs WHERE sha256 = ?1");
  if (!stmt) return std::unexpected(BlobError::backend("delete_blob: " + stmt.error().message));
  if (auto bound = stmt->bind_blob(1, sha256); !bound) {
    return std::unexpected(BlobError::backend("delete_blob: " + bound.error().message));
  }
  if (auto done = stmt->step(); !done)
    return std::unexpected(BlobError::backend("delete_blob: " + done.error().message));
  // SQLite keeps only the count of the latest completed change, so this must be read before
  // another statement writes on the connection.
  return conn->changes() != 0;
}

std::expected<bool, BlobError> delete_blob(PostgresBackend& backend,
                                           const std::array<std::uint8_t, 32>& sha256) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend("pool get: " + conn.error().message()));
  const PgParam params[] = {PgParam::bytes(sha256)};
  auto done = (*conn)->execute("DELETE FROM morvalens.federation_blobs WHERE sha256 = $1", params);
  if (!done) return std::unexpected(BlobError::backend("delete_blob: " + done.error().message));
  // The digest is bound as bytes, and a DELETE that matches nothing still succeeds, with a count
  // of 0.
  return done->affected_rows() != 0;
}

}  // namespace morva::persist::store
