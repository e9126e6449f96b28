// A live stream frozen into a chunk DAG: its chunk index in seq order becomes one manifest (the
// chunked-upload form, v 1), stored as a chunk_dag blob row, and every index row of the stream is
// stamped sealed_at. Returns the manifest's SHA-256, the sealed stream's address.
//
// Invariants: one transaction; a failure writes nothing. Sealing again without appends gives the
// same address and only moves sealed_at; appends stay possible after a seal. On Postgres the seal
// takes the stream's turn first, so the stamp covers exactly the chunks the manifest lists.
#pragma once

#include "persist/records/blobs/blob_upload.hpp"    // BlobAddress
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::engine::blobs {

// InvalidArgument "stream {} has no chunks", "seal_stream: chunk size {} does not fit u32
// (one-chunk cap)", "seal_stream: total_size overflow", "seal_stream: total_size exceeds i64";
// InlineSizeExceeded for a manifest above the cap. Backend: "seal_stream tx: {}",
// "seal_stream index read: {}", "seal_stream: chunk_sha is {} bytes, expected 32",
// "seal_stream manifest insert: {}", "seal_stream sealed_at: {}", "seal_stream commit: {}"
// (Postgres also the pool's text, "begin tx: {}", "decode column {}: {}").
[[nodiscard]] std::expected<records::BlobAddress, records::BlobError> seal_stream(
    const store::SqliteBackend& backend, std::string_view stream_id);
[[nodiscard]] std::expected<records::BlobAddress, records::BlobError> seal_stream(
    const store::PostgresBackend& backend, std::string_view stream_id);

}  // namespace morva::persist::engine::blobs
