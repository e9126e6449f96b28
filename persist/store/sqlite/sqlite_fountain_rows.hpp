// The SQLite read side of fountain-coded content: content manifests, aggregation records and
// sealed scope-blob symbols. Each row is read by position into a raw tuple of stored values, then
// checked into its record; the single-row reads run under the lock their caller holds, the
// manifest read takes the lock itself.
//
// Invariants: every column is read as its declared storage class (no NULLs, no conversions);
// unsigned fields are range-checked, never cut, and a negative stored value fails like a too
// large one, except group_dek_epoch, whose negative value reads as 0. Manifest checks run in a
// fixed order: symbol_hashes, envelope, then the integers in record order; the first failure
// decides. Each statement is prepared for its one call and finalized when the read ends.
// Not here: writes, the eviction and aggregation operations (fountain_store), the blob and
// stream rows.
#pragma once

#include "base/bytes.hpp"
#include "persist/records/blobs/aggregation.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

class SqliteBackend;

// ---- content_manifest ---------------------------------------------------------------------------

// The thirteen columns of a manifest row as stored, in select order.
struct ContentManifestRaw {
  std::string content_id;
  std::string corpus_kind;
  std::int64_t manifest_version = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t symbol_size = 0;
  std::int64_t original_content_length = 0;
  std::int64_t min_viable_symbols = 0;
  std::string symbol_hashes;  // JSON text
  std::string envelope;       // JSON text
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
};

inline constexpr std::string_view SQLITE_CONTENT_MANIFEST_SQL =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM "
    "content_manifest "
    "WHERE content_id = ?1 AND corpus_kind = ?2";

// The current row of a SQLITE_CONTENT_MANIFEST_SQL statement, columns 0-12 in order.
[[nodiscard]] std::expected<ContentManifestRaw, SqliteError> sqlite_row_to_content_manifest_raw(
    const SqliteStatement& stmt);

// Backend errors: "parse symbol_hashes: {}" (not a JSON array of strings), "parse envelope: {}"
// (not JSON), then "manifest_version out of u16 range", "n_source out of u32 range",
// "k_repair out of u32 range", "symbol_size out of u32 range", "original_content_length out of
// u64 range", "min_viable_symbols out of u32 range".
[[nodiscard]] std::expected<records::FountainManifestV1, StoreError> content_manifest_from_sqlite_raw(
    ContentManifestRaw raw);

// Under the caller's lock: none when no row has the pair; the SQLite failure unchanged.
[[nodiscard]] std::expected<std::optional<ContentManifestRaw>, SqliteError> sqlite_query_content_manifest_row(
    SqliteDb& db, std::string_view content_id, std::string_view corpus_kind);

// Takes the lock, reads, releases it, then checks. None when no row has the pair; a SQLite
// failure is Backend "read content_manifest: {}"; then the checks' errors.
[[nodiscard]] std::expected<std::optional<records::FountainManifestV1>, StoreError>
sqlite_read_content_manifest(const SqliteBackend& backend, std::string_view content_id,
                             std::string_view corpus_kind);

// ---- content_aggregation ------------------------------------------------------------------------

struct AggregationRaw {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::int64_t aggregation_level = 0;
  std::int64_t fan_in = 0;
  std::string member_commitment;
  Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};

inline constexpr std::string_view SQLITE_AGGREGATION_BY_ID_SQL =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, "
    "aggregation_meta, aggregated_at_unix_ms FROM content_aggregation WHERE aggregate_content_id = ?1";

// The current row of an aggregation statement (by id, or a listing of the same columns), columns
// 0-6 in order.
[[nodiscard]] std::expected<AggregationRaw, SqliteError> sqlite_row_to_aggregation_raw(
    const SqliteStatement& stmt);

// Backend "aggregation_level out of u64 range", then "fan_in out of u64 range", when negative.
[[nodiscard]] std::expected<records::AggregationRecordV1, StoreError> sqlite_aggregation_row_to_record(
    AggregationRaw raw);

// Under the caller's lock: none when no row has the id; the SQLite failure unchanged.
[[nodiscard]] std::expected<std::optional<AggregationRaw>, SqliteError> sqlite_query_aggregation_row(
    SqliteDb& db, std::string_view aggregate_content_id);

// ---- federation_scope_blobs ---------------------------------------------------------------------

struct ScopeBlobRaw {
  std::int64_t symbol_index = 0;
  Bytes nonce;
  Bytes ciphertext;
  Bytes tag;
  std::int64_t group_dek_epoch = 0;
};

inline constexpr std::string_view SQLITE_SCOPE_BLOB_SQL =
    "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM federation_scope_blobs WHERE "
    "record_id = ?1 "
    "AND symbol_index = ?2";

// The current row of SQLITE_SCOPE_BLOB_SQL, columns 0-4 in order.
[[nodiscard]] std::expected<ScopeBlobRaw, SqliteError> sqlite_row_to_scope_blob_raw(
    const SqliteStatement& stmt);

// BlobError backend, first failure wins: "federation_scope_blobs.symbol_index out of u16 range:
// {}", "federation_scope_blobs.nonce is {} bytes, expected 24", "federation_scope_blobs.tag is {}
// bytes, expected 16". A negative group_dek_epoch reads as 0.
[[nodiscard]] std::expected<records::ScopeBlobSymbol, records::BlobError> scope_blob_from_sqlite_raw(
    ScopeBlobRaw raw);

// Under the caller's lock: none when the record has no symbol of that index; the SQLite failure
// unchanged.
[[nodiscard]] std::expected<std::optional<ScopeBlobRaw>, SqliteError> sqlite_query_scope_blob(
    SqliteDb& db, ByteView record_id, std::int64_t symbol_index);

}  // namespace morva::persist::store
