// A chunked blob in one call: every chunk as its own content-addressed row and the manifest row
// (storage kind chunk_dag, addressed by the SHA-256 of the manifest's canonical text), all in one
// transaction.
//
// Invariants: the whole request is checked in memory first (validate_put_blob_chunks: counts,
// sizes, digests, inline cap, no nested manifest); inline chunks prove their digest, and a proven
// chunk replaces an unverified external row of the same digest (store/blobs/blob_rows.hpp). A
// failure writes nothing. No attestation, no disk-pressure gate.
// Not here: the payload decoding (records/blobs/chunked_blob.hpp).
#pragma once

#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <expected>

namespace morva::persist::engine::blobs {

// Backend: SQLite "put_blob_chunks tx: {}"; Postgres the pool's text, "begin tx: {}",
// "put_blob_chunks insert: {}", "put_blob_chunks commit: {}".
[[nodiscard]] std::expected<void, records::BlobError> put_blob_chunks(
    const store::SqliteBackend& backend, const records::ChunkedBlobUpload& upload);
[[nodiscard]] std::expected<void, records::BlobError> put_blob_chunks(
    const store::PostgresBackend& backend, const records::ChunkedBlobUpload& upload);

}  // namespace morva::persist::engine::blobs
