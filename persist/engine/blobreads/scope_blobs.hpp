// The scope-blob store: caller-sealed symbols kept verbatim under (record_id, symbol_index),
// first write wins, each read stamping last_accessed_at; the table is held to a row capacity by
// dropping the least recently read symbols when a new one arrives.
//
// Invariants: a put of an existing key changes nothing; the capacity trim runs in the put's own
// transaction and only after a row was added, so the table never holds more than the capacity
// after a put commits; the trim reads the row count the table's own triggers keep, never counting
// the table, so a put costs the same at any size; the epoch is refused above the signed 64-bit
// column before any write.
// Not here: the seal (the engine never encrypts or decrypts), the row decoders
// (store/sqlite/sqlite_fountain_rows, store/postgres/pg_fountain_rows).
#pragma once

#include "persist/engine/blobreads/blob_reads.hpp"
#include "persist/records/blobs/fountain_records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morva::persist::engine::blobreads {

// The most symbols the table keeps.
inline constexpr std::uint64_t SCOPE_BLOB_CAPACITY_ROWS = 1'048'576;

// The Postgres trim of $1 rows over the capacity (the put reads the count first, under the lock
// its insert's count update took): the least recently read first, by their keys. With the number
// known when the statement is planned the delete looks the rows up by key; with it unknown the
// server joined the key list with the whole table at every put (about 9 ms a put at a million
// symbols).
inline constexpr std::string_view PG_SCOPE_BLOB_TRIM_SQL =
    "DELETE FROM morvalens.federation_scope_blobs WHERE (record_id, symbol_index) IN (SELECT record_id, "
    "symbol_index FROM morvalens.federation_scope_blobs ORDER BY last_accessed_at ASC, admitted_at ASC LIMIT "
    "$1::int8)";

struct ScopeBlobPut {
  std::array<std::uint8_t, 32> record_id{};
  std::uint16_t symbol_index = 0;
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t group_dek_epoch = 0;
};

// InvalidArgument "group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is
// INTEGER|BIGINT"; Backend "put_scope_blob: {}" (SQLite), "put_scope_blob insert: {}" or the
// pool's text (Postgres).
[[nodiscard]] BlobResult<void> put_scope_blob(const BackendDispatch& backend, const ScopeBlobPut& put,
                                              std::uint64_t capacity_rows = SCOPE_BLOB_CAPACITY_ROWS);

// None without a row. Backend "get_scope_blob: {}" (SQLite), "get_scope_blob update+select: {}",
// or the row decoders' texts.
[[nodiscard]] BlobResult<std::optional<records::ScopeBlobSymbol>> get_scope_blob(
    const BackendDispatch& backend, const std::array<std::uint8_t, 32>& record_id,
    std::uint16_t symbol_index);

}  // namespace morva::persist::engine::blobreads
