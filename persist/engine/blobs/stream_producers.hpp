// The producer a stream belongs to. The first append (or the first tree head of a stream that has
// none) binds the stream to its producer key; the binding never changes, and every later append
// or head must name the same key.
//
// Invariants: bound on a connection the caller holds, inside the caller's transaction when it
// has one; on Postgres the binding row is read FOR UPDATE, so appends and seals of one stream
// take turns (the last-seq and per-epoch checks cannot race).
#pragma once

#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::engine::blobs {

// The stream's producer after binding `producer_key_id` when it had none.
[[nodiscard]] std::expected<std::string, store::SqliteError> sqlite_bind_stream_producer(
    store::SqliteDb& db, std::string_view stream_id, std::string_view producer_key_id,
    const std::string& now);
[[nodiscard]] std::expected<std::string, store::PgError> pg_bind_stream_producer(
    store::PgConn& conn, std::string_view stream_id, std::string_view producer_key_id);

// Takes the stream's turn on Postgres without binding (none when the stream has no producer).
[[nodiscard]] std::expected<void, store::PgError> pg_lock_stream(store::PgConn& conn,
                                                                 std::string_view stream_id);

// "stream {} belongs to producer {}; {} may not {action}".
[[nodiscard]] std::string foreign_producer_text(std::string_view stream_id, std::string_view owner,
                                                std::string_view producer_key_id, std::string_view action);

// Backend "{step}: {database text}" for a failed step of a stream write (SqliteError or PgError).
template <class DatabaseError>
[[nodiscard]] std::unexpected<records::BlobError> step_failed(std::string_view step,
                                                              const DatabaseError& error) {
  return std::unexpected(records::BlobError::backend(fmt::format("{}: {}", step, error.message)));
}

}  // namespace morva::persist::engine::blobs
