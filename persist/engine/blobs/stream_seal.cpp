// Stream sealing on both backends.
#include "persist/engine/blobs/stream_seal.hpp"

#include "base/try.hpp"
#include "persist/engine/blobs/stream_producers.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/store/blobs/blob_holders.hpp"  // sqlite_stream_step_error
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::engine::blobs {
namespace {

using records::BlobError;
using Entries = std::vector<std::pair<records::BlobAddress, std::uint64_t>>;

// One stored index row as the manifest takes it.
std::expected<void, BlobError> add_entry(Entries& entries, ByteView chunk_sha, std::int64_t size_bytes) {
  // std::copy below writes as many bytes as the source has and never looks at the room in the
  // destination, so the length must be settled first.
  if (chunk_sha.size() != 32) {
    return std::unexpected(
        BlobError::backend(fmt::format("seal_stream: chunk_sha is {} bytes, expected 32", chunk_sha.size())));
  }
  // Refused before the cast to unsigned, which would turn -1 into 18446744073709551615.
  if (size_bytes < 0) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", size_bytes)));
  }
  records::BlobAddress sha{};
  std::copy(chunk_sha.begin(), chunk_sha.end(), sha.begin());
  entries.emplace_back(sha, static_cast<std::uint64_t>(size_bytes));
  return {};
}

}  // namespace

// Reads the index, builds the manifest in memory, then writes the blob row and the stamps. One
// time value, taken before the lock, serves both writes, so the manifest row and the sealed chunks
// carry the same moment.
std::expected<records::BlobAddress, BlobError> seal_stream(const store::SqliteBackend& backend,
                                                           std::string_view stream_id) {
  const std::string now = store::sqlite_time_text(Timestamp::now());
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  // Declared after `conn`, so on an early return the transaction is destroyed first, while the
  // connection is still held.
  store::SqliteTransaction tx(db);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(BlobError::backend("seal_stream tx: " + begun.error().message));
  Entries entries;
  {
    // The order decides the manifest, and so its address: without ORDER BY the same chunks could
    // come back in another order and hash differently. The enclosing braces finish this SELECT
    // before the same table is updated.
    auto stmt = db.prepare(
        "SELECT chunk_sha, size_bytes FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
    if (!stmt) return std::unexpected(BlobError::backend("seal_stream index read: " + stmt.error().message));
    if (auto b = stmt->bind_text(1, stream_id); !b)
      return std::unexpected(BlobError::backend("seal_stream index read: " + b.error().message));
    while (true) {
      auto stepped = stmt->step();
      if (!stepped)
        return std::unexpected(BlobError::backend("seal_stream index read: " + stepped.error().message));
      // A stream with no rows leaves the loop at once with an empty list, and it is the manifest
      // builder that refuses it.
      if (!*stepped) break;
      auto sha = store::sqlite_read<Bytes>(*stmt, 0);
      auto size = store::sqlite_read<std::int64_t>(*stmt, 1);
      if (!sha) return std::unexpected(BlobError::backend("seal_stream index read: " + sha.error().message));
      if (!size)
        return std::unexpected(BlobError::backend("seal_stream index read: " + size.error().message));
      MORVA_TRY(add_entry(entries, *sha, *size));
    }
  }
  // Runs before the first write, so a refusal, such as a manifest above the inline cap, has only
  // reads behind it.
  auto sealed = federation::seal_stream_manifest(stream_id, entries, backend.inline_cap_bytes());
  MORVA_TRY(sealed);
  if (auto done = store::sqlite_insert_own_blob_row(db, sealed->row, std::nullopt, now); !done)
    return std::unexpected(
        store::sqlite_stream_step_error(store::SqliteStreamStep::seal_manifest_insert, done.error()));
  {
    // Rows sealed earlier are not filtered out. After sealing 3 chunks and appending 2, the next
    // seal lists all 5 and gives all 5 the new time.
    auto stmt = db.prepare("UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1");
    // Starts as success and collects a failure from prepare, bind or step, so that all three are
    // reported as the same sealed_at step.
    std::expected<void, store::SqliteError> done;
    if (!stmt) {
      done = std::unexpected(stmt.error());
    } else {
      const store::SqliteValue values[] = {std::string(stream_id), now};
      done = store::bind_values(*stmt, values);
      if (done) {
        auto stepped = stmt->step();
        if (!stepped) done = std::unexpected(stepped.error());
      }
    }
    if (!done)
      return std::unexpected(
          store::sqlite_stream_step_error(store::SqliteStreamStep::seal_sealed_at, done.error()));
  }
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(
        store::sqlite_stream_step_error(store::SqliteStreamStep::seal_commit, committed.error()));
  // The address is handed out only after the commit succeeded, so a caller never holds one for a
  // manifest that was rolled back.
  return sealed->row.sha256;
}

// Same steps as on SQLite, with a row lock in place of the backend's connection lock.
std::expected<records::BlobAddress, BlobError> seal_stream(const store::PostgresBackend& backend,
                                                           std::string_view stream_id) {
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  store::PgConn& conn = **pooled;
  store::PgTransaction tx(conn);
  if (auto begun = tx.begin(); !begun) return step_failed("begin tx", begun.error());
  // Must come after begin, because the lock ends with its transaction, and before the index read.
  // If it came later, a chunk appended between the read and the update would be stamped as sealed
  // without being in the manifest.
  if (auto locked = pg_lock_stream(conn, stream_id); !locked)
    return step_failed("seal_stream index read", locked.error());
  const store::PgParam stream[] = {store::PgParam::text(stream_id)};
  auto rows = conn.execute(
      "SELECT chunk_sha, size_bytes FROM morvalens.federation_stream_chunks WHERE stream_id = $1 ORDER BY "
      "seq ASC",
      stream);
  if (!rows) return step_failed("seal_stream index read", rows.error());
  Entries entries;
  entries.reserve(static_cast<std::size_t>(rows->rows()));
  for (int i = 0; i < rows->rows(); ++i) {
    const store::PgRow row{&*rows, i};
    auto sha = store::pg_blob_get_bytes(row, "chunk_sha");
    // Decode failures are already BlobErrors and pass through as they are, without the step prefix
    // the database errors get.
    MORVA_TRY(sha);
    auto size = store::pg_blob_get_i64(row, "size_bytes");
    MORVA_TRY(size);
    MORVA_TRY(add_entry(entries, *sha, *size));
  }
  auto sealed = federation::seal_stream_manifest(stream_id, entries, backend.inline_cap_bytes());
  MORVA_TRY(sealed);
  if (auto done = store::pg_insert_own_blob_row(conn, sealed->row, std::nullopt); !done)
    return step_failed("seal_stream manifest insert", done.error());
  // NOW() in Postgres is the transaction's start time, so every row gets the same value, and it
  // may lie before the moment the stream lock was won.
  if (auto done = conn.execute(
          "UPDATE morvalens.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1", stream);
      !done)
    return step_failed("seal_stream sealed_at", done.error());
  if (auto committed = tx.commit(); !committed) return step_failed("seal_stream commit", committed.error());
  return sealed->row.sha256;
}

}  // namespace morva::persist::engine::blobs
