// Stream-to-producer bindings: insert when absent, then read back the binding that holds.
#include "persist/engine/blobs/stream_producers.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

namespace morva::persist::engine::blobs {

// Returns the key that owns the stream, which need not be the key passed in. With "s" already
// bound to "k1", a call naming "k2" inserts nothing and returns "k1" as a success, so the caller
// must compare the result with its own key.
std::expected<std::string, store::SqliteError> sqlite_bind_stream_producer(store::SqliteDb& db,
                                                                           std::string_view stream_id,
                                                                           std::string_view producer_key_id,
                                                                           const std::string& now) {
  {
    // The braces end the insert's statement handle before the read below starts.
    auto stmt = db.cached(
        "INSERT INTO federation_stream_producers (stream_id, producer_key_id, bound_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (stream_id) DO NOTHING");
    MORVA_TRY(stmt);
    const store::SqliteValue values[] = {std::string(stream_id), std::string(producer_key_id), now};
    MORVA_TRY(store::bind_values(*stmt, values));
    MORVA_TRY(stmt->step());
  }
  auto stmt = db.cached("SELECT producer_key_id FROM federation_stream_producers WHERE stream_id = ?1");
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, stream_id));
  auto row = stmt->step();
  MORVA_TRY(row);
  // A row either existed or was just inserted, so finding none is an error and not an empty owner.
  if (!*row) return std::unexpected(store::sqlite_no_row_error());
  return store::sqlite_read<std::string>(*stmt, 0);
}

// Works like the SQLite variant, but takes no time: bound_at is left out of the insert, so the
// table has to supply it.
std::expected<std::string, store::PgError> pg_bind_stream_producer(store::PgConn& conn,
                                                                   std::string_view stream_id,
                                                                   std::string_view producer_key_id) {
  const store::PgParam params[] = {store::PgParam::text(stream_id), store::PgParam::text(producer_key_id)};
  MORVA_TRY(conn.execute(
      "INSERT INTO morvalens.federation_stream_producers (stream_id, producer_key_id) VALUES ($1, $2) "
      "ON CONFLICT (stream_id) DO NOTHING",
      params));
  const store::PgParam key[] = {store::PgParam::text(stream_id)};
  // The row lock lasts until the caller's transaction ends. Without an open transaction it goes as
  // soon as this statement finishes and orders nothing.
  auto read = conn.execute(
      "SELECT producer_key_id FROM morvalens.federation_stream_producers WHERE stream_id = $1 FOR UPDATE",
      key);
  MORVA_TRY(read);
  if (read->rows() != 1) return std::unexpected(store::PgError{"", "stream producer binding vanished"});
  return std::string(read->text(0, 0));
}

// Only the lock matters, so the key read is dropped. A stream without a binding row matches
// nothing, which still counts as success but leaves nothing locked.
std::expected<void, store::PgError> pg_lock_stream(store::PgConn& conn, std::string_view stream_id) {
  const store::PgParam key[] = {store::PgParam::text(stream_id)};
  auto read = conn.execute(
      "SELECT producer_key_id FROM morvalens.federation_stream_producers WHERE stream_id = $1 FOR UPDATE",
      key);
  MORVA_TRY(read);
  return {};
}

// `action` completes the sentence after "may not", so pass a bare verb phrase such as "append to
// it".
std::string foreign_producer_text(std::string_view stream_id, std::string_view owner,
                                  std::string_view producer_key_id, std::string_view action) {
  return fmt::format("stream {} belongs to producer {}; {} may not {}", text::debug_str(stream_id),
                     text::debug_str(owner), text::debug_str(producer_key_id), action);
}

}  // namespace morva::persist::engine::blobs
