// Blob and stream single-row reads on SQLite.
#include "persist/store/sqlite/sqlite_blob_rows.hpp"

#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <span>
#include <type_traits>

namespace morva::persist::store {
namespace {

// Runs single-row reads in two layers: first_row prepares, binds, steps and decodes, giving an
// empty optional for no row, and required_row wraps it and turns that empty optional into the
// no-row error. Each query function lists its parameters in the order of the ?1, ?2 placeholders,
// picks one of the two layers and passes a decoder that runs while the statement stands on its
// row. Nothing here takes the connection lock, so the caller must hold it throughout.
Bytes digest_value(const records::BlobAddress& sha256) { return Bytes(sha256.begin(), sha256.end()); }

// Prepares `sql`, binds `params` after checking their number, steps once and decodes the row.
template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
std::expected<std::optional<Record>, SqliteError> first_row(SqliteDb& db, std::string_view sql,
                                                            std::span<const SqliteValue> params,
                                                            Decode decode) {
  auto stmt = db.prepare(sql);
  MORVA_TRY(stmt);
  // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches nothing.
  // Without this check a forgotten value would look like an absent row or a count of 0 instead of
  // a mistake in the call.
  if (stmt->parameter_count() != static_cast<int>(params.size()))
    return std::unexpected(
        sqlite_parameter_count_error(static_cast<int>(params.size()), stmt->parameter_count()));
  MORVA_TRY(bind_values(*stmt, params));
  auto row = stmt->step();
  MORVA_TRY(row);
  // Keeps three outcomes apart: an error means the statement failed, an empty optional that it ran
  // and found nothing, a value that a row was decoded.
  if (!*row) return std::optional<Record>();
  // The statement is local to this call, so the decoder must return values that own their data,
  // not views into the row.
  auto record = decode(static_cast<const SqliteStatement&>(*stmt));
  MORVA_TRY(record);
  return std::optional<Record>(std::move(*record));
}

// A read whose row must exist: an aggregate, or the re-read after an insert-or-ignore.
template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
std::expected<Record, SqliteError> required_row(SqliteDb& db, std::string_view sql,
                                                std::span<const SqliteValue> params, Decode decode) {
  auto row = first_row(db, sql, params, decode);
  MORVA_TRY(row);
  // The line above dealt with the outer expected; this looks at the optional inside it, where
  // empty means no row.
  if (!*row) return std::unexpected(sqlite_no_row_error());
  return std::move(**row);
}

// Reads by position because the aggregates carry no alias. The read is strict: a REAL or TEXT
// result is an error and is not converted to an integer.
std::expected<std::int64_t, SqliteError> count_column(const SqliteStatement& row) {
  return sqlite_read<std::int64_t>(row, 0);
}
std::expected<Bytes, SqliteError> bytes_column(const SqliteStatement& row) {
  return sqlite_read<Bytes>(row, 0);
}

}  // namespace

// The two optional columns are not compared with storage_kind here: a row marked inline whose
// bytes are NULL still decodes, so a caller must test the optional before using it.
std::expected<std::optional<SqliteBlobRow>, SqliteError> sqlite_query_blob_row(
    SqliteDb& db, const records::BlobAddress& sha256) {
  const SqliteValue params[] = {digest_value(sha256)};
  return first_row(
      db,
      "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM federation_blobs "
      "WHERE sha256 = ?1",
      params, [](const SqliteStatement& row) -> std::expected<SqliteBlobRow, SqliteError> {
        // The reader holds a failure until finish, so the reads need no check of their own. The
        // first failure is the one reported: with text in both bytes_inline and size_bytes, the
        // error names bytes_inline.
        SqliteRowReader in(row, "federation_blobs");
        SqliteBlobRow r;
        r.storage_kind = in.text("storage_kind");
        r.bytes_inline = in.read<std::optional<Bytes>>("bytes_inline");
        r.external_ref = in.optional_text("external_ref");
        r.size_bytes = in.read<std::int64_t>("size_bytes");
        r.media_type = in.optional_text("media_type");
        return in.finish(std::move(r));
      });
}

// Leaves bytes_inline out of the select, so the body is not loaded and a body of the wrong type
// cannot fail this read. The column order differs from the full read: size_bytes is at index 1
// here and at 3 there, which shows in error texts.
std::expected<std::optional<SqliteBlobMeta>, SqliteError> sqlite_query_blob_meta(
    SqliteDb& db, const records::BlobAddress& sha256) {
  const SqliteValue params[] = {digest_value(sha256)};
  return first_row(
      db, "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1",
      params, [](const SqliteStatement& row) -> std::expected<SqliteBlobMeta, SqliteError> {
        SqliteRowReader in(row, "federation_blobs");
        SqliteBlobMeta m;
        m.storage_kind = in.text("storage_kind");
        m.size_bytes = in.read<std::int64_t>("size_bytes");
        m.external_ref = in.optional_text("external_ref");
        m.media_type = in.optional_text("media_type");
        return in.finish(std::move(m));
      });
}

std::expected<std::int64_t, SqliteError> sqlite_query_blob_count(SqliteDb& db,
                                                                 const records::BlobAddress& sha256) {
  const SqliteValue params[] = {digest_value(sha256)};
  // An aggregate without GROUP BY yields one row even when nothing matches, so an absent digest is
  // a count of 0 and not the no-row error.
  return required_row(db, "SELECT COUNT(*) FROM federation_blobs WHERE sha256 = ?1", params, count_column);
}

std::expected<std::int64_t, SqliteError> sqlite_query_blob_total_size(SqliteDb& db) {
  // SUM over no rows is NULL, which the integer read would refuse; COALESCE makes an empty table
  // total 0.
  return required_row(db, "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs", {}, count_column);
}

std::expected<std::int64_t, SqliteError> sqlite_query_stream_chunk_count(SqliteDb& db,
                                                                         std::string_view stream_id,
                                                                         std::int64_t epoch) {
  const SqliteValue params[] = {std::string(stream_id), epoch};
  return required_row(db, "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2",
                      params, count_column);
}

std::expected<Bytes, SqliteError> sqlite_query_sth_root_at(SqliteDb& db, std::string_view stream_id,
                                                           std::int64_t tree_size) {
  const SqliteValue params[] = {std::string(stream_id), tree_size};
  // The size must match exactly: with heads at 3 and 5, asking for 4 fails and does not fall back
  // to a neighbour.
  return required_row(db,
                      "SELECT root_hash FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2",
                      params, bytes_column);
}

std::expected<std::optional<SqliteStreamSth>, SqliteError> sqlite_query_latest_stream_sth(
    SqliteDb& db, std::string_view stream_id) {
  const SqliteValue params[] = {std::string(stream_id)};
  // Latest means the largest tree_size; signed_at plays no part in the choice.
  return first_row(db,
                   "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM "
                   "federation_stream_sth WHERE stream_id = ?1 ORDER BY tree_size DESC LIMIT 1",
                   params, [](const SqliteStatement& row) -> std::expected<SqliteStreamSth, SqliteError> {
                     SqliteRowReader in(row, "federation_stream_sth");
                     SqliteStreamSth sth;
                     // These positions follow the select list above, so a column added or moved
                     // there must be renumbered here, including the 2 passed for signed_at.
                     sth.tree_size = in.read<std::int64_t>(0);
                     sth.root_hash = in.read<Bytes>(1);
                     const std::string signed_at = in.read<std::string>(2);
                     // After a failed read signed_at holds no stored text; parsing it anyway could
                     // report a bad time in place of the real error.
                     if (!in.failed()) {
                       auto at = sqlite_stored_time(signed_at, {"federation_stream_sth", "signed_at", 2});
                       if (at)
                         sth.signed_at = *at;
                       else
                         in.fail(std::move(at.error()));
                     }
                     sth.signature_blob = in.read<Bytes>(3);
                     sth.witness_signatures = in.read<std::string>(4);
                     return in.finish(std::move(sth));
                   });
}

std::expected<std::int64_t, SqliteError> sqlite_query_sth_cover_count(SqliteDb& db,
                                                                      std::string_view stream_id,
                                                                      ByteView chunk_root, std::int64_t k) {
  const SqliteValue params[] = {std::string(stream_id), Bytes(chunk_root.begin(), chunk_root.end()), k};
  // The bound includes k itself: a head of size 3 with this root counts for k = 3 and not for k =
  // 4.
  return required_row(db,
                      "SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 "
                      "AND tree_size >= ?3",
                      params, count_column);
}

std::expected<Bytes, SqliteError> sqlite_query_receipt_chunk_root(SqliteDb& db, std::string_view stream_id,
                                                                  std::string_view subscriber_key_id,
                                                                  std::int64_t k) {
  // Stream and subscriber are both text, so swapping them would bind without complaint and simply
  // find no receipt.
  const SqliteValue params[] = {std::string(stream_id), std::string(subscriber_key_id), k};
  return required_row(db,
                      "SELECT chunk_root FROM federation_stream_delivery_receipts WHERE stream_id = ?1 AND "
                      "subscriber_key_id = ?2 AND k = ?3",
                      params, bytes_column);
}

}  // namespace morva::persist::store
