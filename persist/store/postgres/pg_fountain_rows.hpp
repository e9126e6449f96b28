// The Postgres read side of fountain-coded content: the stored manifest of one content unit, the
// aggregation record of a composite and one sealed scope-blob symbol. Columns are read by name
// through the store family's getters (the blob family's for scope blobs), in a fixed order, and
// the first column that fails decides the error.
//
// Invariants: no NULLs, no widening; unsigned fields are range-checked after their reads, never
// cut, except group_dek_epoch, whose negative value reads as 0. The decoders keep no state and
// leave the borrowed row to their caller; the manifest reader holds one pooled connection for its
// statement and returns it in every case.
// Not here: verification of a manifest (federation/fountain_admission), the operations that issue
// the aggregation and scope-blob statements.
#pragma once

#include "persist/records/blobs/aggregation.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::store {

class PostgresBackend;

inline constexpr std::string_view PG_CONTENT_MANIFEST_SQL =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM "
    "morvalens.content_manifest WHERE content_id = $1 AND corpus_kind = $2";
inline constexpr std::string_view PG_AGGREGATION_BY_ID_SQL =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, "
    "aggregation_meta, aggregated_at_unix_ms FROM morvalens.content_aggregation WHERE aggregate_content_id = "
    "$1";

// One content_manifest row. Reads manifest_version (int4), n_source, k_repair, symbol_size,
// original_content_length, min_viable_symbols (int8), symbol_hashes (jsonb: "symbol_hashes not a
// JSON array", "symbol_hashes element not a string"), content_id, corpus_kind; then the range
// checks ("{column} out of u16|u32|u64 range"); then envelope, signature, signature_ml_dsa_65,
// pqc_key_id. A refused read is Backend "decode column {}: {}".
[[nodiscard]] std::expected<records::FountainManifestV1, StoreError> pg_row_to_content_manifest(PgRow row);

// None when no row has the pair. Errors: pool_get's unchanged; Backend "read content_manifest:
// {}" for a failed statement; then the row's.
[[nodiscard]] std::expected<std::optional<records::FountainManifestV1>, StoreError> pg_read_content_manifest(
    const PostgresBackend& backend, std::string_view content_id, std::string_view corpus_kind);

// One content_aggregation row: aggregation_level, fan_in (int8), aggregate_content_id,
// source_corpus_kind; Backend "aggregation_level out of u64 range", then "fan_in out of u64
// range" when negative; then member_commitment, aggregation_meta (bytea), aggregated_at_unix_ms.
[[nodiscard]] std::expected<records::AggregationRecordV1, StoreError> pg_row_to_aggregation_record(PgRow row);

// One federation_scope_blobs row (symbol_index int4, nonce, ciphertext, tag bytea,
// group_dek_epoch int8), BlobError backend at the first failure: "decode column {}: {}",
// "federation_scope_blobs.symbol_index out of u16 range: {}", "federation_scope_blobs.nonce is {}
// bytes, expected 24", "federation_scope_blobs.tag is {} bytes, expected 16".
[[nodiscard]] std::expected<records::ScopeBlobSymbol, records::BlobError> pg_row_to_scope_blob(PgRow row);

}  // namespace morva::persist::store
