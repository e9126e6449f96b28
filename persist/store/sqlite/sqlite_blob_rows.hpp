// The single-row reads of the SQLite blob and stream tables, on a connection whose lock the
// caller holds: one blob row or its metadata, counts and the total size, and the stream tree-head
// and receipt reads. Each prepares its statement for the call, checks that it declares as many
// parameters as it is given, steps once and ignores further rows.
//
// Invariants: a read whose table entry is "absent" yields none for no row; the re-reads after an
// insert-or-ignore yield the no-row failure instead (the row must be there); the counts always
// have one row. A stored time that does not read fails naming table and column.
// Not here: the inline body and range reads (blobs/blob_rows.hpp); what the operations make of
// the rows; fountain manifests, aggregations and scope blobs (sqlite_fountain_rows.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/records/blobs/blob_upload.hpp"  // BlobAddress
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

struct SqliteBlobRow {
  std::string storage_kind;
  std::optional<Bytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
  std::optional<std::string> media_type;
};
[[nodiscard]] std::expected<std::optional<SqliteBlobRow>, SqliteError> sqlite_query_blob_row(
    SqliteDb& db, const records::BlobAddress& sha256);

struct SqliteBlobMeta {
  std::string storage_kind;
  std::int64_t size_bytes = 0;
  std::optional<std::string> external_ref;
  std::optional<std::string> media_type;
};
[[nodiscard]] std::expected<std::optional<SqliteBlobMeta>, SqliteError> sqlite_query_blob_meta(
    SqliteDb& db, const records::BlobAddress& sha256);

// COUNT(*) of the digest's rows (0 or 1).
[[nodiscard]] std::expected<std::int64_t, SqliteError> sqlite_query_blob_count(
    SqliteDb& db, const records::BlobAddress& sha256);
// COALESCE(SUM(size_bytes), 0) over every blob row.
[[nodiscard]] std::expected<std::int64_t, SqliteError> sqlite_query_blob_total_size(SqliteDb& db);

[[nodiscard]] std::expected<std::int64_t, SqliteError> sqlite_query_stream_chunk_count(
    SqliteDb& db, std::string_view stream_id, std::int64_t epoch);
// The stored root of the tree head at `tree_size`; no row is the no-row failure.
[[nodiscard]] std::expected<Bytes, SqliteError> sqlite_query_sth_root_at(SqliteDb& db,
                                                                         std::string_view stream_id,
                                                                         std::int64_t tree_size);

struct SqliteStreamSth {
  std::int64_t tree_size = 0;
  Bytes root_hash;
  Timestamp signed_at;
  Bytes signature_blob;
  std::string witness_signatures;  // the stored JSON text
};
// The largest tree head of the stream, read by position; signed_at that does not read is the
// conversion failure at 2 naming federation_stream_sth.signed_at.
[[nodiscard]] std::expected<std::optional<SqliteStreamSth>, SqliteError> sqlite_query_latest_stream_sth(
    SqliteDb& db, std::string_view stream_id);

// Tree heads of the stream with that root and a size of at least `k`.
[[nodiscard]] std::expected<std::int64_t, SqliteError> sqlite_query_sth_cover_count(
    SqliteDb& db, std::string_view stream_id, ByteView chunk_root, std::int64_t k);
// The stored chunk root of a receipt; no row is the no-row failure.
[[nodiscard]] std::expected<Bytes, SqliteError> sqlite_query_receipt_chunk_root(
    SqliteDb& db, std::string_view stream_id, std::string_view subscriber_key_id, std::int64_t k);

}  // namespace morva::persist::store
